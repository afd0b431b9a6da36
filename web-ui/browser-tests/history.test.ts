// The history tab against the built station with --simulation-api: targets fed over HTTP are recorded, listed as
// encounters, replayed on the tab's map (moving as they moved) and drawn as a track with its exports, while the
// live workspace keeps receiving underneath. With VANTOR_SCREENSHOT_DIR set, the tab is photographed at 1366 × 768
// and in a half-screen window (683 × 657).
import { join } from "node:path";

import type { Page } from "playwright-core";
import { expect, test } from "vitest";

import { ingest, liveSuite, mapTargets, observations, openWorkspace, targetId } from "./live";
import { ORIGIN } from "./support";

const TARGETS = 12;
/** Seconds of movement recorded: one step a second, so each target has this many stored positions or so. */
const RECORDED_S = 8;

let recordedFrom = 0;
let recordedTo = 0;

const pad = (n: number) => String(n).padStart(2, "0");
/** A datetime-local value in the browser's time zone, which is this process's. */
function localInput(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const live = liveSuite({
  args: ["--simulation-api"],
  async setUp() {
    recordedFrom = Date.now();
    for (let step = 0; step < RECORDED_S; step++) {
      const next = Date.now() + 1000;
      await ingest(observations(TARGETS, step * 40));
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
    }
    recordedTo = Date.now();
  },
});
const pane = (p: Page) => p.locator(".hist-pane");
const data = (p: Page, name: string) => pane(p).getAttribute(`data-${name}`);

async function showHistory(p: Page): Promise<void> {
  await p.locator("[data-history-tab]").click();
  await pane(p).waitFor();
}

test("the tab opens on the last hour and lists the recorded encounters beside the map", async () => {
  // The recorder commits every 0.25 s: wait until the station lists every target.
  await expect
    .poll(async () => {
      const r = await fetch(`${ORIGIN}/api/history/encounters?from=${recordedFrom - 2000}&to=${recordedTo + 2000}`);
      return ((await r.json()) as { total: number }).total;
    })
    .toBe(TARGETS);
  await live.page.setViewportSize({ width: 1366, height: 768 });
  await openWorkspace(live.page, "a");
  const before = Date.now();
  await showHistory(live.page);
  const from = await live.page.locator('[data-h="from"]').inputValue();
  const to = await live.page.locator('[data-h="to"]').inputValue();
  const after = Date.now();
  // The last hour in local time, ending when the tab was first shown (the inputs keep whole seconds).
  expect(new Date(to).getTime()).toBeGreaterThanOrEqual(before - 1000);
  expect(new Date(to).getTime()).toBeLessThanOrEqual(after);
  expect(new Date(to).getTime() - new Date(from).getTime()).toBe(3_600_000);
  await expect.poll(() => live.page.locator(".hist-row").count()).toBe(TARGETS);
  expect(await live.page.locator(".hist-row-mark").first().textContent()).toBe("未登记");
  await expect.poll(() => live.page.locator('[data-h="pageText"]').textContent()).toBe(`第 1 / 1 页 · 共 ${TARGETS} 条`);
  // The live workspace is out of sight but still there and still fed.
  expect(await live.page.locator(".mc-workspace").isVisible()).toBe(false);
  await ingest(observations(TARGETS + 5, 0));
  await expect.poll(() => mapTargets(live.page), { timeout: 30_000 }).toBe(TARGETS + 5);
});

test("a replay of the recorded seconds draws the targets where they moved, at the chosen speed", async () => {
  await live.page.locator('[data-h="from"]').fill(localInput(recordedFrom - 1000));
  await live.page.locator('[data-h="to"]').fill(localInput(recordedTo + 1000));
  await live.page.locator('[data-h="windowForm"] button[type="submit"]').click();
  await expect.poll(() => data(live.page, "replay-loaded"), { timeout: 30_000 }).toBe("1");
  expect(await live.page.locator('[data-h="play"]').isEnabled()).toBe(true);
  await live.page.locator('[data-speed="10"]').click();
  expect(await live.page.locator('[data-speed="10"]').getAttribute("aria-pressed")).toBe("true");
  await live.page.locator('[data-h="play"]').click();
  await expect.poll(() => data(live.page, "map"), { timeout: 30_000 }).toBe("ready");
  await expect.poll(() => data(live.page, "drawn"), { timeout: 30_000 }).toBe(String(TARGETS));
  const first = await data(live.page, "first-position");
  await expect.poll(() => data(live.page, "first-position"), { timeout: 30_000 }).not.toBe(first);
  // At 10× the replay of a few seconds ends by itself, paused, on its last frame.
  await expect.poll(() => live.page.locator('[data-h="play"]').textContent(), { timeout: 30_000 }).toBe("▶ 播放");
  expect(Number(await data(live.page, "frame-time"))).toBeGreaterThanOrEqual(recordedTo - 2000);
  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (dir) await live.page.screenshot({ path: join(dir, "history-replay-1366.png") });
});

test("an encounter's track is drawn from its stored positions and offered in three formats", async () => {
  await live.page.locator(".hist-row", { hasText: targetId(3) }).click();
  await expect.poll(async () => Number(await data(live.page, "track-points"))).toBeGreaterThanOrEqual(RECORDED_S - 2);
  expect(await live.page.locator('[data-h="trackTitle"]').textContent()).toContain(`${targetId(3)} 的航迹：`);
  const links = live.page.locator('[data-h="trackExports"] a');
  expect(await links.allTextContents()).toEqual(["导出 GeoJSON", "导出 KML", "导出 CSV"]);
  const kml = await fetch(new URL((await links.nth(1).getAttribute("href"))!, ORIGIN));
  expect(kml.status).toBe(200);
  expect(await kml.text()).toContain("<LineString>");
  const xlsx = await live.page.locator('[data-h="xlsx"]').getAttribute("href");
  expect((await fetch(new URL(xlsx!, ORIGIN))).status).toBe(200);

  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (dir) {
    await live.page.screenshot({ path: join(dir, "history-track-1366.png") });
    await live.page.setViewportSize({ width: 683, height: 657 });
    await expect.poll(async () => (await pane(live.page).boundingBox())?.width).toBeLessThanOrEqual(683);
    await live.page.screenshot({ path: join(dir, "history-replay-683.png") });
    // In one column the track's exports lie below the list: choosing an encounter brings them into view.
    await live.page.locator(".hist-row", { hasText: targetId(4) }).click();
    await expect.poll(() => live.page.locator('[data-h="trackTitle"]').textContent()).toContain(`${targetId(4)} 的航迹：`);
    await expect.poll(() => live.page.locator('[data-h="trackExports"] a').first().isVisible()).toBe(true);
    await live.page.screenshot({ path: join(dir, "history-track-683.png") });
    await live.page.setViewportSize({ width: 1366, height: 768 });
  }
});

test("a live tab brings the live workspace back", async () => {
  await live.page.locator('[data-action="mode"][data-mode="b"]').click();
  expect(await pane(live.page).isVisible()).toBe(false);
  expect(await live.page.locator(".mc-workspace").isVisible()).toBe(true);
  expect(live.takeProblems()).toEqual([]);
});
