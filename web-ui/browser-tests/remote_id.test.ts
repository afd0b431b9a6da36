// Remote-ID broadcasts over UDP into the workspace, against the built station: the receiver set to "remote-id", a
// registered and an unregistered serial number broadcast as a transmitter would (Basic ID, Location, System and
// Operator ID in a Bluetooth-prefixed pack), the registered one marked "已登记", and the dossier showing the decoded
// details, with the operator drawn on the map as a small mark joined to the aircraft. With VANTOR_SCREENSHOT_DIR set,
// layout C is photographed at 1366 × 768 and 683 × 657.
import { createSocket } from "node:dgram";
import { join } from "node:path";

import { expect, test } from "vitest";

import { liveSuite, openWorkspace } from "./live";
import { api, registerRecord } from "./support";

const REGISTERED = "1581A0123456789";
const UNREGISTERED = "SIMRID0000000002";
const PORT = 8788;

// ---- the broadcast byte layout (25-byte messages, little endian) ------------------------------------------------

function message(type: number, fill: (m: Buffer) => void): Buffer {
  const m = Buffer.alloc(25);
  m[0] = (type << 4) | 2;
  fill(m);
  return m;
}
const altitude = (metres: number) => Math.round((metres + 1000) * 2);
const basicId = (id: string) => message(0, (m) => ((m[1] = (1 << 4) | 2), m.write(id, 2, "ascii")));
const location = (lat: number, lon: number, heading: number) =>
  message(1, (m) => {
    m[1] = (2 << 4) | ((heading >= 180 ? 1 : 0) << 1);
    m[2] = heading % 180;
    m[3] = 34; // 8.5 m/s
    m[4] = 126; // vertical speed unknown
    m.writeInt32LE(Math.round(lat * 1e7), 5);
    m.writeInt32LE(Math.round(lon * 1e7), 9);
    m.writeUInt16LE(altitude(120), 15);
    m.writeUInt16LE(altitude(60), 17);
    m.writeUInt16LE(0xffff, 21);
  });
const system = (lat: number, lon: number) =>
  message(4, (m) => {
    m[1] = (1 << 2) | 1;
    m.writeInt32LE(Math.round(lat * 1e7), 2);
    m.writeInt32LE(Math.round(lon * 1e7), 6);
    m[17] = (1 << 4) | 2;
  });
const operatorId = (id: string) => message(5, (m) => m.write(id, 2, "ascii"));
const bluetoothPack = (messages: Buffer[]) =>
  Buffer.concat([Buffer.from([0x0d, 0, 0xf2, 25, messages.length]), ...messages]);

function datagram(): Buffer {
  const lines = [REGISTERED, UNREGISTERED].map((serial, i) => {
    const pack = bluetoothPack([
      basicId(serial),
      location(39.9 + i * 0.01, 116.4, 90 + i * 180),
      system(39.895 + i * 0.01, 116.395),
      operatorId(`CHN-OP-${i + 1}`),
    ]);
    return JSON.stringify({ source: `02:00:00:00:00:0${i + 1}`, data: pack.toString("hex"), rssi: -60 - i });
  });
  return Buffer.from(lines.join("\n") + "\n");
}

let timer: ReturnType<typeof setInterval> | undefined;
const socket = createSocket("udp4");

const live = liveSuite({
  async setUp() {
    await registerRecord({ serialNo: REGISTERED, ownerName: "张三" });
    const saved = await api("POST", "/api/receiver/config", {
      enabled: true,
      transport: "udp",
      format: "remote-id",
      bindIp: "127.0.0.1",
      port: PORT,
    });
    expect(saved.status).toBe(200);
    // A broadcast a second, as a transmitter sends; the targets never expire during the test.
    const send = () => socket.send(datagram(), PORT, "127.0.0.1");
    send();
    timer = setInterval(send, 1000);
  },
  async tearDown() {
    if (timer !== undefined) clearInterval(timer);
    socket.close();
  },
});
test("a registered serial number broadcast as Remote-ID is marked 已登记, and the dossier shows its details", async () => {
  await openWorkspace(live.page, "c");
  const registered = live.page.locator(".mc-target-item", { hasText: REGISTERED });
  await registered.locator(".mc-reg-mark", { hasText: "✔ 已登记" }).waitFor({ timeout: 60_000 });
  await live.page
    .locator(".mc-target-item", { hasText: UNREGISTERED })
    .locator(".mc-reg-mark", { hasText: "⚠ 未登记" })
    .waitFor({ timeout: 60_000 });

  await registered.click();
  const details = live.page.locator("[data-slot=rid-details]");
  await details.locator("dd", { hasText: "CHN-OP-1" }).waitFor({ timeout: 20_000 });
  const rows = await details.locator("dt, dd").allTextContents();
  const value = (label: string) => rows[rows.indexOf(label) + 1];
  expect(value("ID 类型")).toBe("产品序列号");
  expect(value("序列号格式")).toBe("符合 CTA-2063-A");
  expect(value("水平速度")).toBe("8.50 m/s");
  expect(value("垂直速度")).toBe("—");
  expect(value("操作员位置")).toBe("39.895000, 116.395000");
  expect(value("分类")).toBe("欧盟 开放类 C1");
  expect(value("信号强度")).toBe("-60 dBm");
  expect(await live.page.locator("[data-t=verdictMatch]").textContent()).toBe(`已登记：${REGISTERED} · 张三`);

  await live.page.locator(".mc-target-item", { hasText: UNREGISTERED }).click();
  await details.locator("dd", { hasText: "CHN-OP-2" }).waitFor({ timeout: 20_000 });
  expect(await details.locator("dd", { hasText: "不符合 CTA-2063-A" }).count()).toBe(1);
}, 120_000);

test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots of the dossier with Remote-ID details", async () => {
  const dir = process.env.VANTOR_SCREENSHOT_DIR!;
  for (const [width, height] of [[1366, 768], [683, 657]] as const) {
    await live.page.setViewportSize({ width, height });
    await openWorkspace(live.page, "c");
    await live.page.locator(".mc-target-item", { hasText: REGISTERED }).click();
    await live.page.locator("[data-slot=rid-details] dd", { hasText: "CHN-OP-1" }).waitFor({ timeout: 20_000 });
    // A few more draws after the details arrived, so the operator mark is on the screen.
    const drawn = await live.page.evaluate(() => window.ridMap!.metrics().samples);
    await live.page.waitForFunction((n) => window.ridMap!.metrics().samples >= Math.min(n + 5, 300), drawn, {
      timeout: 60_000,
    });
    await live.page.screenshot({ path: join(dir, `remote-id-c-${width}x${height}.png`) });
  }
}, 120_000);
