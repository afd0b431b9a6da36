// Verification at a glance, against the built station with --simulation-api: every live target is marked registered
// or unregistered in the directory, the table and the vehicle cards, counted, filterable, drawn in the warning
// colour on the map when unregistered (read back from the screen), and stated in the dossier; a module registered
// in a second page turns registered in the workspace without a reload. With VANTOR_SCREENSHOT_DIR set, the three
// layouts are photographed with a mix of registered and unregistered targets at 1366 × 768 and 683 × 657.
import { join } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";

import { keepAlive, openWorkspace, targetId, watchLivePage } from "./live";
import { decodePng, openBrowser, openRegistry, registerRecord, startStation, type Browser, type Station } from "./support";

const TARGETS = 10;
/** Registered before the page opens: 1 in another letter case, 3 and 5 as broadcast. */
const REGISTERED = [1, 3, 5];

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];
let stopKeepAlive: (() => Promise<void>) | undefined;

beforeAll(async () => {
  station = await startStation(["--simulation-api"]);
  await registerRecord({ serialNo: targetId(1).toLowerCase(), ownerName: "张三", modelName: "五寸穿越机" });
  await registerRecord({ serialNo: targetId(3), ownerName: "李四" });
  await registerRecord({ serialNo: targetId(5), ownerName: "" });
  // Fixed positions, re-sent before they expire: the map stays put and pixels can be read where a target is.
  stopKeepAlive = keepAlive(TARGETS, { phase: 3, everyMs: 2000 });
  browser = await openBrowser();
  page = await browser.context.newPage();
  problems = await watchLivePage(page);
});

afterAll(async () => {
  await stopKeepAlive?.();
  await browser?.close();
  await station?.stop();
});

afterEach(() => {
  expect(problems()).toEqual([]);
});

const marks = (selector: string) => page.locator(`${selector} .mc-reg-mark`).allTextContents();
const expected = (registered: readonly number[]) =>
  Array.from({ length: TARGETS }, (_, i) => (registered.includes(i) ? "✔ 已登记" : "⚠ 未登记"));

test("marks, counts and the 只看未登记 filter in every layout", async () => {
  await openWorkspace(page, "b");
  await page.locator(".mc-map-infobar [data-t=unregisteredCount]", { hasText: "未登记 7 架" }).waitFor();
  expect(await marks(".mc-tr")).toEqual(expected(REGISTERED));
  // The state column carries the mark in place of the fixed pill.
  expect(await page.locator(".mc-tr .mc-pill").count()).toBe(0);
  expect(await page.locator(".mc-tr:nth-child(2) .mc-reg-mark").getAttribute("title")).toBe("SN rid-00001 · 登记人 张三");
  expect(await page.locator(".mc-tr:nth-child(6) .mc-reg-mark").getAttribute("title")).toBe("SN RID-00005 · 登记人 —");

  await page.click("[data-filter=table]");
  expect(await page.locator(".mc-tr .mc-id-code").allTextContents()).toEqual(
    [0, 2, 4, 6, 7, 8, 9].map((i) => targetId(i)),
  );
  expect(await page.locator("[data-filter=table]").getAttribute("aria-pressed")).toBe("true");
  await page.click("[data-filter=table]");
  expect(await page.locator(".mc-tr").count()).toBe(TARGETS);

  await page.click('.mc-nav-tab[data-mode="a"]');
  expect(await marks(".mc-vehicle-card")).toEqual(expected(REGISTERED));
  expect(await page.locator(".mc-drawer-left [data-t=unregisteredCount]").textContent()).toBe("未登记 7 架");
  await page.click(".mc-drawer-left [data-filter=directory]");
  expect(await page.locator(".mc-vehicle-card").count()).toBe(7);
  await page.click(".mc-drawer-left [data-filter=directory]");

  await page.click('.mc-nav-tab[data-mode="c"]');
  expect(await marks(".mc-target-item")).toEqual(expected(REGISTERED));
  expect(await page.locator(".mc-column-head [data-t=unregisteredCount]").textContent()).toBe("未登记 7 架");
});

test("the dossier states the verdict and the registry link opens a registered target's record", async () => {
  await openWorkspace(page, "c");
  await page.locator(".mc-target-item .mc-reg-mark").first().waitFor();
  await page.click(`.mc-target-item:nth-child(2)`);
  expect(await page.locator("[data-t=verdictMatch]").textContent()).toBe("已登记：rid-00001 · 张三");
  expect(await page.locator(".mc-map-head-actions a").getAttribute("href")).toBe("/?q=rid-00001");
  await page.click(`.mc-target-item:nth-child(3)`);
  expect(await page.locator("[data-t=verdictMatch]").textContent()).toBe("未登记：本地数据库无此 SN");
  expect(await page.locator(".mc-map-head-actions a").getAttribute("href")).toBe(`/?q=${targetId(2)}`);

  // The link leads to the registry page searching the SN as registered: the record is listed.
  await page.click(`.mc-target-item:nth-child(2)`);
  await page.click(".mc-map-head-actions a");
  await page.locator("#page-status", { hasText: "共 1 条" }).waitFor();
  expect(await page.locator("#history-cards article h3").allTextContents()).toEqual(["rid-00001"]);
});

// ---- map colours, read back from the screen ------------------------------------------------------------------

type Rgb = [number, number, number];
const isBlue = ([r, g, b]: Rgb) => r < 130 && g > 140 && b > 190;
const isWarning = ([r, g, b]: Rgb) => r > 200 && g > 110 && g < 178 && b < 80;
const isMagenta = ([r, g, b]: Rgb) => r > 200 && g < 130 && b > 200;
const REACH = 9;

type Counts = { blue: number; warning: number; magenta: number };

/**
 * How many pixels within REACH px of `at` pass each test, read while the map is live. A screenshot holds up the
 * page's frames for a second or more under the software renderer, long enough for the station to end the stream for
 * a missed acknowledgement; the map is then greyed until the page reconnects, so each read first waits for a live
 * map and a frame drawn since.
 */
async function colours(at: { x: number; y: number }): Promise<Counts> {
  await page.locator('.rt-map[data-stale="false"]').waitFor({ timeout: 15_000 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const side = 2 * REACH + 1;
  const png = await page.screenshot({ clip: { x: Math.round(at.x) - REACH, y: Math.round(at.y) - REACH, width: side, height: side } });
  const { pixels } = decodePng(png);
  const out = { blue: 0, warning: 0, magenta: 0 };
  for (let p = 0; p < pixels.length; p += 4) {
    const rgb: Rgb = [pixels[p]!, pixels[p + 1]!, pixels[p + 2]!];
    if (isBlue(rgb)) out.blue++;
    if (isWarning(rgb)) out.warning++;
    if (isMagenta(rgb)) out.magenta++;
  }
  return out;
}

/** Where target `i` is drawn: its label points 12 px below the label's bottom centre while it is selected. */
async function screenPoint(i: number): Promise<{ x: number; y: number }> {
  await page.click(`.mc-target-item:nth-child(${i + 1})`);
  await page.locator(".rt-target-label", { hasText: targetId(i) }).waitFor();
  return page.evaluate(() => {
    const r = document.querySelector(".rt-target-label")!.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.bottom + 12 };
  });
}

/** Waits until the colours at `at` satisfy `ok` (the map redraws on the next frames); a failure shows the last read. */
async function expectColours(at: { x: number; y: number }, ok: (c: Counts) => boolean) {
  let last: Counts | undefined;
  await expect
    .poll(async () => ok((last = await colours(at))) || JSON.stringify(last), { timeout: 30_000, interval: 1_500 })
    .toBe(true);
}

test("the map draws unregistered targets in the warning colour; registering one in a second page turns it blue", async () => {
  await openWorkspace(page, "c");
  await page.waitForFunction(() => window.ridMap?.metrics().renderer !== "unavailable" && window.ridMap?.metrics().targets === 10);
  await page.locator(".mc-target-item .mc-reg-mark").first().waitFor();
  // Closer in, so neighbouring arrows stay out of the read-back window.
  for (let step = 0; step < 2; step++) await page.click('.mc-map-area-c [data-op="zoomIn"]');
  await page.waitForTimeout(1000);

  const registered = await screenPoint(3);
  const unregistered = await screenPoint(7);
  // While selected, a target is magenta whatever its registration.
  await expectColours(unregistered, (c) => c.magenta > 20 && c.warning < 5);
  await page.click(`.mc-target-item:nth-child(1)`);
  await expectColours(unregistered, (c) => c.warning > 20 && c.blue === 0);
  await expectColours(registered, (c) => c.blue > 20 && c.warning === 0);
  const drawCalls = await page.evaluate(() => window.ridMap!.metrics().samples);
  expect(drawCalls).toBeGreaterThan(0);

  // Registered in the registry page of a second tab: the workspace asks again at once, well before its 10 s check.
  const registry = await browser.context.newPage();
  const registryProblems = await watchLivePage(registry);
  await openRegistry(registry);
  await registry.fill("#serial-no", targetId(7));
  await registry.fill("#owner-name", "王五");
  await registry.click("#register-button");
  await registry.locator("#form-message", { hasText: "登记成功，二维码已生成。" }).waitFor();
  await page.locator(".mc-target-item:nth-child(8) .mc-reg-mark", { hasText: "✔ 已登记" }).waitFor({ timeout: 5_000 });
  expect(await page.locator(".mc-column-head [data-t=unregisteredCount]").textContent()).toBe("未登记 6 架");
  await expectColours(unregistered, (c) => c.blue > 20 && c.warning === 0);

  // Deleting the record there turns it unregistered again.
  registry.once("dialog", (dialog) => void dialog.accept());
  await registry.locator(`article:has(h3:text-is("${targetId(7)}")) [data-action=delete]`).click();
  await page.locator(".mc-target-item:nth-child(8) .mc-reg-mark", { hasText: "⚠ 未登记" }).waitFor({ timeout: 5_000 });
  await expectColours(unregistered, (c) => c.warning > 20 && c.blue === 0);
  expect(registryProblems()).toEqual([]);
  await registry.close();
}, 180_000);

test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots of the three layouts with registered and unregistered targets", async () => {
  const dir = process.env.VANTOR_SCREENSHOT_DIR!;
  try {
    for (const [width, height] of [[1366, 768], [683, 657]] as const) {
      await page.setViewportSize({ width, height });
      for (const mode of ["a", "b", "c"] as const) {
        await openWorkspace(page, mode);
        await page.waitForFunction(
          () => window.ridMap?.metrics().renderer !== "unavailable" && window.ridMap?.metrics().targets === 10,
          null,
          { timeout: 120_000 },
        );
        await page.locator(".mc-reg-mark").first().waitFor();
        // A registered target selected in A, an unregistered one in B and C.
        const entry =
          mode === "b" ? ".mc-tr:nth-child(3) .mc-action-btn" : mode === "a" ? ".mc-vehicle-card:nth-child(2)" : ".mc-target-item:nth-child(3)";
        await page.click(entry);
        await page.evaluate(() => document.querySelector(".mc-workspace")?.scrollTo(0, 0));
        await page.waitForTimeout(1500);
        await page.screenshot({ path: join(dir, `registry-match-${mode}-${width}x${height}.png`) });
        if (mode === "c" && width < 1000) {
          // In a half-screen window the dossier is below the directory: its verdict, scrolled into view.
          await page.locator(".mc-verdict").scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(dir, `registry-match-c-dossier-${width}x${height}.png`) });
        }
      }
    }
  } finally {
    await page.setViewportSize({ width: 1360, height: 900 });
  }
}, 600_000);
