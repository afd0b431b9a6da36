// The receiver settings panel end to end: configure UDP with JSON lines in the browser, send datagrams to the
// station, and watch counters, capture and targets arrive on the page; the server's validation message; copy.
import { createSocket } from "node:dgram";

import { expect, test } from "vitest";

import { liveSuite, type Observation, observations, openWorkspace, targetId } from "./live";

// The invalid baud rate is refused with 400 on purpose.
const live = liveSuite({ provoked: [[400, "/api/receiver/config"]] });
/** A UDP port nobody listens on right now. */
async function freeUdpPort(): Promise<number> {
  const socket = createSocket("udp4");
  await new Promise<void>((resolve) => socket.bind(0, "127.0.0.1", resolve));
  const { port } = socket.address();
  await new Promise<void>((resolve) => socket.close(resolve));
  return port;
}

async function sendDatagrams(port: number, batches: Observation[][]): Promise<number> {
  const socket = createSocket("udp4");
  let bytes = 0;
  for (const batch of batches) {
    const datagram = Buffer.from(JSON.stringify(batch) + "\n");
    bytes += datagram.length;
    await new Promise<void>((resolve, reject) =>
      socket.send(datagram, port, "127.0.0.1", (error) => (error ? reject(error) : resolve())),
    );
  }
  socket.close();
  return bytes;
}

const status = () => live.page.locator(".rt-receiver-status");
const pill = () => live.page.locator(".rt-msg-pill");

test("UDP with JSON lines: save, send, and see counters, capture and targets", async () => {
  await openWorkspace(live.page, "a");
  await live.page.locator(".rt-receiver-tag", { hasText: "○ 已关闭" }).waitFor();
  await live.page.locator(".rt-receiver-summary").click();
  await live.page.locator("[data-rx-field=baudRate]").waitFor();
  expect(await status().textContent()).toMatch(/^接收未启用 /);
  const port = await freeUdpPort();
  await live.page.selectOption("[data-rx-field=transport]", "udp");
  await live.page.selectOption("[data-rx-field=format]", "json-lines");
  await live.page.fill("[data-rx-field=bindIp]", "127.0.0.1");
  await live.page.fill("[data-rx-field=port]", String(port));
  await live.page.check("[data-rx-field=enabled]");
  // The checkbox is a wish, not a state.
  expect(await live.page.locator(".rt-receiver-tag").textContent()).toBe("○ 已关闭");
  await live.page.click("text=💾 保存接收配置");
  await pill().filter({ hasText: "配置已保存 · 实际状态：已打开 · 等待数据" }).waitFor();
  await status().filter({ hasText: `UDP 监听中` }).waitFor();

  const bytes = await sendDatagrams(port, [observations(3, 1), observations(3, 2), observations(5, 3)]);
  await status().filter({ hasText: `接收 ${bytes} 字节 · 解码 3 帧 · 接受 11 条 · 拒绝 0 帧` }).waitFor();
  await live.page.locator(".rt-receiver-tag", { hasText: "● 接收中" }).waitFor();
  // The capture box shows the last 64 bytes: the end of the last datagram, "}]" and the line feed.
  await live.page.locator(".rt-capture-body").filter({ hasText: /7D 5D 0A$/ }).waitFor();
  await live.page.locator("[data-t=fleetCaption]", { hasText: "机队概览 · 5架在线" }).waitFor();
  const names = live.page.locator(".mc-vehicle-card .mc-vc-name");
  expect(await names.allTextContents()).toEqual([0, 1, 2, 3, 4].map(targetId));
  await live.page.waitForFunction(() => window.ridMap?.metrics().targets === 5);

  // The stored configuration comes back in a new page.
  await openWorkspace(live.page, "b");
  await live.page.click('[data-tab="receiver"]');
  await live.page.waitForFunction(
    (expected) => (document.querySelector("[data-rx-field=port]") as HTMLInputElement | null)?.value === expected,
    String(port),
  );
  expect(await live.page.inputValue("[data-rx-field=transport]")).toBe("udp");
  expect(await live.page.inputValue("[data-rx-field=format]")).toBe("json-lines");
  expect(await live.page.isChecked("[data-rx-field=enabled]")).toBe(true);

  // Copy puts the capture JSON on the clipboard.
  await live.page.click("text=📋 复制诊断数据");
  await pill().filter({ hasText: "已复制最近 4 KiB 诊断数据。" }).waitFor();
  const copied = JSON.parse(await live.page.evaluate(() => navigator.clipboard.readText()));
  expect(copied).toMatchObject({ encoding: "hex", bytes });
  expect(copied.data.split(" ")).toHaveLength(bytes);
});

test("an invalid baud rate shows the station's message and changes nothing", async () => {
  await openWorkspace(live.page, "c");
  await live.page.locator("[data-t=linkCard]", { hasText: "输入模式：设备接收模式；请确认连接与解码状态。" }).waitFor();
  await live.page.locator(".rt-receiver-summary").click();
  await live.page.selectOption("[data-rx-field=transport]", "serial");
  await live.page.fill("[data-rx-field=serialPort]", "COM3");
  await live.page.fill("[data-rx-field=baudRate]", "abc");
  await live.page.check("[data-rx-field=enabled]");
  await live.page.click("text=💾 保存接收配置");
  await pill().filter({ hasText: "请选择有效 COM 串口及波特率（1200–4000000）" }).waitFor();
  expect(await pill().getAttribute("class")).toBe("rt-msg-pill error");
  expect(await live.page.getAttribute("[data-rx-field=baudRate]", "aria-invalid")).toBe("true");
  expect(await live.page.getAttribute("[data-rx-field=serialPort]", "aria-invalid")).toBeNull();
  expect(await live.page.locator("[data-rx-msg=baudRate]").textContent()).toBe("请选择有效 COM 串口及波特率（1200–4000000）");
  await status().filter({ hasText: "UDP 监听中" }).waitFor();
});

test("a busy port: the tag reads 重试中 with the Chinese reason, and so does the save's outcome, in view", async () => {
  const busy = createSocket("udp4");
  await new Promise<void>((resolve) => busy.bind(0, "127.0.0.1", resolve));
  try {
    await live.page.setViewportSize({ width: 1366, height: 768 });
    await openWorkspace(live.page, "a");
    await live.page.locator(".rt-receiver-summary").click();
    await live.page.selectOption("[data-rx-field=transport]", "udp");
    await live.page.fill("[data-rx-field=bindIp]", "127.0.0.1");
    await live.page.fill("[data-rx-field=port]", String(busy.address().port));
    await live.page.check("[data-rx-field=enabled]");
    await live.page.click("text=💾 保存接收配置");
    const reason = /端口已被其他程序占用（Address already in use \(os error 98\)）/;
    await pill().filter({ hasText: reason }).waitFor();
    expect(await pill().textContent()).toMatch(/^配置已保存 · 实际状态：重试中 · /);
    expect(await pill().getAttribute("class")).toBe("rt-msg-pill error");
    await expect.poll(() => pill().evaluate((element) => {
      const box = element.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    })).toBe(true);
    await live.page.locator(".rt-receiver-tag", { hasText: reason }).waitFor();
    expect(await live.page.locator(".rt-receiver-tag").textContent()).toMatch(/^● 重试中 · /);
  } finally {
    await new Promise<void>((resolve) => busy.close(resolve));
    await live.page.setViewportSize({ width: 1360, height: 900 });
  }
});
