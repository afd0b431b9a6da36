// The receiver settings panel end to end: configure UDP with JSON lines in the browser, send datagrams to the
// station, and watch counters, capture and targets arrive on the page; the server's validation message; copy.
import { createSocket } from "node:dgram";

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";

import { observations, openWorkspace, targetId, watchLivePage, type Observation } from "./live";
import { openBrowser, startStation, type Browser, type Station } from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];

beforeAll(async () => {
  station = await startStation();
  browser = await openBrowser();
  page = await browser.context.newPage();
  // The invalid baud rate is refused with 400 on purpose.
  problems = await watchLivePage(page, [[400, "/api/receiver/config"]]);
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
});

afterEach(() => {
  expect(problems()).toEqual([]);
});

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

const status = () => page.locator(".rt-receiver-status");
const pill = () => page.locator(".rt-msg-pill");

test("UDP with JSON lines: save, send, and see counters, capture and targets", async () => {
  await openWorkspace(page, "a");
  await page.locator(".rt-receiver-tag", { hasText: "○ 已关闭" }).waitFor();
  await page.locator(".rt-receiver-summary").click();
  await page.locator("[data-rx-field=baudRate]").waitFor();
  expect(await status().textContent()).toMatch(/^接收未启用 /);
  const port = await freeUdpPort();
  await page.selectOption("[data-rx-field=transport]", "udp");
  await page.selectOption("[data-rx-field=format]", "json-lines");
  await page.fill("[data-rx-field=bindIp]", "127.0.0.1");
  await page.fill("[data-rx-field=port]", String(port));
  await page.check("[data-rx-field=enabled]");
  // The checkbox is a wish, not a state.
  expect(await page.locator(".rt-receiver-tag").textContent()).toBe("○ 已关闭");
  await page.click("text=💾 保存接收配置");
  await pill().filter({ hasText: "配置已保存 · 实际状态：已打开 · 等待数据" }).waitFor();
  await status().filter({ hasText: `UDP 监听中` }).waitFor();

  const bytes = await sendDatagrams(port, [observations(3, 1), observations(3, 2), observations(5, 3)]);
  await status().filter({ hasText: `接收 ${bytes} 字节 · 解码 3 帧 · 接受 11 条 · 拒绝 0 帧` }).waitFor();
  await page.locator(".rt-receiver-tag", { hasText: "● 接收中" }).waitFor();
  // The capture box shows the last 64 bytes: the end of the last datagram, "}]" and the line feed.
  await page.locator(".rt-capture-body").filter({ hasText: /7D 5D 0A$/ }).waitFor();
  await page.locator("[data-t=fleetCaption]", { hasText: "机队概览 · 5架在线" }).waitFor();
  expect(await page.locator(".mc-vehicle-card .mc-vc-name").allTextContents()).toEqual([0, 1, 2, 3, 4].map(targetId));
  await page.waitForFunction(() => window.ridMap?.metrics().targets === 5);

  // The stored configuration comes back in a new page.
  await openWorkspace(page, "b");
  await page.click('[data-tab="receiver"]');
  await page.waitForFunction(
    (expected) => (document.querySelector("[data-rx-field=port]") as HTMLInputElement | null)?.value === expected,
    String(port),
  );
  expect(await page.inputValue("[data-rx-field=transport]")).toBe("udp");
  expect(await page.inputValue("[data-rx-field=format]")).toBe("json-lines");
  expect(await page.isChecked("[data-rx-field=enabled]")).toBe(true);

  // Copy puts the capture JSON on the clipboard.
  await page.click("text=📋 复制诊断数据");
  await pill().filter({ hasText: "已复制最近 4 KiB 诊断数据。" }).waitFor();
  const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  expect(copied).toMatchObject({ encoding: "hex", bytes });
  expect(copied.data.split(" ")).toHaveLength(bytes);
});

test("an invalid baud rate shows the station's message and changes nothing", async () => {
  await openWorkspace(page, "c");
  await page.locator("[data-t=linkCard]", { hasText: "输入模式：设备接收模式；请确认连接与解码状态。" }).waitFor();
  await page.locator(".rt-receiver-summary").click();
  await page.selectOption("[data-rx-field=transport]", "serial");
  await page.fill("[data-rx-field=serialPort]", "COM3");
  await page.fill("[data-rx-field=baudRate]", "abc");
  await page.check("[data-rx-field=enabled]");
  await page.click("text=💾 保存接收配置");
  await pill().filter({ hasText: "请选择有效 COM 串口及波特率（1200–4000000）" }).waitFor();
  expect(await pill().getAttribute("class")).toBe("rt-msg-pill error");
  expect(await page.getAttribute("[data-rx-field=baudRate]", "aria-invalid")).toBe("true");
  expect(await page.getAttribute("[data-rx-field=serialPort]", "aria-invalid")).toBeNull();
  expect(await page.locator("[data-rx-msg=baudRate]").textContent()).toBe("请选择有效 COM 串口及波特率（1200–4000000）");
  await status().filter({ hasText: "UDP 监听中" }).waitFor();
});

test("a busy port: the tag reads 重试中 with the Chinese reason, and so does the save's outcome, in view", async () => {
  const busy = createSocket("udp4");
  await new Promise<void>((resolve) => busy.bind(0, "127.0.0.1", resolve));
  try {
    await page.setViewportSize({ width: 1366, height: 768 });
    await openWorkspace(page, "a");
    await page.locator(".rt-receiver-summary").click();
    await page.selectOption("[data-rx-field=transport]", "udp");
    await page.fill("[data-rx-field=bindIp]", "127.0.0.1");
    await page.fill("[data-rx-field=port]", String(busy.address().port));
    await page.check("[data-rx-field=enabled]");
    await page.click("text=💾 保存接收配置");
    const reason = /端口已被其他程序占用（Address already in use \(os error 98\)）/;
    await pill().filter({ hasText: reason }).waitFor();
    expect(await pill().textContent()).toMatch(/^配置已保存 · 实际状态：重试中 · /);
    expect(await pill().getAttribute("class")).toBe("rt-msg-pill error");
    await expect.poll(() => pill().evaluate((element) => {
      const box = element.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    })).toBe(true);
    await page.locator(".rt-receiver-tag", { hasText: reason }).waitFor();
    expect(await page.locator(".rt-receiver-tag").textContent()).toMatch(/^● 重试中 · /);
  } finally {
    await new Promise<void>((resolve) => busy.close(resolve));
    await page.setViewportSize({ width: 1360, height: 900 });
  }
});
