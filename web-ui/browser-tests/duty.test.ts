// The duty officer's tools against the built station (--simulation-api): events for unregistered targets with the
// banner, tab counts and title; the station's site set through the page (rings and distances); the table's order by
// age across updates; every target's trail; deep links. With VANTOR_SCREENSHOT_DIR set, the three layouts are
// photographed with the event list, the rings, the labels and the trails at 1366 × 768 and in a half-screen window.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { expect, test } from "vitest";

import { ingest, keepAlive, liveSuite, observationOf, openWorkspace, targetId } from "./live";
import { api, ORIGIN } from "./support";

// The site test sends an out-of-range latitude on purpose.
const live = liveSuite({ args: ["--simulation-api"], provoked: [[400, "/api/site"]] });
const { text } = live;

test("an unregistered target raises the event, banner, tab counts and title; acknowledging clears them", async () => {
  await openWorkspace(live.page, "a");
  expect(await live.page.title()).toBe("实时态势 · Vantor");
  const stop = keepAlive(1, { phase: 1, everyMs: 1000 });
  try {
    await live.page.locator(".mc-alert-text", { hasText: `⚠ 未登记目标 ${targetId(0)} 出现 · ` }).waitFor({ timeout: 30_000 });
    expect(await text(".mc-alert-text")).toMatch(/ · \d\d:\d\d:\d\d$/);
    await live.page.waitForFunction(() => document.title === "(1⚠) 实时态势 · Vantor");
    expect(await live.page.locator(".mc-tab-count").allTextContents()).toEqual(["1", "1", "1"]);
    expect(await text(".mc-events-drawer .mc-event-title")).toBe(targetId(0));
    expect(await text(".mc-events-drawer .mc-event-badge")).toBe("⚠ 未登记 · 出现");
    await live.page.click('.mc-alert-acks [data-serial="newest"]');
    await live.page.waitForFunction(() => document.title === "实时态势 · Vantor");
    expect(await live.page.locator(".mc-tab-count:visible").count()).toBe(0);
    expect(await live.page.locator(".mc-map-alert-banner.has-event").count()).toBe(0);
    expect(await live.page.locator(".mc-events-drawer .mc-event-item.acked").count()).toBe(1);
  } finally {
    await stop();
  }
});

test("a site set through the page is kept, draws the rings there and gives every target its distance", async () => {
  const stop = keepAlive(3, { phase: 3, everyMs: 1000 });
  try {
    await openWorkspace(live.page, "b");
    await live.page.click('[data-tab="receiver"]');
    await live.page.click(".rt-site summary");
    await live.page.fill('.rt-site [data-site-field="name"]', "测试站");
    await live.page.fill('.rt-site [data-site-field="latitude"]', "95");
    await live.page.fill('.rt-site [data-site-field="longitude"]', "120.1538");
    await live.page.click('.rt-site [data-site-action="save"]');
    await live.page.locator(".rt-site .rt-site-msg.error", { hasText: "纬度须在 −90…90" }).waitFor();
    await live.page.fill('.rt-site [data-site-field="latitude"]', "30.2874");
    await live.page.click('.rt-site [data-site-action="save"]');
    await live.page.locator(".rt-site .rt-site-msg.ok", { hasText: "站点位置已保存" }).waitFor();
    expect(JSON.parse(readFileSync(join(live.station.dataRoot, "station-site.json"), "utf8"))).toEqual({
      name: "测试站",
      latitude: 30.2874,
      longitude: 120.1538,
    });
    expect((await api("GET", "/api/site")).json).toEqual({ name: "测试站", latitude: 30.2874, longitude: 120.1538 });
    await live.page.locator(".rt-ring-label").first().waitFor();
    expect(await live.page.locator(".rt-ring-label").allTextContents()).toEqual(["1 km", "2 km", "5 km", "10 km"]);
    await live.page.click('[data-tab="targets"]');
    // The simulated targets circle the site about 1 km out.
    await live.page.locator(".mc-tr .mc-td-value", { hasText: / · \d{3}°$/ }).first().waitFor();
    const distances = await live.page.locator(".mc-tr td:nth-child(8)").allTextContents();
    expect(distances).toHaveLength(3);
    for (const d of distances) expect(d).toMatch(/^(\d{3} m|[12]\.\d\d km) · \d{3}°$/);
    // A new page opens on the kept site.
    await openWorkspace(live.page, "c");
    await live.page.locator(".rt-ring-label").first().waitFor();
    const center = await live.page.evaluate(() => {
      const canvas = document.querySelector("#rt-map canvas")!.getBoundingClientRect();
      const mark = document.querySelector(".rt-site-mark")!.getBoundingClientRect();
      return [mark.x + mark.width / 2 - (canvas.x + canvas.width / 2), mark.y + mark.height / 2 - (canvas.y + canvas.height / 2)];
    });
    for (const offset of center) expect(Math.abs(offset)).toBeLessThan(30);
  } finally {
    await stop();
  }
});

test("sorting the table by age keeps its order across two updates", async () => {
  // Three targets, then three more 2 s later; one more keeps the stream updating.
  const old = ["AGE-OLD-1", "AGE-OLD-2", "AGE-OLD-3"];
  const young = ["AGE-NEW-1", "AGE-NEW-2", "AGE-NEW-3"];
  await ingest(old.map((id, k) => observationOf(id, k)));
  await new Promise((resolve) => setTimeout(resolve, 2000));
  await ingest(young.map((id, k) => observationOf(id, 3 + k)));
  const stop = keepAlive(1, { phase: 5, everyMs: 300 });
  try {
    await openWorkspace(live.page, "b");
    await live.page.fill(".mc-table-search", "age-");
    await live.page.locator(".mc-tr", { hasText: "AGE-NEW-3" }).waitFor();
    await live.page.click('[data-sort="age"]');
    await live.page.click('[data-sort="age"]');
    expect(await live.page.getAttribute('[data-sort-col="age"]', "aria-sort")).toBe("descending");
    const expected = [...old, ...young];
    const order = () => live.page.locator(".mc-tr .mc-id-code").allTextContents();
    expect(await order()).toEqual(expected);
    for (let update = 0; update < 2; update++) {
      const sequence = await live.page.evaluate(() => document.querySelector(".mc-tr td:nth-child(7)")?.textContent);
      await live.page.waitForFunction(
        (before) => document.querySelector(".mc-tr td:nth-child(7)")?.textContent !== before,
        sequence,
        { timeout: 30_000 },
      );
      expect(await order()).toEqual(expected);
    }
  } finally {
    await stop();
  }
});

test("the trails switch draws every target's trail, is kept across a reload, and leaves none drawn when off", async () => {
  const trails = () => live.page.evaluate(() => window.ridMap?.metrics().trailLines ?? -1);
  // Two targets moving a step a second; the earlier tests' targets no longer report, so they gain no trail.
  const stop = keepAlive(2, { everyMs: 1000 });
  try {
    await openWorkspace(live.page, "b");
    await live.page.locator(".mc-tr", { hasText: targetId(1) }).waitFor({ timeout: 30_000 });
    // Nothing selected: without the switch no trail is drawn.
    expect(await live.page.locator(".mc-tr.active").count()).toBe(0);
    await live.page.click('[data-toggle="trails"]');
    await expect.poll(trails, { timeout: 30_000 }).toBe(2);
    await openWorkspace(live.page, "b");
    expect(await live.page.getAttribute('[data-toggle="trails"]', "aria-pressed")).toBe("true");
    await expect.poll(trails, { timeout: 30_000 }).toBe(2);
    await live.page.click('[data-toggle="trails"]');
    await expect.poll(trails, { timeout: 30_000 }).toBe(0);
    expect(await live.page.getAttribute('[data-toggle="trails"]', "aria-pressed")).toBe("false");
  } finally {
    await stop();
  }
});

test("/realtime?target=X opens layout C and selects X as soon as it is live", async () => {
  const id = "RID-DEEP-1";
  await live.page.goto("about:blank");
  await live.page.goto(`${ORIGIN}/realtime?target=${encodeURIComponent(id)}`);
  await live.page.locator(".mc-layout-c").waitFor();
  expect(await text(".mc-capsule-control")).not.toContain(id);
  await ingest([observationOf(id, 7)]);
  await live.page.locator(".mc-capsule-control", { hasText: `当前选中: ${id}` }).waitFor({ timeout: 30_000 });
  expect(await text(".mc-target-item.active .mc-ti-id")).toBe(id);
});

test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots: events, rings, labels and trails in the three layouts", async () => {
  const dir = process.env.VANTOR_SCREENSHOT_DIR!;
  const stop = keepAlive(40, { everyMs: 1000 });
  try {
    for (const [width, height] of [[1366, 768], [683, 657]] as const) {
      await live.page.setViewportSize({ width, height });
      await openWorkspace(live.page, "a");
      // Trails first: they grow while the page settles.
      await live.page.locator('[data-toggle="trails"]').dispatchEvent("click");
      await live.page.waitForFunction(() => window.ridMap?.metrics().renderer !== "unavailable", null, {
        timeout: 120_000,
      });
      await live.page.locator(".mc-events-drawer .mc-event-item").first().waitFor({ timeout: 30_000 });
      // Clicked through events: in a half-screen window these controls may sit below the fold.
      await live.page.locator(".mc-vehicle-card", { hasText: targetId(4) }).dispatchEvent("click");
      await live.page.locator('[data-toggle="labels"]').dispatchEvent("click");
      // The arrows are drawn: the target layer's shaders compiled and linked.
      await live.page.waitForFunction(() => (window.ridMap?.metrics().samples ?? 0) > 0, null, { timeout: 60_000 });
      for (const mode of ["a", "b", "c"] as const) {
        await live.page.locator(`.mc-nav-tab[data-mode="${mode}"]`).dispatchEvent("click");
        if (mode === "b") await live.page.locator('[data-tab="events"]').dispatchEvent("click");
        await live.page.evaluate(() => document.querySelector(".mc-workspace")?.scrollTo(0, 0));
        await live.page.waitForFunction(() => (window.ridMap?.metrics().trailLines ?? 0) > 1, null, {
          timeout: 60_000,
        });
        await live.page.waitForTimeout(1500);
        await live.page.screenshot({ path: join(dir, `duty-${mode}-${width}x${height}.png`) });
      }
      // Labels and trails off again (the page keeps them): the next window size switches them on.
      await live.page.locator('[data-toggle="labels"]').dispatchEvent("click");
      await live.page.locator('[data-toggle="trails"]').dispatchEvent("click");
    }
  } finally {
    await stop();
    await live.page.setViewportSize({ width: 1360, height: 900 });
  }
}, 600_000);
