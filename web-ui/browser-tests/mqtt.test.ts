// MQTT through the page against a real broker: the receiver panel subscribes the station to a topic and a sensor's
// json-lines message shows up as targets; the forwarding panel connects the station and its status counts the
// observations its own receiver took in (not those that came over MQTT).
import { createSocket } from "node:dgram";
import { join } from "node:path";

import type { Locator } from "playwright-core";
import { expect, test } from "vitest";

import { freeTcpPort, startBroker, type Broker } from "./broker";
import { liveSuite, type Observation, observations, openWorkspace, targetId } from "./live";

let broker: Broker;

const live = liveSuite({
  // The 33-character station name is refused with 400 on purpose.
  provoked: [[400, "/api/forward/config"]],
  async setUp() {
    broker = await startBroker();
    await live.page.setViewportSize({ width: 1366, height: 768 });
    await openWorkspace(live.page, "a");
  },
  tearDown: async () => broker?.stop(),
});
/** With VANTOR_SCREENSHOT_DIR set: `what` in view at 1366×768 and in a half-screen window, saved as PNGs. */
async function screenshots(name: string, what: Locator): Promise<void> {
  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (!dir) return;
  for (const [width, height] of [[1366, 768], [683, 657]] as const) {
    await live.page.setViewportSize({ width, height });
    await what.scrollIntoViewIfNeeded();
    await live.page.screenshot({ path: join(dir, `${name}-${width}x${height}.png`) });
  }
  await live.page.setViewportSize({ width: 1366, height: 768 });
}

const inView = (locator: Locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });

const receiverStatus = () => live.page.locator(".rt-receiver-status");
const forwardStatus = () => live.page.locator(".rt-forward-status");
const forwardPill = () => live.page.locator(".rt-forward-msg");

test("the receiver subscribes through the page and a sensor's json-lines message becomes targets", async () => {
  await live.page.locator(".rt-receiver-summary").click();
  await live.page.selectOption("[data-rx-field=transport]", "mqtt");
  await live.page.selectOption("[data-rx-field=format]", "json-lines");
  expect(await live.page.locator("[data-rx-field=port]").isVisible()).toBe(false);
  await live.page.fill("[data-rx-field=brokerUrl]", broker.url);
  expect(await live.page.inputValue("[data-rx-field=topic]")).toBe("vantor/+/observations");
  expect(await live.page.getAttribute("[data-rx-field=password]", "placeholder")).toBe("未设置");
  await live.page.check("[data-rx-field=enabled]");
  await live.page.click("text=💾 保存接收配置");
  await live.page.locator(".rt-msg-pill", { hasText: "配置已保存 · 实际状态：已打开 · 等待数据" }).waitFor();
  await receiverStatus().filter({ hasText: `MQTT 已订阅 · 服务器 ${broker.url} · 主题 vantor/+/observations` }).waitFor();
  // The station chose the client id and shows it.
  expect(await live.page.inputValue("[data-rx-field=clientId]")).toMatch(/^vantor-[0-9a-f]{12}$/);

  broker.publish("vantor/sensor-1/observations", JSON.stringify(observations(2, 1)));
  await receiverStatus().filter({ hasText: "解码 1 帧 · 接受 2 条 · 拒绝 0 帧" }).waitFor();
  await live.page.locator(".rt-receiver-tag", { hasText: "● 接收中" }).waitFor();
  await live.page.locator("[data-t=fleetCaption]", { hasText: "机队概览 · 2架在线" }).waitFor();
  expect(await live.page.locator(".mc-vehicle-card .mc-vc-name").allTextContents()).toEqual([0, 1].map(targetId));
  await screenshots("receiver-mqtt", live.page.locator(".rt-receiver"));
});

test("forwarding through the page: a dead broker is an error, a live one connects and counts what the receiver took in", async () => {
  await live.page.locator(".rt-forward-summary").click();
  await live.page.locator(".rt-forward-tag", { hasText: "○ 未启用" }).waitFor();
  await forwardStatus().filter({ hasText: "已发布 0 条 · 丢弃 0 条" }).waitFor();

  await live.page.fill("[data-fw-field=brokerUrl]", `mqtt://127.0.0.1:${await freeTcpPort()}`);
  await live.page.fill("[data-fw-field=stationName]", "a".repeat(33));
  await live.page.check("[data-fw-field=enabled]");
  await live.page.click("text=💾 保存转发设置");
  await live.page.locator("[data-fw-msg=stationName]", { hasText: "转发设置无效" }).waitFor();
  expect(await live.page.getAttribute("[data-fw-field=stationName]", "aria-invalid")).toBe("true");

  await live.page.fill("[data-fw-field=stationName]", "gate-1");
  await live.page.click("text=💾 保存转发设置");
  await forwardPill().filter({ hasText: /^转发设置已保存 · 实际状态：重试中 · / }).waitFor();
  expect(await forwardPill().getAttribute("class")).toBe("rt-forward-msg error");
  await expect.poll(() => inView(forwardPill())).toBe(true);
  expect(await live.page.locator(".rt-forward-tag").textContent()).not.toContain("已连接");

  await live.page.fill("[data-fw-field=brokerUrl]", broker.url);
  await live.page.click("text=💾 保存转发设置");
  await forwardPill().filter({ hasText: "转发设置已保存 · 实际状态：已连接" }).waitFor();
  expect(await forwardPill().getAttribute("class")).toBe("rt-forward-msg ok");
  await live.page.locator(".rt-forward-tag", { hasText: "● 已连接" }).waitFor();

  // Observations that came over MQTT are not forwarded; those of the station's own UDP receiver are.
  broker.publish("vantor/sensor-1/observations", JSON.stringify(observations(2, 2)));
  await receiverStatus().filter({ hasText: "接受 4 条" }).waitFor();
  const udp = createSocket("udp4");
  await new Promise<void>((resolve) => udp.bind(0, "127.0.0.1", resolve));
  const port = udp.address().port;
  await new Promise<void>((resolve) => udp.close(() => resolve()));
  await live.page.selectOption("[data-rx-field=transport]", "udp");
  await live.page.fill("[data-rx-field=bindIp]", "127.0.0.1");
  await live.page.fill("[data-rx-field=port]", String(port));
  await live.page.click("text=💾 保存接收配置");
  await receiverStatus().filter({ hasText: "UDP 监听中" }).waitFor();
  await sendDatagram(port, observations(3, 3, 10));
  await receiverStatus().filter({ hasText: "接受 3 条" }).waitFor();
  await forwardStatus().filter({ hasText: "已发布 3 条 · 丢弃 0 条" }).waitFor();
  expect(await forwardStatus().textContent()).toMatch(/^状态 已连接\n/);
  await screenshots("forward", live.page.locator(".rt-forward"));
});

async function sendDatagram(port: number, batch: Observation[]): Promise<void> {
  const socket = createSocket("udp4");
  await new Promise<void>((resolve, reject) =>
    socket.send(Buffer.from(JSON.stringify(batch)), port, "127.0.0.1", (error) => (error ? reject(error) : resolve())),
  );
  socket.close();
}
