// What the realtime workspace claims against what the station knows, with the built station (--simulation-api):
// selected values follow the stream, silent and lost targets say so, nothing made up is shown, demo entries give way
// to live ones, and the stream holds one session while the page is hidden or draws slowly.
import { expect, test } from "vitest";

import {
  ingest,
  keepAlive,
  liveSuite,
  observationOf,
  observations,
  openWorkspace,
  targetId,
  watchLivePage,
} from "./live";
import { api, ORIGIN } from "./support";

const SIMULATION = ["--simulation-api"];
/** How long the stream must hold one session for a page that cannot draw. */
const HOLD_MS = 60_000;

const live = liveSuite({ args: SIMULATION });
const { text } = live;

test("a demo selection is cleared by the first live ids; nothing says a demo entry was received", async () => {
  await openWorkspace(live.page, "c");
  expect(await text(".mc-capsule-control")).toContain("当前选中: 01号机 (DEMO)");
  expect(await text("[data-t=verdictText]")).not.toContain("已捕获 RID 广播帧");
  await ingest(observations(3, 1));
  await live.page.locator(".mc-count-tag", { hasText: "3 目标" }).waitFor();
  await live.page.locator(".mc-capsule-control", { hasText: "当前选中: —" }).waitFor();
  expect(await text(".mc-verdict-target")).toBe("研判标的：—");
  expect(await live.page.locator(".mc-target-item.active").count()).toBe(0);
  expect(await live.page.locator("body").textContent()).not.toContain("DEMO");
});

test("the selected target's values follow the stream", async () => {
  const stop = keepAlive(5, { everyMs: 200 });
  try {
    await openWorkspace(live.page, "a");
    await live.page.locator(".mc-vehicle-card", { hasText: targetId(2) }).click();
    const read = () =>
      live.page.evaluate(() =>
        [
          ".mc-hud-right .mc-metric-value[data-t=heading]",
          ".mc-hud-right .mc-metric-value[data-t=longitude]",
          ".mc-telemetry-ribbon [data-t=heading]",
          ".mc-selection-text",
        ].map((selector) => document.querySelector(selector)?.textContent ?? ""),
      );
    await live.page.locator(".mc-hud-right .mc-metric-value[data-t=heading]", { hasText: "°" }).waitFor();
    const first = await read();
    const needle = await live.page.getAttribute(".mc-compass-needle", "transform");
    await live.page.waitForTimeout(2000);
    const second = await read();
    second.forEach((value, i) => expect(value, `field ${i}`).not.toBe(first[i]));
    expect(await live.page.getAttribute(".mc-compass-needle", "transform")).not.toBe(needle);
  } finally {
    await stop();
  }
});

test("a silent target is marked after 5 s; a selected one that expires stays selected as lost", async () => {
  const stop = keepAlive(3, { everyMs: 500 });
  try {
    // The target reports until it is selected, then falls silent.
    const lost = "RID-0-LOST";
    let reporting = true;
    const reports = (async () => {
      while (reporting) {
        await ingest([observationOf(lost)]);
        await new Promise((resolve) => setTimeout(resolve, 300));
      }
    })();
    try {
      await openWorkspace(live.page, "a");
      await live.page.locator(".mc-vehicle-card", { hasText: lost }).click();
      // The banner tells the selected target's state once the unregistered arrivals are acknowledged.
      await live.page.locator(".mc-alert-ack[data-serial=all]").click();
      await live.page.locator(".mc-alert-text", { hasText: `${lost}: 目标信号正常` }).waitFor();
    } finally {
      reporting = false;
      await reports;
    }
    // Silent after 5 s without a report, listed and greyed as such; the live ones are not.
    const card = live.page.locator(".mc-vehicle-card", { hasText: lost });
    await card.locator(".mc-presence", { hasText: /^● 静默 \d+ s$/ }).waitFor({ timeout: 20_000 });
    expect(await card.getAttribute("class")).toContain("silent");
    const presence = live.page.locator(".mc-vehicle-card", { hasText: targetId(0) }).locator(".mc-presence");
    expect(await presence.textContent()).toBe("● 在线");
    await live.page.locator(".mc-alert-text", { hasText: /信号静默 \d+ s/ }).waitFor();
    // Expired from the table (30 s): still selected, with its last position and time.
    await live.page
      .locator(".mc-alert-text", { hasText: /^RID-0-LOST: 目标丢失 · 最后位置 \d+\.\d{6}, \d+\.\d{6} · \d\d:\d\d:\d\d$/ })
      .waitFor({ timeout: 60_000 });
    expect(await live.page.locator(".mc-vehicle-card", { hasText: lost }).count()).toBe(0);
    expect(await text("[data-t=singleCaption]")).toBe(`单机工作台 · ${lost}`);
    expect(await text(".mc-selection-text")).toContain("最后值：");
    expect(await text(".mc-alert-text")).not.toContain("信号正常");
  } finally {
    await stop();
  }
}, 120_000);

test("with live targets nothing made up is shown, and the capsule shows the channel down while the station is stopped", async () => {
  const stop = keepAlive(5, { everyMs: 500 });
  try {
    for (const mode of ["a", "b", "c"] as const) {
      await openWorkspace(live.page, mode);
      await live.page.locator(".mc-capsule-connection", { hasText: "已连接 · 实时数据通道" }).waitFor();
      const body = (await live.page.locator("body").textContent()) ?? "";
      for (const made of ["电量 86%", "GNSS 18", "手动模式", "12.4 m/s", "12.0 m/s", "00:14:32", "当前控制", "86%"]) {
        expect(body, `${mode}: ${made}`).not.toContain(made);
      }
    }
    await live.page.click('.mc-nav-tab[data-mode="a"]');
    for (const button of await live.page.locator(".mc-flight-ops button, .mc-quick-ops button").all()) {
      expect(await button.isDisabled()).toBe(true);
      expect(await button.getAttribute("title")).toBe("本站仅登记与核验，不控制无人机");
    }
  } finally {
    await stop();
  }
  await live.station.stop();
  await live.page.locator(".mc-capsule-connection", { hasText: "连接断开" }).waitFor();
  expect(await live.page.getAttribute(".mc-capsule-connection", "class")).not.toContain(" ok");
  await live.startAgain();
  await live.page.locator(".mc-capsule-connection", { hasText: "已连接 · 实时数据通道" }).waitFor({ timeout: 30_000 });
  const outage = live.takeProblems();
  expect(outage.filter((p) => !/ERR_CONNECTION_REFUSED|WebSocket connection/.test(p))).toEqual([]);
});

/**
 * Opens the workspace in a page of its own whose drawing is held back by `script` (run before the page's own), and
 * checks for HOLD_MS that the station keeps exactly one stream session and the worker opened one stream only.
 */
async function holdsOneSession(script: string): Promise<void> {
  const held = await live.browser.context.newPage();
  const heldProblems = await watchLivePage(held);
  await live.page.goto("about:blank"); // the suite's own page holds no stream meanwhile
  const stop = keepAlive(60, { everyMs: 1000 });
  try {
    await held.addInitScript(`
      (() => {
        const Native = window.Worker;
        window.__streamsOpened = 0;
        window.Worker = class extends Native {
          constructor(url, options) {
            super(url, options);
            this.addEventListener("message", (event) => {
              if (event.data && event.data.status === "connecting") window.__streamsOpened++;
            });
          }
        };
        ${script}
      })();`);
    await held.goto(`${ORIGIN}/realtime#b`);
    await held.locator(".mc-layout-b").waitFor();
    await expect.poll(async () => (await api("GET", "/api/realtime/status")).json.clients).toBe(1);
    const deadline = Date.now() + HOLD_MS;
    while (Date.now() < deadline) {
      expect((await api("GET", "/api/realtime/status")).json.clients).toBe(1);
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    expect(await held.evaluate(() => (window as unknown as { __streamsOpened: number }).__streamsOpened)).toBe(1);
    expect(await held.locator(".mc-link-chip").first().textContent()).not.toContain("连接断开");
    expect(heldProblems()).toEqual([]);
  } finally {
    await stop();
    await held.close();
  }
}

test("a hidden page without animation frames keeps one stream session for 60 s", async () => {
  await holdsOneSession(`
    Object.defineProperty(Document.prototype, "visibilityState", { get: () => "hidden", configurable: true });
    Object.defineProperty(Document.prototype, "hidden", { get: () => true, configurable: true });
    window.requestAnimationFrame = () => 0;`);
}, 120_000);

test("a visible page whose frames take 1.5 s keeps one stream session for 60 s", async () => {
  await holdsOneSession(`
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => setTimeout(() => frame(callback), 1500);`);
}, 120_000);
