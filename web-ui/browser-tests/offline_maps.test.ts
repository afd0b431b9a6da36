// Offline map preparation in the realtime workspace, against a local HTTPS tile server standing in for the online
// map service: the operator fills in an area, sees the estimate, starts, and watches the progress bar finish; the
// map status then lists the files; a rectangle dragged on the map fills the bounds. With VANTOR_SCREENSHOT_DIR set,
// the panel is photographed at 1366x768 and in a half-screen window (683x657).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";

import { makePng, openBrowser, ORIGIN, run, startStation, watchProblems, type Browser, type Station } from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];
let tiles: Server;
let tileRequests = 0;
const certDir = mkdtempSync(join(tmpdir(), "vantor-tiles-"));

beforeAll(async () => {
  const key = join(certDir, "key.pem");
  const cert = join(certDir, "cert.pem");
  run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
  ]);
  const png = makePng(256, [40, 90, 160, 255]);
  tiles = createServer({ key: run("cat", [key]), cert: run("cat", [cert]) }, (_request, response) => {
    tileRequests++;
    response.writeHead(200, { "content-type": "image/png", "content-length": png.length });
    response.end(png);
  });
  await new Promise<void>((resolve) => tiles.listen(0, "127.0.0.1", resolve));
  const port = (tiles.address() as AddressInfo).port;
  writeFileSync(join(certDir, "port"), String(port));
  const saved = { ...process.env };
  Object.assign(process.env, {
    TIANDITU_TOKEN: "browser-test-key",
    VANTOR_TILE_BASE: `https://127.0.0.1:${port}`,
    VANTOR_TILE_CA_FILE: cert,
  });
  try {
    station = await startStation();
  } finally {
    for (const name of ["TIANDITU_TOKEN", "VANTOR_TILE_BASE", "VANTOR_TILE_CA_FILE"]) {
      if (saved[name] === undefined) delete process.env[name];
      else process.env[name] = saved[name];
    }
  }
  browser = await openBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1366, height: 768 });
  problems = await watchProblems(page);
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
  await new Promise((resolve) => tiles?.close(resolve));
  rmSync(certDir, { recursive: true, force: true });
});

const om = (name: string) => page.locator(`[data-om=${name}]`);

test("prepare a small area and watch the progress bar finish", async () => {
  await page.goto(`${ORIGIN}/realtime#a`);
  await page.locator(".mc-layout-a").waitFor();
  await page.waitForFunction(() => typeof window.ridMap?.metrics === "function");

  await om("toggle").click();
  await page.locator("[data-om=files]", { hasText: "无" }).waitFor({ timeout: 30_000 });
  for (const [field, value] of [
    ["west", "116.3"], ["east", "116.45"], ["south", "39.85"], ["north", "39.95"], ["minZoom", "10"], ["maxZoom", "13"],
  ] as const) {
    await page.fill(`[data-om-field=${field}]`, value);
  }
  await expect.poll(() => om("estimate").textContent()).toMatch(/^共 \d+ 张瓦片（两个图层），预计约 /);
  const total = Number(/共 (\d+) 张/.exec((await om("estimate").textContent()) ?? "")![1]);
  expect(total).toBeGreaterThan(10);

  // The current view fills the bounds from the map.
  await page.waitForFunction(() => window.ridMap?.bounds?.() != null);
  expect(await om("view").isDisabled()).toBe(false);

  // A rectangle dragged on the map fills the bounds; the map does not pan while it is drawn, and pans again after.
  const fields = () => Promise.all(["west", "south", "east", "north"].map((f) => page.inputValue(`[data-om-field=${f}]`)));
  const typed = await fields();
  const viewBefore = await page.evaluate(() => window.ridMap!.bounds!());
  const map = (await page.locator("#rt-map").boundingBox())!;
  const [x0, y0, x1, y1] = [map.x + map.width * 0.2, map.y + map.height * 0.3, map.x + map.width * 0.4, map.y + map.height * 0.6];
  await om("draw").click();
  await page.locator("[data-om=drawLayer]").waitFor();
  await page.mouse.move(x1, y1);
  await page.mouse.down();
  await page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2, { steps: 5 });
  await page.mouse.move(x0, y0, { steps: 5 });
  await page.mouse.up();
  await page.locator("[data-om=drawLayer]").waitFor({ state: "detached" });
  expect(await page.evaluate(() => window.ridMap!.bounds!())).toEqual(viewBefore);
  const [west, south, east, north] = (await fields()).map(Number) as [number, number, number, number];
  const expected = await page.evaluate(([ax, ay, bx, by]) => [window.ridMap!.unproject!(ax!, ay!), window.ridMap!.unproject!(bx!, by!)],
    [x0 - map.x, y0 - map.y, x1 - map.x, y1 - map.y]);
  expect(west).toBeCloseTo(expected[0]![0]!, 5);
  expect(north).toBeCloseTo(expected[0]![1]!, 5);
  expect(east).toBeCloseTo(expected[1]![0]!, 5);
  expect(south).toBeCloseTo(expected[1]![1]!, 5);
  await expect.poll(() => om("estimate").textContent()).toMatch(/^共 \d+ 张瓦片/);
  await page.mouse.move(x1, y1);
  await page.mouse.down();
  await page.mouse.move(x0, y0, { steps: 5 });
  await page.mouse.up();
  await expect.poll(() => page.evaluate(() => window.ridMap!.bounds!())).not.toEqual(viewBefore);
  for (const [i, f] of ["west", "south", "east", "north"].entries()) await page.fill(`[data-om-field=${f}]`, typed[i]!);

  const before = tileRequests;
  await om("start").click();
  await page.locator("[data-om=result]", { hasText: `完成：${total} 张瓦片已存入离线文件` }).waitFor({ timeout: 90_000 });
  expect(await page.locator("[data-om=bar]").evaluate((bar) => (bar as HTMLProgressElement).value)).toBe(100);
  expect(await om("counts").textContent()).toMatch(new RegExp(`^${total} / ${total} 张（失败 0）`));
  expect(await om("result").getAttribute("data-kind")).toBe("ok");
  await page.locator("[data-om=files]", { hasText: "img_w.mbtiles" }).waitFor();
  expect(await om("files").textContent()).toContain("cia_w.mbtiles");
  expect(tileRequests - before).toBeGreaterThanOrEqual(total);
  expect(await om("start").isDisabled()).toBe(false);
  expect(await om("cancel").isDisabled()).toBe(true);

  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (dir) await page.screenshot({ path: join(dir, "offline-maps-1366x768.png") });
  expect(problems()).toEqual([]);
}, 180_000);

// In a half-screen window the panel scrolls within the short map area: the outcome of start and cancel is brought
// into the panel's view, below the buttons the operator pressed.
test("in a half-screen window the outcome of start and cancel is in view", async () => {
  await page.setViewportSize({ width: 683, height: 657 });
  await page.reload();
  await page.locator(".mc-layout-a").waitFor();
  await om("toggle").click();
  await page.locator("[data-om=files]", { hasText: "img_w.mbtiles" }).waitFor({ timeout: 30_000 });
  const inView = (name: string) =>
    page.evaluate((n) => {
      const panel = document.querySelector("[data-om=panel]")!.getBoundingClientRect();
      const line = document.querySelector(`[data-om=${n}]`)!.getBoundingClientRect();
      return line.height > 0 && line.top >= panel.top && line.bottom <= panel.bottom && line.bottom <= innerHeight;
    }, name);
  // A larger area down to zoom 17: the job runs long enough to be cancelled.
  for (const [field, value] of [
    ["west", "116.3"], ["east", "116.5"], ["south", "39.8"], ["north", "39.95"], ["minZoom", "15"], ["maxZoom", "17"],
  ] as const) {
    await page.fill(`[data-om-field=${field}]`, value);
  }
  await om("start").click();
  await expect.poll(() => om("cancel").isDisabled(), { timeout: 30_000 }).toBe(false);
  await expect.poll(() => inView("result")).toBe(true);
  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (dir) await page.screenshot({ path: join(dir, "offline-maps-683x657-running.png") });
  await om("cancel").click();
  await page.locator("[data-om=result]", { hasText: "已取消" }).waitFor({ timeout: 30_000 });
  await expect.poll(() => inView("result")).toBe(true);
  if (dir) await page.screenshot({ path: join(dir, "offline-maps-683x657-cancelled.png") });
  await page.setViewportSize({ width: 1366, height: 768 });
  expect(problems()).toEqual([]);
}, 180_000);
