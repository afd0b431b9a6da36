// The realtime workspace against the built station with --simulation-api: targets ingested over HTTP reach the
// directory, the table and the map; selection, registry links, layout switches and reconnection after a restart.
// With VANTOR_SCREENSHOT_DIR set, the three layouts are also photographed with live, silent and lost targets at
// 1366 × 768, in a half-screen window and on a phone-sized screen.
import { join } from "node:path";

import { expect, test } from "vitest";

import { ingest, keepAlive, liveSuite, observationOf, observations, openWorkspace, targetId } from "./live";

const SIMULATION = ["--simulation-api"];
const LIVE_TEXT = "已连接 · 实时数据通道";

/**
 * The targets are re-sent every 2 s at fixed positions, so none expires (30 s) during the file: 25 at first, 35
 * from the first test's end on.
 */
let stopKeepAlive: (() => Promise<void>) | undefined;
const PHASE = 2;

const live = liveSuite({
  args: SIMULATION,
  async setUp() {
    await ingest(observations(25, PHASE));
    stopKeepAlive = keepAlive(25, { phase: PHASE, everyMs: 2000 });
  },
  tearDown: async () => stopKeepAlive?.(),
});
const { text } = live;

test("ingested targets appear in the directory, the table and on the map, with their counts", async () => {
  await openWorkspace(live.page, "a");
  await live.page.locator("[data-t=fleetCaption]", { hasText: "机队概览 · 25架在线" }).waitFor();
  expect(await live.page.locator(".mc-vehicle-card").count()).toBe(25);
  expect(await live.page.locator(".mc-vehicle-card .mc-vc-name").first().textContent()).toBe(targetId(0));
  await live.page.waitForFunction(() => window.ridMap?.metrics().targets === 25);
  await live.page.locator(".mc-link-chip", { hasText: LIVE_TEXT }).waitFor();

  await live.page.click('.mc-nav-tab[data-mode="b"]');
  expect(await text(".mc-dock-tab.active")).toBe("无人机态势列表 (25)");
  expect(await live.page.locator(".mc-tr").count()).toBe(20);
  expect(await text('.mc-pane-targets [data-page-text="table"]')).toBe("1 / 2");
  await live.page.click('[data-pager="table"][data-step="1"]');
  expect(await live.page.locator(".mc-tr").count()).toBe(5);
  expect(await text(".mc-tr td")).toBe("21");
  expect(await text("[data-t=infoBar]")).toMatch(/^当前在线目标 25 架，数据延迟 \d+ ms$/);
  expect(await text("[data-t=dockSubstatus]")).toContain("隔离仿真输入已开启；全部为模拟数据。");

  await live.page.click('.mc-nav-tab[data-mode="c"]');
  expect(await text(".mc-count-tag")).toBe("25 目标");
  await live.page.fill(".mc-target-search", "RID-0001");
  expect(await live.page.locator(".mc-target-item").count()).toBe(10);
  expect(await text(".mc-page-text")).toBe("1 / 1");
  await live.page.fill(".mc-target-search", "");

  // More targets arrive: the counts follow without a reload.
  await stopKeepAlive?.();
  stopKeepAlive = keepAlive(35, { phase: PHASE, everyMs: 2000 });
  await live.page.locator(".mc-count-tag", { hasText: "35 目标" }).waitFor();
  await live.page.waitForFunction(() => window.ridMap?.metrics().targets === 35);
});

test("selecting a target fills the dossier and the telemetry ribbon; the registry link carries its id", async () => {
  const sent = observations(35, PHASE);
  await openWorkspace(live.page, "c");
  await live.page.locator(".mc-target-item", { hasText: targetId(7) }).click();
  const target = sent[7]!;
  const values = `经度 ${target.longitude.toFixed(6)} · 纬度 ${target.latitude.toFixed(6)}`;
  expect(await text(".mc-verdict-target")).toBe(`研判标的：${targetId(7)}`);
  expect(await text(".mc-dossier-panel .mc-metric-value")).toBe(target.longitude.toFixed(6));
  expect(await live.page.locator(".mc-target-item.active .mc-ti-id").textContent()).toBe(targetId(7));
  await live.page.waitForFunction(() => window.ridMap?.metrics().selectedTrailPoints !== undefined);

  await live.page.click('.mc-nav-tab[data-mode="a"]');
  expect(await text(".mc-telemetry-ribbon .mc-ribbon-vehicle")).toContain(targetId(7));
  expect(await text(".mc-telemetry-ribbon")).toContain(`相对高度${target.altitude_m.toFixed(1)} m`);
  expect(await text(".mc-telemetry-ribbon")).toContain(`航向${target.heading_deg.toFixed(1)}°`);
  expect(await text(".mc-selection-text")).toContain(values);
  expect(await text(".mc-capsule-control")).toContain(`当前选中: ${targetId(7)}`);

  await live.page.click('.mc-nav-tab[data-mode="c"]');
  await live.page.click("text=📋 核对登记");
  await live.page.waitForURL(`**/?q=${targetId(7)}`);
  expect(await live.page.inputValue("#history-query")).toBe(targetId(7));
});

test("mode buttons switch layouts and keep the selection, the searches and the receiver form", async () => {
  await openWorkspace(live.page, "b");
  await live.page.locator(".mc-tr", { hasText: targetId(3) }).locator(".mc-action-btn").click();
  await live.page.fill(".mc-table-search", "RID-0000");
  await live.page.click('[data-tab="receiver"]');
  await live.page.selectOption("[data-rx-field=transport]", "udp");
  await live.page.fill("[data-rx-field=port]", "9123");

  for (const mode of ["a", "c", "b"] as const) {
    await live.page.click(`.mc-nav-tab[data-mode="${mode}"]`);
    expect(await live.page.getAttribute(".mc-workspace", "class")).toBe(`mc-workspace mc-workspace-${mode}`);
    expect(await live.page.locator("#rt-map").count()).toBe(1);
    expect(await live.page.locator("#rt-map canvas").count()).toBeGreaterThan(0);
    expect(await text(".mc-capsule-control")).toContain(targetId(3));
    if (mode !== "b") {
      expect(await live.page.inputValue("[data-rx-field=port]")).toBe("9123");
      expect(await live.page.inputValue("[data-rx-field=transport]")).toBe("udp");
    }
  }
  expect(await text(".mc-dock-tab.active")).toBe("接收机与解码");
  expect(await live.page.inputValue("[data-rx-field=port]")).toBe("9123");
  await live.page.click('[data-tab="targets"]');
  expect(await live.page.inputValue(".mc-table-search")).toBe("RID-0000");
  expect(await text(".mc-tr.active .mc-id-code")).toBe(targetId(3));
});

test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots of the three layouts with live, silent and lost targets", async () => {
  const dir = process.env.VANTOR_SCREENSHOT_DIR!;
  await stopKeepAlive?.();
  const stop = keepAlive(60);
  // Ids that sort before the numbered ones, so they head every list.
  const single = (id: string, k: number) => observationOf(id, 40 + k);
  try {
    for (const [width, height] of [[1366, 768], [683, 657], [390, 844]] as const) {
      await live.page.setViewportSize({ width, height });
      // The selected target reports once and expires after 30 s; the silent ones report 20 s later.
      await ingest([single("RID-0-LOST", 0)]);
      await openWorkspace(live.page, "a");
      await live.page.waitForFunction(() => window.ridMap?.metrics().renderer !== "unavailable", null, {
        timeout: 120_000,
      });
      await live.page.locator(".mc-vehicle-card", { hasText: "RID-0-LOST" }).click();
      await live.page.waitForTimeout(20_000);
      await ingest([1, 2, 3].map((k) => single(`RID-0-S${k}`, k)));
      await live.page.locator(".mc-alert-text", { hasText: "目标丢失" }).waitFor({ timeout: 60_000 });
      await live.page.locator(".mc-presence", { hasText: "静默" }).first().waitFor();
      for (const mode of ["a", "b", "c"] as const) {
        await live.page.click(`.mc-nav-tab[data-mode="${mode}"]`);
        await live.page.evaluate(() => document.querySelector(".mc-workspace")?.scrollTo(0, 0));
        await live.page.waitForTimeout(1500);
        await live.page.screenshot({ path: join(dir, `realtime-${mode}-${width}x${height}.png`) });
      }
    }
  } finally {
    await stop();
    stopKeepAlive = keepAlive(35, { phase: PHASE, everyMs: 2000 });
    await live.page.setViewportSize({ width: 1360, height: 900 });
  }
}, 600_000);

test("after the station stops the page shows the lost channel and reconnects by itself", async () => {
  await openWorkspace(live.page, "c");
  // The first targets show that the stream is really up.
  await live.page.locator(".mc-count-tag", { hasText: "35 目标" }).waitFor();
  await live.station.stop();
  await live.page.locator(".mc-link-chip", { hasText: "连接断开 · 正在等待重连" }).waitFor();
  await live.page.locator('.rt-map[data-stale="true"]').waitFor();
  // The targets stay listed while the channel is down.
  expect(await text(".mc-count-tag")).toBe("35 目标");

  // The new station starts empty; the keep-alive fills it again.
  await live.startAgain();
  await live.page.locator(".mc-link-chip", { hasText: LIVE_TEXT }).waitFor({ timeout: 30_000 });
  await live.page.locator(".mc-count-tag", { hasText: "35 目标" }).waitFor();
  await live.page.locator('.rt-map[data-stale="false"]').waitFor();
  // While the station was away its requests and the stream could only fail to connect.
  const outage = live.takeProblems();
  expect(outage.filter((p) => !/ERR_CONNECTION_REFUSED|WebSocket connection/.test(p))).toEqual([]);
});
