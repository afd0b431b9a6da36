// Both pages load without console errors or policy violations; the registry page never loads the map library.
// With VANTOR_SCREENSHOT_DIR set, the registry page is also photographed empty, with a record and with the editor.
import { join } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";

import {
  makePng, openBrowser, openRegistry, ORIGIN, startStation, watchProblems, type Browser, type Station,
} from "./support";
import { watchLivePage } from "./live";

let station: Station;
let browser: Browser;

beforeAll(async () => {
  station = await startStation();
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
});

async function loadedPaths(page: Page): Promise<string[]> {
  return page.evaluate(() => performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname));
}

test("the registry page loads cleanly and never downloads the map library", async () => {
  const page = await browser.context.newPage();
  const problems = await watchProblems(page);
  await openRegistry(page);
  await page.waitForLoadState("networkidle");
  expect(await page.title()).toBe("Vantor · 本地登记与核验");
  expect(await page.locator("body > div").first().locator("header.topbar").count()).toBe(1);
  const paths = await loadedPaths(page);
  expect(paths).toContain("/app.css");
  expect(paths.filter((path) => path.startsWith("/vendor/") && path.endsWith(".mjs"))).toEqual([]);
  expect(paths).not.toContain("/map-adapter.js");
  expect(await page.evaluate(() => typeof (window as unknown as { wasmBindings?: unknown }).wasmBindings)).toBe("object");
  expect(problems()).toEqual([]);
  await page.close();
});

test("the realtime path loads the map library without errors", async () => {
  const page = await browser.context.newPage();
  const problems = await watchLivePage(page);
  const mapLibrary = page.waitForResponse(`${ORIGIN}/vendor/maplibre-gl.mjs`);
  await page.goto(`${ORIGIN}/realtime`);
  expect((await mapLibrary).status()).toBe(200);
  // The workspace polls and streams while it is open, so the network never goes idle: wait for the map adapter.
  await page.waitForFunction(() => typeof window.ridMap?.create === "function");
  expect(await loadedPaths(page)).toContain("/map-adapter.js");
  expect(problems()).toEqual([]);
  await page.close();
});

test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots of the registry page", async () => {
  const dir = process.env.VANTOR_SCREENSHOT_DIR!;
  const page = await browser.context.newPage();
  const problems = await watchProblems(page);
  await openRegistry(page);
  await page.screenshot({ path: join(dir, "registry-empty.png"), fullPage: true });

  await page.fill("#serial-no", "1581F5FJD228400A0123");
  await page.fill("#model-name", "5 寸穿越机");
  await page.fill("#owner-name", "张三 · 测试队");
  await page.setInputFiles("#photo-1", { name: "a.png", mimeType: "image/png", buffer: makePng(64, [56, 189, 248, 255]) });
  await page.click("#register-button");
  await page.locator("#form-message", { hasText: "登记成功" }).waitFor();
  await page.waitForLoadState("networkidle");
  await page.screenshot({ path: join(dir, "registry-record.png"), fullPage: true });

  await page.locator("button[data-action=edit]").first().click();
  await page.waitForLoadState("networkidle");
  await page.screenshot({ path: join(dir, "registry-edit.png") });
  expect(problems()).toEqual([]);
  await page.close();
});
