import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import {
  boundsArea,
  DRAW_HINT,
  ESTIMATED_TILE_BYTES,
  NO_KEY,
  OfflineMapsPanel,
  POLL_MS,
  PREPARE_PATH,
  progressView,
  requestProblem,
  tileColumn,
  tileCount,
  tileRow,
  type PrepareProgress,
} from "./offline_maps";
import { FakeFetch } from "./testing/fake_realtime";

// The point inside tile column x / row y at zoom z, as in the station's own tests.
const lonAt = (x: number, z: number) => (x / 2 ** z) * 360 - 180;
const latAt = (y: number, z: number) => (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / 2 ** z))) * 180) / Math.PI;

describe("area arithmetic (the station's rules)", () => {
  test("tiles of both layers, across the 180th meridian and at the grid's edges", () => {
    expect(tileCount({ west: -180, south: -90, east: 180, north: 90 }, 0, 2)).toBe((1 + 4 + 16) * 2);
    expect(tileCount({ west: 179, south: -1, east: -179, north: 1 }, 3, 3)).toBe(2 * 2 * 2);
    expect(tileCount({ west: 179, south: -1, east: -179, north: 1 }, 0, 0)).toBe(2);
    expect(tileColumn(180, 3)).toBe(7);
    expect(tileColumn(-180, 3)).toBe(0);
    expect(tileRow(90, 3)).toBe(0);
    expect(tileRow(-90, 3)).toBe(7);
  });

  test("refusals on both sides of each limit", () => {
    const at18 = (columns: number, rows: number) => ({
      west: lonAt(100.5, 18),
      south: latAt(100.5 + rows - 1, 18),
      east: lonAt(100.5 + columns - 1, 18),
      north: latAt(100.5, 18),
    });
    expect(requestProblem(at18(100, 1000), 18, 18)).toBeNull();
    expect(requestProblem(at18(100, 1001), 18, 18)).toBe(
      "区域过大：一次最多准备 200000 张瓦片，请缩小范围或降低最大级别",
    );
    const small = { west: 0, south: 0, east: 0.001, north: 0.001 };
    expect(requestProblem(small, 18, 18)).toBeNull();
    expect(requestProblem(small, 18, 19)).toBe("缩放级别无效：最大级别为 18");
    expect(requestProblem(small, 5, 4)).toBe("缩放级别无效：最小级别不能大于最大级别");
    expect(requestProblem({ ...small, east: 180.5 }, 1, 1)).toMatch(/^区域坐标无效/);
    expect(requestProblem({ ...small, east: Number.NaN }, 1, 1)).toMatch(/^区域坐标无效/);
    expect(requestProblem({ ...small, north: 0 }, 1, 1)).toBe("区域为空：请框选一个范围");
  });
});

describe("a dragged rectangle's bounds", () => {
  test("any drag direction gives the same area", () => {
    const [a, b] = [[101, 20.5], [103, 19]];
    const area = { west: 101, south: 19, east: 103, north: 20.5 };
    for (const [from, to] of [[a, b], [b, a], [[101, 19], [103, 20.5]], [[103, 20.5], [101, 19]]]) {
      const [x0, y0] = from!;
      const [x1, y1] = to!;
      expect(boundsArea([[x0!, y0!], [x1!, y0!], [x1!, y1!], [x0!, y1!]])).toEqual(area);
    }
  });

  test("across the 180th meridian, on the meridian, past the whole world", () => {
    const cases: [string, number[][], object | null][] = [
      ["across, as the map unwraps it", [[175, -1], [185, 1]], { west: 175, south: -1, east: -175, north: 1 }],
      ["across, the other copy of the world", [[-185, -1], [-175, 1]], { west: 175, south: -1, east: -175, north: 1 }],
      ["east edge on the meridian", [[170, 0], [180, 1]], { west: 170, south: 0, east: 180, north: 1 }],
      ["west edge on the meridian", [[-180, 0], [-170, 1]], { west: -180, south: 0, east: -170, north: 1 }],
      ["a copy of the world further east", [[460, 0], [470, 1]], { west: 100, south: 0, east: 110, north: 1 }],
      ["wider than the world", [[-200, -10], [170, 10]], { west: -180, south: -10, east: 180, north: 10 }],
      ["latitudes within the map's", [[0, -89], [1, 89]], { west: 0, south: -85.051129, east: 1, north: 85.051129 }],
      ["no width", [[10, 0], [10, 1]], null],
      ["no height", [[10, 1], [11, 1]], null],
      ["not a number", [[Number.NaN, 0], [1, 1]], null],
      ["no corner", [], null],
    ];
    for (const [name, corners, area] of cases) expect(boundsArea(corners), name).toEqual(area);
  });
});

describe("progress view", () => {
  const p = (over: Partial<PrepareProgress>): PrepareProgress => ({
    state: "running", total: 1000, done: 0, failed: 0, bytes: 0, startedAt: 1, ...over,
  });

  test("speed and time left from what the station reported, '—' before there is a rate", () => {
    expect(progressView(p({ done: 10 }), null, 5_000)).toMatchObject({ speed: "—", left: "—", kind: "busy" });
    const view = progressView(p({ done: 300, failed: 20, bytes: 3 * 1024 * 1024 }), { at: 0, finished: 120 }, 10_000);
    expect(view.counts).toBe("320 / 1000 张（失败 20），3.0 MB");
    expect(view.percent).toBe(32);
    expect(view.speed).toBe("20.0 张/秒");
    expect(view.left).toBe("约 34 秒");
  });

  test("results: done is green only without failures; a failure says why", () => {
    expect(progressView(p({ state: "done", done: 1000 }), null, 0)).toMatchObject({ kind: "ok", speed: "—" });
    expect(progressView(p({ state: "done", done: 990, failed: 10 }), null, 0).kind).toBe("error");
    expect(progressView(p({ state: "failed: 写入离线地图文件失败" }), null, 0)).toMatchObject({
      kind: "error",
      result: "失败：写入离线地图文件失败",
    });
    expect(progressView(p({ state: "paused" }), null, 0).result).toBe("在线服务请求失败，暂停 30 秒后继续");
  });
});

describe("panel", () => {
  let fake: FakeFetch;
  let host: HTMLElement;
  let now = 0;
  let progress: PrepareProgress;
  let view: number[] | null;

  beforeEach(() => {
    vi.useFakeTimers();
    fake = new FakeFetch();
    now = 1_000;
    view = [100, 20, 101, 21];
    progress = { state: "idle", total: 0, done: 0, failed: 0, bytes: 0, startedAt: null };
    fake.routes.set("GET /api/maps/status", {
      body: { keyConfigured: true, offlineFiles: [{ name: "img_w.mbtiles", bytes: 2048 }] },
    });
    fake.routes.set(`GET ${PREPARE_PATH}`, () => ({ body: progress }));
    host = document.createElement("div");
    map = document.createElement("div");
    document.body.append(host, map);
  });
  afterEach(() => {
    host.remove();
    map.remove();
    vi.useRealTimers();
  });

  let map: HTMLElement;
  const panel = () =>
    new OfflineMapsPanel({
      fetch: fake.fetch,
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      now: () => now,
      viewBounds: () => view,
      mapElement: () => map,
      // 100 pixels a degree from (100° E, 21° N) at the container's top left.
      unproject: (x, y) => [100 + x / 100, 21 - y / 100],
    });
  const $ = <T extends HTMLElement = HTMLElement>(name: string) => host.querySelector<T>(`[data-om=${name}]`)!;
  const field = (name: string) => host.querySelector<HTMLInputElement>(`[data-om-field=${name}]`)!;

  test("current view, estimate, start, progress to the result", async () => {
    const p = panel();
    p.mount(host);
    $("toggle").click();
    await vi.runOnlyPendingTimersAsync();
    expect($("panel").hidden).toBe(false);
    expect($("files").textContent).toBe("img_w.mbtiles（2 KB）");
    expect($("progressBox").hidden).toBe(true);

    $("view").click();
    expect(field("west").value).toBe("100");
    expect(field("north").value).toBe("21");
    field("maxZoom").value = "12";
    field("maxZoom").dispatchEvent(new Event("input", { bubbles: true }));
    const count = tileCount({ west: 100, south: 20, east: 101, north: 21 }, 10, 12);
    expect($("estimate").textContent).toContain(`共 ${count} 张瓦片`);
    expect($("estimate").textContent).toContain(`${((count * ESTIMATED_TILE_BYTES) / 1024 ** 2).toFixed(1)} MB`);
    expect($<HTMLButtonElement>("start").disabled).toBe(false);
    expect($<HTMLButtonElement>("cancel").disabled).toBe(true);

    fake.routes.set(`POST ${PREPARE_PATH}`, () => {
      progress = { state: "running", total: count, done: 0, failed: 0, bytes: 0, startedAt: now };
      return { status: 202, body: progress };
    });
    $("start").click();
    await vi.runOnlyPendingTimersAsync();
    expect(JSON.parse(fake.requests.find((r) => r.method === "POST")!.body!)).toEqual({
      west: 100, south: 20, east: 101, north: 21, minZoom: 10, maxZoom: 12,
    });
    expect($<HTMLButtonElement>("start").disabled).toBe(true);
    expect($<HTMLButtonElement>("cancel").disabled).toBe(false);

    progress = { ...progress, done: 50, bytes: 50 * 1024 };
    now += 10_000;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect($<HTMLProgressElement>("bar").value).toBeCloseTo((100 * 50) / count);
    expect($("speed").textContent).toBe("5.0 张/秒");

    progress = { ...progress, state: "done", done: count };
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect($<HTMLProgressElement>("bar").value).toBe(100);
    expect($("result").textContent).toBe(`完成：${count} 张瓦片已存入离线文件`);
    expect($("result").dataset.kind).toBe("ok");
    expect($("speed").textContent).toBe("—");
    const polls = fake.count("GET", PREPARE_PATH);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(fake.count("GET", PREPARE_PATH)).toBe(polls);
  });

  test("controls that cannot act are disabled with the reason; the station's refusal is shown", async () => {
    fake.routes.set("GET /api/maps/status", { body: { keyConfigured: false, offlineFiles: [] } });
    view = null;
    const p = panel();
    p.mount(host);
    $("toggle").click();
    await vi.runOnlyPendingTimersAsync();
    expect($<HTMLButtonElement>("view").disabled).toBe(true);
    expect($("viewHint").textContent).toBe("地图尚未加载，无法读取当前视图");
    expect($<HTMLButtonElement>("start").title).toBe(NO_KEY);
    expect($("files").textContent).toBe("无");

    fake.routes.set("GET /api/maps/status", { body: { keyConfigured: true, offlineFiles: [] } });
    await p.refresh();
    for (const [name, value] of [["west", "1"], ["south", "1"], ["east", "2"], ["north", "2"]]) {
      field(name!).value = value!;
      field(name!).dispatchEvent(new Event("input", { bubbles: true }));
    }
    fake.routes.set(`POST ${PREPARE_PATH}`, { status: 409, body: { error: "已有离线地图准备任务在进行" } });
    await p.start();
    expect($("message").textContent).toBe("已有离线地图准备任务在进行");
    expect($("message").classList.contains("error")).toBe(true);
  });

  test("a rectangle dragged on the map fills the bounds; Esc or the button again ends drawing", async () => {
    const p = panel();
    p.mount(host);
    $("toggle").click();
    await vi.runOnlyPendingTimersAsync();
    const layer = () => map.querySelector<HTMLElement>("[data-om=drawLayer]");
    const pointer = (type: string, x: number, y: number) =>
      layer()!.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));

    $("draw").click();
    expect(layer()).not.toBeNull();
    expect($("draw").getAttribute("aria-pressed")).toBe("true");
    expect($("viewHint").textContent).toBe(DRAW_HINT);
    // A click draws nothing and keeps drawing.
    pointer("pointerdown", 50, 50);
    pointer("pointerup", 52, 51);
    expect(layer()).not.toBeNull();
    // Dragged up and to the left.
    pointer("pointerdown", 300, 200);
    pointer("pointermove", 200, 100);
    expect(layer()!.querySelector<HTMLElement>(".om-draw-box")!.hidden).toBe(false);
    pointer("pointerup", 100, 50);
    expect(layer()).toBeNull();
    expect($("draw").getAttribute("aria-pressed")).toBe("false");
    expect(["west", "south", "east", "north"].map((f) => field(f).value)).toEqual(["101", "19", "103", "20.5"]);
    const count = tileCount({ west: 101, south: 19, east: 103, north: 20.5 }, 10, 14);
    expect($("estimate").textContent).toContain(`共 ${count} 张瓦片`);

    for (const end of [() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })),
      () => $("draw").click()]) {
      $("draw").click();
      expect(layer()).not.toBeNull();
      end();
      expect(layer()).toBeNull();
      expect($("viewHint").textContent).toBe("");
    }
    expect(field("west").value).toBe("101");
  });
});
