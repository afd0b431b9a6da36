// The map target layer in Debian's Chromium with SwiftShader WebGL2: arrows drawn where their targets are (read
// back from the screen), headings, click picking, the selection's label and trail, metrics, and a console free of
// failed tile requests (the station has no tiles to give here).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";

import { openBrowser, ORIGIN, startStation, watchProblems, type Browser, type Station } from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];

const WIDTH = 800;
const HEIGHT = 500;
const CENTRE = { x: WIDTH / 2, y: HEIGHT / 2 };

beforeAll(async () => {
  station = await startStation();
  browser = await openBrowser();
  page = await browser.context.newPage();
  problems = await watchProblems(page);
  // The registry page has no map of its own: the adapter is loaded by hand into a container over it.
  await page.goto(`${ORIGIN}/`);
  // A string, so the test runner does not rewrite the dynamic import.
  await page.evaluate("import('/map-adapter.js')");
  await page.evaluate(
    ({ width, height }) => {
      const box = document.createElement("div");
      box.id = "test-map";
      Object.assign(box.style, {
        position: "fixed", left: "0", top: "0", width: `${width}px`, height: `${height}px`, zIndex: "9999",
      });
      document.body.append(box);
      const w = window as unknown as { selects: string[] };
      w.selects = [];
      window.addEventListener("rid-select", (event) => w.selects.push((event as CustomEvent<string>).detail));
      window.ridMap!.create("test-map");
    },
    { width: WIDTH, height: HEIGHT },
  );
  // The target layer is added on the map's load event; from then on the renderer is known.
  await page.waitForFunction(() => window.ridMap!.metrics().renderer !== "unavailable", null, { timeout: 60_000 });
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
});

const metrics = () => page.evaluate(() => window.ridMap!.metrics());

async function update(targets: [number, number, number][], ids?: string[]): Promise<void> {
  await page.evaluate(
    async ({ targets, ids }) => {
      const block = new Float64Array(targets.flatMap(([lng, lat, heading]) => [lng, lat, 100, heading]));
      window.ridMap!.update(block, ids);
      // The flush runs in the next frame and asks the map for a repaint, which draws in the frame after.
      for (let i = 0; i < 3; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    },
    { targets, ids },
  );
}

type Rgb = [number, number, number];
const isBlue = ([r, g, b]: Rgb) => r < 130 && g > 140 && b > 190;
/** The selection colour (magenta), well apart from the unregistered orange. */
const isSelected = ([r, g, b]: Rgb) => r > 200 && g < 120 && b > 200;

const REACH = 30;

/** Extent of the pixels matching `test` within REACH px of `at`, relative to `at`, read back from a screenshot. */
async function extent(at: { x: number; y: number }, test: (rgb: Rgb) => boolean) {
  const side = 2 * REACH + 1;
  const clip = { x: Math.round(at.x) - REACH, y: Math.round(at.y) - REACH, width: side, height: side };
  const png = await page.screenshot({ clip });
  const data = await page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext("2d")!;
    context.drawImage(image, 0, 0);
    return Array.from(context.getImageData(0, 0, image.width, image.height).data);
  }, png.toString("base64"));
  const box = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity, count: 0 };
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const i = (y * side + x) * 4;
      if (!test([data[i]!, data[i + 1]!, data[i + 2]!])) continue;
      box.left = Math.min(box.left, x - REACH);
      box.right = Math.max(box.right, x - REACH);
      box.top = Math.min(box.top, y - REACH);
      box.bottom = Math.max(box.bottom, y - REACH);
      box.count++;
    }
  }
  return box;
}

/** Where the selected target's label points: 12 px below the bottom centre of the label marker. */
async function labelPoint(): Promise<{ x: number; y: number; text: string }> {
  return page.evaluate(() => {
    const label = document.querySelector(".rt-target-label")!;
    const r = label.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.bottom + 12, text: label.textContent ?? "" };
  });
}

// The first block centres the map on its first target; the second target lies east-north-east of it.
const FIRST: [number, number] = [120.2, 30.3];
const SECOND: [number, number] = [120.215, 30.302];
/** Where the second target is on screen, from its label. */
let secondAt = { x: 0, y: 0 };

test("an arrow is drawn at its target, tip north for heading 0, turned a quarter clockwise for 90", async () => {
  await update([[...FIRST, 0]], ["T1"]);
  const north = await extent(CENTRE, isBlue);
  expect(north.count).toBeGreaterThan(20);
  // The shape spans x -6..6 and y -6..10 around the point, tip up (screen y grows downwards).
  expect(north.top).toBeGreaterThanOrEqual(-12);
  expect(north.top).toBeLessThanOrEqual(-8);
  expect(north.bottom).toBeGreaterThanOrEqual(4);
  expect(north.bottom).toBeLessThanOrEqual(7);
  expect(Math.abs(north.left + north.right)).toBeLessThanOrEqual(2);

  await update([[...FIRST, 90]]);
  const east = await extent(CENTRE, isBlue);
  expect(east.right).toBeGreaterThanOrEqual(8);
  expect(east.right).toBeLessThanOrEqual(12);
  expect(east.left).toBeGreaterThanOrEqual(-7);
  expect(east.left).toBeLessThanOrEqual(-4);
  expect(Math.abs(east.top + east.bottom)).toBeLessThanOrEqual(2);
});

test("a second target is drawn where the map projects it; selecting it turns it magenta with a label", async () => {
  await update(
    [
      [...FIRST, 0],
      [...SECOND, 0],
    ],
    ["T1", "T2"],
  );
  const values = await page.evaluate(() => window.ridMap!.select("T2"));
  expect(values).toEqual([...SECOND, 100, 0]);
  await update([
    [...FIRST, 0],
    [...SECOND, 0],
  ]);
  const label = await labelPoint();
  secondAt = label;
  expect(label.text).toBe("T2");
  expect(label.x).toBeGreaterThan(CENTRE.x + 40);
  expect(label.y).toBeLessThan(CENTRE.y);
  const arrow = await extent(label, isSelected);
  expect(arrow.count).toBeGreaterThan(20);
  expect(arrow.top).toBeGreaterThanOrEqual(-12);
  expect(arrow.bottom).toBeLessThanOrEqual(7);
  expect(Math.abs(arrow.left + arrow.right)).toBeLessThanOrEqual(2);
  // The other target stays blue.
  expect((await extent(CENTRE, isBlue)).count).toBeGreaterThan(20);
});

test("a click within 18 px selects the target; one farther away does not", async () => {
  const selects = () => page.evaluate(() => (window as unknown as { selects: string[] }).selects.splice(0));
  await page.mouse.click(CENTRE.x + 12, CENTRE.y + 5);
  await expect.poll(selects).toEqual(["T1"]);
  await page.mouse.click(CENTRE.x, CENTRE.y + 19);
  await page.mouse.click(CENTRE.x - 25, CENTRE.y);
  // A later hit shows the two misses posted nothing (events are handled in order).
  await page.mouse.click(CENTRE.x - 3, CENTRE.y);
  await expect.poll(selects).toEqual(["T1"]);
});

test("the label and the trail follow the selected target; an absent id clears both", async () => {
  const before = await labelPoint();
  let trail = (await metrics()).selectedTrailPoints;
  for (let step = 1; step <= 4; step++) {
    const moved: [number, number, number][] = [
      [...FIRST, 0],
      [SECOND[0] + 0.002 * step, SECOND[1], 0],
    ];
    // The trail takes a point at most every 100 ms, so the block is offered until one was taken.
    await expect
      .poll(async () => {
        await update(moved);
        return (await metrics()).selectedTrailPoints;
      })
      .toBeGreaterThan(trail);
    trail = (await metrics()).selectedTrailPoints;
  }
  const after = await labelPoint();
  expect(after.x).toBeGreaterThan(before.x + 20);
  expect(Math.abs(after.y - before.y)).toBeLessThan(3);
  expect(trail).toBeGreaterThanOrEqual(4);

  expect(await page.evaluate(() => window.ridMap!.select("nobody"))).toEqual([]);
  expect(await page.locator(".rt-target-label").count()).toBe(0);
  expect((await metrics()).selectedTrailPoints).toBe(0);
});

test("a shorter id list draws only that many targets; metrics report the renderer and the drawing", async () => {
  await update(
    [
      [...FIRST, 0],
      [...SECOND, 0],
    ],
    ["T1"],
  );
  expect((await extent(CENTRE, isBlue)).count).toBeGreaterThan(20);
  // The block's second target has no id: it is not drawn.
  const second = await extent(secondAt, (rgb) => isBlue(rgb) || isSelected(rgb));
  expect(second.count).toBe(0);

  // Two ids but a block of one: the selected second id has no position, so it has no label and no arrow.
  await update([[...SECOND, 0], [...FIRST, 0]], ["T2", "T1"]);
  expect(await page.evaluate(() => window.ridMap!.select("T1"))).toEqual([...FIRST, 100, 0]);
  expect(await page.locator(".rt-target-label").textContent()).toBe("T1");
  await update([[...SECOND, 0]]);
  expect(await page.evaluate(() => window.ridMap!.select("T1"))).toEqual([]);
  expect(await page.locator(".rt-target-label").count()).toBe(0);
  expect((await extent(CENTRE, (rgb) => isBlue(rgb) || isSelected(rgb))).count).toBe(0);
  await update([[...FIRST, 0]], ["T1"]);
  const m = await metrics();
  expect(m.targets).toBe(1);
  expect(m.renderer).toMatch(/SwiftShader/i);
  expect(m.samples).toBeGreaterThan(2);
  expect(m.drawSubmissionIntervalP95Ms).toBeGreaterThan(0);
  await page.evaluate(() => window.ridMap!.workerMemory(131072));
  expect((await metrics()).workerWasmBytes).toBe(131072);
  const dir = process.env.VANTOR_SCREENSHOT_DIR;
  if (dir) await page.screenshot({ path: `${dir}/map-layer.png` });
});

test("failed tile requests never reach the console", async () => {
  // Imagery tiles are missing (the station answers 404); label tiles arrive damaged (the map library fails to
  // decode them and reports an error event for their source).
  let missing = 0;
  page.on("response", (response) => {
    if (response.url().includes("/api/maps/tile/img_w/") && response.status() === 404) missing++;
  });
  let damaged = 0;
  await page.route("**/api/maps/tile/cia_w/**", (route) => {
    damaged++;
    return route.fulfill({ status: 200, contentType: "image/png", body: "not a png" });
  });
  await page.evaluate(() => window.ridMap!.refresh());
  await page.mouse.move(CENTRE.x, CENTRE.y);
  await page.mouse.wheel(0, -300); // a zoom step requests new tiles
  await expect.poll(() => missing > 0 && damaged > 0, { timeout: 30_000 }).toBe(true);
  await page.waitForLoadState("networkidle");
  await page.unroute("**/api/maps/tile/cia_w/**");
  expect(problems()).toEqual([]);
});
