import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { RealtimePage, startRealtimePage, streamUrl } from "./realtime_ui";
import { fakeEnv, fakeMap, type FakeEnv, type FakeMap } from "./testing/fake_realtime";

let stop: AbortController;

beforeEach(() => {
  vi.useFakeTimers();
  stop = new AbortController();
});

afterEach(() => {
  stop.abort();
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.documentElement.className = "";
});

async function open(fake: FakeEnv): Promise<RealtimePage> {
  const page = startRealtimePage(fake.env, stop.signal);
  await vi.advanceTimersByTimeAsync(0);
  return page;
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => q(selector).textContent;
const texts = (selector: string) => all(selector).map((e) => e.textContent);
const ids = (n: number) => Array.from({ length: n }, (_, i) => `RID-${String(i).padStart(4, "0")}`);
const block = (n: number) => new Float64Array(n * 4);

/** An update message; every target reported `ages` ms before the station built it (now, by the page's clock). */
function update(fake: FakeEnv, sequence: number, extra: Record<string, unknown> = {}, age = 40): void {
  const positions = (extra.positions as Float64Array | undefined) ?? block(0);
  fake.worker.emit({
    positions,
    ages: new Float64Array(positions.length / 4).fill(age),
    serverTimeMs: Date.now(),
    sequence,
    serverAgeMs: age,
    status: "connected",
    wasmMemoryBytes: 65536,
    ...extra,
  });
}

function typeInto(input: HTMLInputElement, value: string): void {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("start", () => {
  test("builds the frame for the fragment's mode, creates the map, starts the worker and connects", async () => {
    const fake = fakeEnv({ hash: "#B" });
    await open(fake);
    expect(q(".rt-page > .mc-topbar .mc-brand").textContent).toContain("任务指挥");
    expect(texts(".mc-nav-tab")).toEqual(["飞行监控", "调度指挥", "目标研判", "历史回放", "设备登记"]);
    expect(q(".mc-nav-tab.active").textContent).toBe("调度指挥");
    expect(q(".mc-nav-tabs").getAttribute("aria-label")).toBe("工作台模式");
    expect(q(".mc-workspace").className).toBe("mc-workspace mc-workspace-b");
    expect(all(".mc-workspace > .mc-layout-b")).toHaveLength(1);
    expect(text(".mc-capsule-control")).toContain("当前选中: 01号机 (DEMO)");
    expect(text(".mc-capsule-connection")).toBe("连接中");
    expect(q("#rt-map").className).toBe("rt-map-canvas");
    expect((fake.map.current as FakeMap).create).toHaveBeenCalledWith("rt-map");
    expect(fake.worker.posted).toEqual([
      { type: "visibility", hidden: false },
      { type: "connect", url: "ws://127.0.0.1:8787/api/realtime/ws" },
    ]);
    // The worker learns of every change of the page's visibility (it confirms updates itself while hidden).
    fake.setHidden(true);
    fake.setHidden(false);
    expect(fake.worker.posted.slice(2)).toEqual([
      { type: "visibility", hidden: true },
      { type: "visibility", hidden: false },
    ]);
  });

  test("the stream address follows the page's scheme and host", () => {
    expect(streamUrl({ protocol: "https:", host: "station.local:443" })).toBe("wss://station.local:443/api/realtime/ws");
  });

  test("create is retried every 50 ms while the map script is missing", async () => {
    const fake = fakeEnv({ map: undefined });
    await open(fake);
    expect(fake.worker.connects()).toBe(0);
    await vi.advanceTimersByTimeAsync(50 * 10);
    const map = fakeMap();
    fake.map.current = map;
    await vi.advanceTimersByTimeAsync(50);
    expect(map.create).toHaveBeenCalledTimes(1);
    expect(fake.worker.connects()).toBe(1);
  });

  test("after 100 failed attempts the page goes on without a map", async () => {
    const fake = fakeEnv({ map: {} });
    const page = await open(fake);
    const calls = vi.spyOn(page, "callMap");
    await vi.advanceTimersByTimeAsync(50 * 98);
    expect(fake.worker.connects()).toBe(0);
    await vi.advanceTimersByTimeAsync(50 * 2);
    expect(calls.mock.calls.filter(([name]) => name === "create").length).toBe(99);
    expect(fake.worker.connects()).toBe(1);
    // Without a map a selection keeps its values and text; toolstrip buttons fail quietly.
    q<HTMLElement>(".mc-vehicle-card:nth-child(2)").click();
    expect(text(".mc-selection-text")).toBe("经度 120.153820 · 纬度 30.287410\n相对高度 45.2 m · 航向 007.0°");
    expect(text(".mc-vehicle-card.active .mc-vc-name")).toBe("02号机 (DEMO)");
    q<HTMLButtonElement>("[data-op=zoomIn]").click();
  });

  test("a map script that arrives after the last attempt still gets its map", async () => {
    const fake = fakeEnv({ map: undefined });
    await open(fake);
    await vi.advanceTimersByTimeAsync(50 * 100);
    expect(fake.worker.connects()).toBe(1);
    const map = fakeMap();
    fake.map.current = map;
    fake.events.dispatchEvent(new Event("rid-map-ready"));
    fake.events.dispatchEvent(new Event("rid-map-ready"));
    expect(map.create).toHaveBeenCalledTimes(1);
    expect(map.create).toHaveBeenCalledWith("rt-map");
  });

  test("a worker the browser refuses leaves the demo targets and says so", async () => {
    const fake = fakeEnv({ hash: "#c", workerThrows: true });
    await open(fake);
    expect(text(".mc-dossier-panel [data-t=linkCard]")).toContain("服务状态：Worker 启动失败");
    expect(texts(".mc-target-item")).toEqual(["01号机 (DEMO)", "02号机 (DEMO)", "03号机 (DEMO)"]);
  });

  test("a worker script that fails to load says so too", async () => {
    const fake = fakeEnv({ hash: "#c" });
    await open(fake);
    fake.worker.fail();
    expect(text("[data-t=linkCard]")).toContain("服务状态：Worker 启动失败");
  });
});

describe("worker messages", () => {
  test.each([
    ["connected", "已连接 · 实时数据通道", true],
    ["connecting", "连接中", false],
    ["disconnected", "连接断开 · 正在等待重连", false],
    ["connection-error", "连接异常，请检查服务", false],
    ["invalid-frame", "连接异常，请检查服务", false],
    ["unsupported protocol version", "连接异常，请检查服务", false],
    ["snapshot required", "连接异常，请检查服务", false],
    ["target capacity exceeded", "连接异常，请检查服务", false],
    [undefined, "连接异常，请检查服务", false],
  ])("status %j: %s, connection(%s), no acknowledgement", async (status, shown, connected) => {
    const fake = fakeEnv({ hash: "#c" });
    await open(fake);
    const map = fake.map.current as FakeMap;
    fake.worker.emit(status === undefined ? {} : { status });
    expect(map.connection).toHaveBeenLastCalledWith(connected);
    expect(text("[data-t=linkCard]")).toBe(`数据延迟：— ms\n输入模式：隔离仿真输入已开启；全部为模拟数据。\n服务状态：${shown}`);
    fake.frame();
    expect(fake.worker.acks()).toEqual([]);
  });

  test("every update is acknowledged once, with its own sequence, after the next frame", async () => {
    const fake = fakeEnv();
    await open(fake);
    update(fake, 7);
    expect(fake.worker.acks()).toEqual([]);
    fake.frame();
    expect(fake.worker.acks()).toEqual([7]);
    update(fake, 8);
    fake.worker.emit({ status: "connecting" });
    update(fake, 9);
    fake.frame();
    fake.frame();
    expect(fake.worker.acks()).toEqual([7, 8, 9]);
    expect(fake.worker.posted.at(-1)).toEqual({ type: "ack", sequence: 9 });
  });

  test("ids replace the list when sent and are kept otherwise; positions go to the map as received", async () => {
    const fake = fakeEnv({ hash: "#b" });
    await open(fake);
    const map = fake.map.current as FakeMap;
    const first = block(2);
    update(fake, 1, { positions: first, ids: ["B2", "17"], serverTimeMs: Date.now() - 125 });
    expect(map.update).toHaveBeenLastCalledWith(first, ["B2", "17"], new Float64Array([40, 40]));
    expect(map.update.mock.calls[0]![0]).toBe(first);
    expect(map.workerMemory).toHaveBeenLastCalledWith(65536);
    expect(map.connection).toHaveBeenLastCalledWith(true);
    expect(text("[data-t=infoBar]")).toBe("当前在线目标 2 架，数据延迟 125 ms");
    expect(text(".mc-dock-tab.active")).toBe("无人机态势列表 (2)");
    expect(texts(".mc-tr .mc-id-code")).toEqual(["B2", "17"]);

    const second = block(2);
    update(fake, 2, { positions: second });
    expect(map.update).toHaveBeenLastCalledWith(second, undefined, new Float64Array([40, 40]));
    expect(texts(".mc-tr .mc-id-code")).toEqual(["B2", "17"]);

    update(fake, 3, { positions: block(0), ids: [] });
    expect(texts(".mc-tr .mc-id-code")).toEqual(["01号机 (DEMO)", "02号机 (DEMO)", "03号机 (DEMO)"]);
    expect(text(".mc-dock-tab.active")).toBe("无人机态势列表 (0)");
  });

  test("disconnected: ids stay, the page reconnects after 1 s, doubling to 10 s, and back to 1 s after an update", async () => {
    const fake = fakeEnv({ hash: "#b" });
    await open(fake);
    update(fake, 1, { positions: block(1), ids: ["A1"] });
    const waits: number[] = [];
    for (let attempt = 0; attempt < 6; attempt++) {
      fake.worker.emit({ status: "connection-error" });
      fake.worker.emit({ status: "disconnected" });
      expect(text("[data-t=dockSubstatus]")).toContain("连接断开 · 正在等待重连");
      const before = fake.worker.connects();
      let waited = 0;
      while (fake.worker.connects() === before) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
      fake.worker.emit({ status: "connecting" });
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
    expect(texts(".mc-tr .mc-id-code")).toEqual(["A1"]);
    update(fake, 1);
    fake.worker.emit({ status: "disconnected" });
    const before = fake.worker.connects();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.worker.connects()).toBe(before + 1);
  });

  test("an update that does not fit the protocol is neither drawn nor acknowledged", async () => {
    const fake = fakeEnv();
    await open(fake);
    const map = fake.map.current as FakeMap;
    update(fake, 1, { ids: ["A", 7] });
    update(fake, 2, { positions: [1, 2, 3, 4] });
    update(fake, 3, { positions: new Float64Array(3) });
    update(fake, 4, { sequence: "4" });
    fake.frame();
    expect(map.update).not.toHaveBeenCalled();
    expect(fake.worker.acks()).toEqual([]);
  });

  test("a second disconnected report while waiting does not start a second attempt", async () => {
    const fake = fakeEnv();
    await open(fake);
    fake.worker.emit({ status: "disconnected" });
    fake.worker.emit({ status: "disconnected" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.worker.connects()).toBe(2);
  });

  test("blocks above the map's capacity are cut to 10 000 targets", async () => {
    const fake = fakeEnv();
    await open(fake);
    update(fake, 1, { positions: block(10_001), ids: ids(10_001) });
    const [positions, sent] = (fake.map.current as FakeMap).update.mock.calls[0]! as unknown as [Float64Array, string[]];
    expect(positions.length).toBe(40_000);
    expect(sent.length).toBe(10_000);
  });
});

describe("status loop", () => {
  test("input mode and map texts; refresh only when the map mode changes; failures change nothing", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const maps = (body: unknown) => fake.station.routes.set("GET /api/maps/status", { body });
    maps({ keyConfigured: true, mode: "online", missingTiles: 0 });
    await open(fake);
    const map = fake.map.current as FakeMap;
    expect(text(".mc-infobar-source")).toBe("天地图卫星在线优先 / 本地缓存 · 缺失瓦片累计 0");
    expect(text("[data-t=dockSubstatus]")).toContain("隔离仿真输入已开启；全部为模拟数据。");
    expect(map.refresh).not.toHaveBeenCalled();

    maps({ keyConfigured: true, mode: "online", missingTiles: 4 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(text(".mc-infobar-source")).toBe("天地图卫星在线优先 / 本地缓存 · 缺失瓦片累计 4");
    expect(map.refresh).not.toHaveBeenCalled();

    maps({ keyConfigured: true, mode: "offline", missingTiles: 9 });
    fake.station.routes.set("GET /api/realtime/status", { body: { mode: "receiver-input" } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(map.refresh).toHaveBeenCalledTimes(1);
    expect(text(".mc-infobar-source")).toBe("在线卫星暂不可用，已自动切到离线资源 · 缺失瓦片累计 9");
    expect(text("[data-t=dockSubstatus]")).toContain("设备接收模式；请确认连接与解码状态。");

    fake.station.routes.delete("GET /api/maps/status");
    fake.station.routes.set("GET /api/realtime/status", { status: 503, body: "" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(text(".mc-infobar-source")).toBe("在线卫星暂不可用，已自动切到离线资源 · 缺失瓦片累计 9");
    expect(text("[data-t=dockSubstatus]")).toContain("设备接收模式；请确认连接与解码状态。");
    expect(fake.station.count("GET", "/api/maps/status")).toBe(4);
  });

  test("polls never overlap: the next one starts 5 s after the previous finished", async () => {
    const fake = fakeEnv();
    let release!: () => void;
    fake.station.routes.set("GET /api/realtime/status", () => new Promise((resolve) => {
      release = () => resolve({ body: { mode: "receiver-input" } });
    }));
    await open(fake);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.station.count("GET", "/api/realtime/status")).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(4999);
    expect(fake.station.count("GET", "/api/realtime/status")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.station.count("GET", "/api/realtime/status")).toBe(2);
  });
});

describe("lists and selection", () => {
  test("no live targets: demo entries, zero counts in every layout", async () => {
    const fake = fakeEnv();
    const page = await open(fake);
    expect(texts(".mc-vehicle-card .mc-vc-name")).toEqual(["01号机 (DEMO)", "02号机 (DEMO)", "03号机 (DEMO)"]);
    expect(text("[data-t=fleetCaption]")).toBe("机队概览 · 0架在线");
    page.setMode("c");
    expect(text(".mc-count-tag")).toBe("0 目标");
    page.setMode("b");
    expect(text(".mc-dock-tab.active")).toBe("无人机态势列表 (0)");
    expect(texts(".mc-tr .mc-id-code")).toEqual(["01号机 (DEMO)", "02号机 (DEMO)", "03号机 (DEMO)"]);
  });

  test("250 targets page through the directory and the table; typing returns to page 1", async () => {
    const fake = fakeEnv({ hash: "#c" });
    const page = await open(fake);
    update(fake, 1, { positions: block(250), ids: ids(250) });
    expect(text(".mc-page-text")).toBe("1 / 3");
    expect(all(".mc-target-item")).toHaveLength(100);
    const [previous, next] = all(".mc-pagination .mc-page-btn") as HTMLButtonElement[];
    expect(previous!.textContent).toBe("◀ 上一组");
    expect(previous!.disabled).toBe(true);
    next!.click();
    next!.click();
    expect(text(".mc-page-text")).toBe("3 / 3");
    expect(next!.disabled).toBe(true);
    expect(texts(".mc-target-item")[0]).toBe("RID-0200");
    typeInto(q(".mc-target-search"), "RID-01");
    expect(text(".mc-page-text")).toBe("1 / 1");
    expect(all(".mc-target-item")).toHaveLength(100);
    typeInto(q(".mc-target-search"), "nothing");
    expect(text(".mc-page-text")).toBe("1 / 1");
    expect(all(".mc-target-item")).toHaveLength(0);

    page.setMode("b");
    expect(text(".mc-pane-targets .mc-page-text")).toBe("1 / 13");
    expect(texts(".mc-tr td:first-child").slice(0, 2)).toEqual(["1", "2"]);
    const tableNext = q<HTMLButtonElement>('[data-pager=table][data-step="1"]');
    tableNext.click();
    expect(texts(".mc-tr td:first-child")[0]).toBe("21");
    expect(text(".mc-pane-targets .mc-page-text")).toBe("2 / 13");

    // The list shrinks under the shown page: the last page is shown instead.
    update(fake, 2, { positions: block(5), ids: ids(5) });
    expect(text(".mc-pane-targets .mc-page-text")).toBe("1 / 1");
    expect(all(".mc-tr")).toHaveLength(5);
  });

  test("selection from a row, a card, a list item or the map fills every view", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const page = await open(fake);
    const positions = new Float64Array([0, 0, 0, 0, 121.25, 31.5, 120.04, 90.06, 120.5, 30.5, 50, 180]);
    update(fake, 1, { positions, ids: ids(3) });
    q<HTMLButtonElement>(".mc-tr:nth-child(2) .mc-action-btn").click();
    expect((fake.map.current as FakeMap).select).toHaveBeenLastCalledWith("RID-0001");
    expect(text(".mc-tr.active .mc-id-code")).toBe("RID-0001");
    expect(all(".mc-tr.active .mc-td-value").slice(0, 2).map((e) => e.textContent)).toEqual(["120.0 m", "90.1°"]);
    expect(text(".mc-target-card .mc-id-code")).toBe("RID-0001");
    expect(q(".mc-schematic-arrow").getAttribute("transform")).toBe("rotate(90.06, 40, 40)");
    expect(text(".mc-capsule-control")).toContain("当前选中: RID-0001");

    page.setMode("a");
    expect(text(".mc-selection-text")).toBe("经度 121.250000 · 纬度 31.500000\n相对高度 120.0 m · 航向 90.1°");
    expect(text("[data-t=singleCaption]")).toBe("单机工作台 · RID-0001");
    expect(text(".mc-alert-text")).toBe("RID-0001: 目标信号正常 · 数据年龄 40 ms");
    expect(q(".mc-compass-needle").getAttribute("transform")).toBe("rotate(90.06, 50, 50)");
    expect(q(".mc-registry-link").getAttribute("href")).toBe("/?q=RID-0001");
    expect(text(".mc-vehicle-card.active .mc-vc-name")).toBe("RID-0001");

    // The locate button selects and then centres.
    q<HTMLButtonElement>(".mc-vehicle-card:nth-child(3) .mc-vc-btn-locate").click();
    const map = fake.map.current as FakeMap;
    expect(map.select).toHaveBeenLastCalledWith("RID-0002");
    expect(map.centerSelected).toHaveBeenCalledTimes(1);
    expect(map.select.mock.invocationCallOrder.at(-1)!).toBeLessThan(map.centerSelected.mock.invocationCallOrder[0]!);
    expect(text(".mc-selection-text")).toBe("经度 120.500000 · 纬度 30.500000\n相对高度 50.0 m · 航向 180.0°");

    // A map click on an id the page has no values of: nothing is made up.
    fake.events.dispatchEvent(new CustomEvent("rid-select", { detail: "RID 9&x" }));
    expect(text(".mc-vc-name") && text("[data-t=singleCaption]")).toBe("单机工作台 · RID 9&x");
    expect(text(".mc-hud-right [data-t=altitude]")).toBe("—");
    expect(text(".mc-alert-text")).toBe("RID 9&x: 无实时数据");
    expect(q(".mc-registry-link").getAttribute("href")).toBe("/?q=RID%209%26x");

    page.setMode("c");
    q<HTMLElement>(".mc-target-item:nth-child(2)").click();
    expect(text(".mc-verdict-target")).toBe("研判标的：RID-0001");
    expect(q(".mc-map-head-actions a").getAttribute("href")).toBe("/?q=RID-0001");
    // Targets that disappear keep the selection, marked lost with their last values.
    update(fake, 2, { positions: block(0), ids: [] });
    expect(text(".mc-verdict-target")).toBe("研判标的：RID-0001");
    expect(text("[data-t=verdictText]")).toBe("目标已丢失；可按最后收到的编号跳转本地数据库核验 SN 匹配记录。");
    expect(text(".mc-dossier-panel [data-t=heading]")).toBe("90.1°");
  });
});

describe("layouts", () => {
  test("every toolstrip and header button calls its map operation by name", async () => {
    const fake = fakeEnv();
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    const expected: Record<string, [string, string | null][]> = {
      a: [["地图", "refresh"], ["图层", null], ["定位", "centerSelected"], ["2D/3D", "toggle3d"], ["测量", null],
          ["标签", "labels"], ["航迹", "trails"], ["跟随", "follow"], ["放大", "zoomIn"], ["缩小", "zoomOut"]],
      b: [["视口居中", "centerSelected"], ["正北复位", "resetBearing"], ["标签", "labels"], ["航迹", "trails"], ["跟随", "follow"],
          ["放大", "zoomIn"], ["缩小", "zoomOut"]],
      c: [["底图", "refresh"], ["聚焦选定目标", "centerSelected"], ["2D/3D", "toggle3d"], ["复位正北", "resetBearing"],
          ["标签", "labels"], ["航迹", "trails"], ["跟随", "follow"], ["放大", "zoomIn"], ["缩小", "zoomOut"]],
    };
    for (const mode of ["a", "b", "c"] as const) {
      page.setMode(mode);
      const buttons = all(".mc-toolstrip-btn");
      expect(buttons.map((b) => b.querySelector(".mc-ts-label")!.textContent)).toEqual(expected[mode]!.map(([l]) => l));
      for (const [index, [, op]] of expected[mode]!.entries()) {
        const before = Object.values(map).reduce((n, spy) => n + spy.mock.calls.length, 0);
        buttons[index]!.click();
        const after = Object.values(map).reduce((n, spy) => n + spy.mock.calls.length, 0);
        if (op === null) expect(after).toBe(before);
        else expect(map[op as keyof FakeMap]).toHaveBeenCalled();
      }
      expect(all(".mc-toolstrip-btn.zoom").map((b) => b.textContent)).toEqual(["＋放大", "－缩小"]);
    }
    expect(q(".mc-toolstrip-btn.active .mc-ts-label").textContent).toBe("底图");
    q<HTMLButtonElement>(".mc-map-head-actions button").click();
    // Three locate tools and the header button, and following switched on twice (on, off, on).
    expect(map.centerSelected).toHaveBeenCalledTimes(6);
  });

  test("mode buttons rebuild the layout, recreate the map and keep selection, queries, dock tab and panel form", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    update(fake, 1, { positions: block(30), ids: ids(30) });
    q<HTMLButtonElement>(".mc-tr:nth-child(4) .mc-action-btn").click();
    typeInto(q(".mc-table-search"), "RID-00");
    q<HTMLButtonElement>('[data-tab="receiver"]').click();
    expect(q(".mc-dock-tab.active").textContent).toBe("接收机与解码");
    expect(q<HTMLDetailsElement>(".mc-pane-receiver details.rt-receiver").open).toBe(true);
    const port = q<HTMLInputElement>("[data-rx-field=serialPort]");
    typeInto(port, "COM9");
    fake.worker.emit({ status: "disconnected" });
    const creates = map.create.mock.calls.length;

    q<HTMLButtonElement>('.mc-nav-tab[data-mode="c"]').click();
    expect(q(".mc-workspace").className).toBe("mc-workspace mc-workspace-c");
    expect(q(".mc-nav-tab.active").textContent).toBe("目标研判");
    expect(map.create.mock.calls.length).toBe(creates + 1);
    expect(map.create).toHaveBeenLastCalledWith("rt-map");
    expect(map.connection).toHaveBeenLastCalledWith(false);
    expect(all("#rt-map")).toHaveLength(1);
    expect(text(".mc-target-item.active")).toBe("RID-0003");
    expect(q<HTMLInputElement>("[data-rx-field=serialPort]").value).toBe("COM9");
    expect(q<HTMLDetailsElement>("details.rt-receiver").open).toBe(false);

    q<HTMLButtonElement>('.mc-nav-tab[data-mode="b"]').click();
    expect(q(".mc-dock-tab.active").textContent).toBe("接收机与解码");
    q<HTMLButtonElement>('[data-tab="targets"]').click();
    expect(q<HTMLInputElement>(".mc-table-search").value).toBe("RID-00");
    expect(text(".mc-tr.active .mc-id-code")).toBe("RID-0003");
    expect(map.create.mock.calls.length).toBe(creates + 2);
  });

  test("layout A: texts, fixed blocks and the alert link that switches to layout C", async () => {
    const fake = fakeEnv();
    const page = await open(fake);
    expect(text(".mc-alert-text")).toBe("01号机 (DEMO): 演示条目，不是接收到的数据");
    expect(q(".mc-alert-action").getAttribute("href")).toBe("#c");
    expect(q<HTMLInputElement>(".mc-drawer-left input[type=search]").placeholder).toBe("🔍 按目标编号筛选…");
    expect(texts(".mc-quick-ops button")).toEqual(["🔒 解锁", "🔓 上锁", "▶ 开始任务", "⏸ 暂停"]);
    expect(texts(".mc-flight-ops button")).toEqual(["起飞", "暂停", "返航", "降落"]);
    // The station flies nothing: every flight control is disabled and says why; so are the tools it lacks.
    for (const button of all(".mc-quick-ops button, .mc-flight-ops button")) {
      expect((button as HTMLButtonElement).disabled).toBe(true);
      expect(button.title).toBe("本站仅登记与核验，不控制无人机");
    }
    const idle = all(".mc-ribbon-btn, .mc-toolstrip-btn:not([data-op]):not([data-toggle])");
    expect(idle.map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ["🗂️图层", true],
      ["📏测量", true],
      ["⚙️ 仪表设置", true],
    ]);
    expect(text(".mc-telemetry-ribbon")).toContain("飞行时间—");
    expect(text(".mc-telemetry-ribbon")).toContain("地速—");
    expect(text(".mc-details-card")).toContain("数据年龄：");
    expect(all(".mc-drawer-left details.rt-receiver")).toHaveLength(1);
    expect(text(".rt-receiver-summary")).toContain("📡 接收机设置 · 接口与解码");
    q<HTMLAnchorElement>(".mc-alert-action").dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(page.state.mode).toBe("c");
    expect(all(".mc-layout-c")).toHaveLength(1);
  });

});

describe("events", () => {
  const record = { id: "r", serialNo: "SN-R", uasCode: "", modelName: "", ownerName: "" };
  function registry(fake: FakeEnv, registered: Record<string, unknown>): void {
    fake.station.routes.set("POST /api/records/match", (body) => {
      const ids = (JSON.parse(body!) as { ids: string[] }).ids;
      return { body: { matches: Object.fromEntries(ids.filter((id) => id in registered).map((id) => [id, registered[id]])) } };
    });
  }

  test("an unregistered target raises an event: list, banner, tab counts, title and one tone; acknowledging clears them", async () => {
    const fake = fakeEnv();
    registry(fake, { R: record });
    const page = await open(fake);
    expect(document.title).toBe("实时态势 · Vantor");
    expect(texts(".mc-events-drawer .mc-event-list li")).toEqual(["暂无事件"]);
    update(fake, 1, { positions: block(3), ids: ["R", "U1", "U2"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.tones).toEqual(["played"]);
    expect(document.title).toBe("(2⚠) 实时态势 · Vantor");
    expect(texts(".mc-tab-count")).toEqual(["2", "2", "2"]);
    expect(text(".mc-alert-text")).toMatch(/^⚠ 未登记目标 U2 出现 · \d\d:\d\d:\d\d$/);
    expect(q(".mc-map-alert-banner").classList.contains("has-event")).toBe(true);
    expect(texts(".mc-events-drawer .mc-event-title")).toEqual(["U2", "U1"]);
    expect(texts(".mc-events-drawer .mc-event-badge")).toEqual(["⚠ 未登记 · 出现", "⚠ 未登记 · 出现"]);
    // "确认" takes the shown one; the banner moves to the next.
    q<HTMLButtonElement>('.mc-alert-acks [data-serial="newest"]').click();
    expect(text(".mc-alert-text")).toMatch(/^⚠ 未登记目标 U1 出现/);
    expect(document.title).toBe("(1⚠) 实时态势 · Vantor");
    expect(all(".mc-event-item.acked")).toHaveLength(1);
    // The registered target expires: a "lost" event, without a tone.
    update(fake, 2, { positions: block(2), ids: ["U1", "U2"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(text(".mc-alert-text")).toMatch(/^⚠ 已登记目标 R 丢失/);
    expect(fake.tones).toHaveLength(1);
    // Layout B's events pane and layout C's column show the same list; "全部确认" clears everything.
    page.setMode("b");
    q<HTMLButtonElement>('[data-tab="events"]').click();
    expect(texts(".mc-events-dock .mc-event-title")).toEqual(["R", "U2", "U1"]);
    q<HTMLButtonElement>('.mc-events-dock [data-serial="all"]').click();
    expect(document.title).toBe("实时态势 · Vantor");
    expect(texts(".mc-tab-count")).toEqual(["", "", ""]);
    page.setMode("c");
    expect(all(".mc-events-dossier .mc-event-item.acked")).toHaveLength(3);
    expect(all(".mc-event-ack")).toHaveLength(0);
  });

  test("mute is kept across reloads; a blocked tone asks once for a click", async () => {
    const storage = new Map<string, string>();
    const fake = fakeEnv({ storage });
    registry(fake, {});
    fake.toneResult.current = "blocked";
    await open(fake);
    expect(q(".mc-sound-hint").className).toBe("mc-sound-hint");
    update(fake, 1, { positions: block(1), ids: ["U1"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(q(".mc-sound-hint").className).toBe("mc-sound-hint shown");
    q<HTMLButtonElement>(".mc-sound-hint").click();
    expect(fake.unlocks()).toBe(1);
    expect(q(".mc-sound-hint").className).toBe("mc-sound-hint");
    update(fake, 2, { positions: block(2), ids: ["U1", "U2"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.tones).toHaveLength(2);
    expect(q(".mc-sound-hint").className).toBe("mc-sound-hint");
    q<HTMLButtonElement>(".mc-events-drawer [data-action=mute]").click();
    expect(storage.get("vantor.realtime.muted")).toBe("1");
    expect(text(".mc-events-drawer [data-action=mute]")).toBe("🔕 已静音");
    stop.abort();
    document.body.innerHTML = "";
    stop = new AbortController();
    const reloaded = fakeEnv({ storage });
    registry(reloaded, {});
    await open(reloaded);
    expect(q(".mc-events-drawer [data-action=mute]").getAttribute("aria-pressed")).toBe("true");
    update(reloaded, 1, { positions: block(1), ids: ["U3"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(reloaded.tones).toEqual([]);
    expect(document.title).toBe("(1⚠) 实时态势 · Vantor");
  });
});

describe("map switches", () => {
  test("labels and follow are switched on the map, shown pressed in every layout; a pan of the operator's ends following", async () => {
    const fake = fakeEnv();
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    q<HTMLButtonElement>('[data-toggle="labels"]').click();
    q<HTMLButtonElement>('[data-toggle="follow"]').click();
    expect(map.labels).toHaveBeenLastCalledWith(true);
    expect(map.follow).toHaveBeenLastCalledWith(true);
    expect(map.centerSelected).toHaveBeenCalled();
    page.setMode("b");
    expect(all("[data-toggle][aria-pressed=true]")).toHaveLength(2);
    fake.events.dispatchEvent(new CustomEvent("rid-follow", { detail: false }));
    expect(q('[data-toggle="follow"]').getAttribute("aria-pressed")).toBe("false");
    expect(q('[data-toggle="labels"]').getAttribute("aria-pressed")).toBe("true");
    expect(all(".mc-map-legend li").map((li) => li.textContent)).toEqual(["已登记 / 核验中", "未登记", "选中目标", "静默（超过 5 s 无报文）"]);
  });

  test("labels and trails are kept across reloads and handed to the map it creates; following is not", async () => {
    const storage = new Map<string, string>();
    const fake = fakeEnv({ storage });
    await open(fake);
    q<HTMLButtonElement>('[data-toggle="trails"]').click();
    q<HTMLButtonElement>('[data-toggle="labels"]').click();
    q<HTMLButtonElement>('[data-toggle="follow"]').click();
    expect((fake.map.current as FakeMap).trails).toHaveBeenLastCalledWith(true);
    q<HTMLButtonElement>('[data-toggle="labels"]').click();
    expect([...storage]).toEqual([["vantor.realtime.trails", "1"], ["vantor.realtime.labels", "0"]]);
    stop.abort();
    document.body.innerHTML = "";
    stop = new AbortController();
    const reloaded = fakeEnv({ storage });
    await open(reloaded);
    const map = reloaded.map.current as FakeMap;
    expect(map.trails).toHaveBeenCalledWith(true);
    expect(map.labels).not.toHaveBeenCalled();
    expect(map.follow).not.toHaveBeenCalled();
    expect(all("[data-toggle][aria-pressed=true]").map((b) => b.dataset.toggle)).toEqual(["trails"]);
  });
});

describe("deep link", () => {
  test("?target= opens layout C and selects and centres the target once it is live", async () => {
    const fake = fakeEnv({ hash: "#b", search: "?target=" + encodeURIComponent("RID 7/α") });
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    expect(page.state.mode).toBe("c");
    update(fake, 1, { positions: block(1), ids: ["RID-0000"] });
    expect(map.centerSelected).not.toHaveBeenCalled();
    update(fake, 2, { positions: block(2), ids: ["RID-0000", "RID 7/α"] });
    expect(page.state.selected).toBe("RID 7/α");
    expect(map.select).toHaveBeenLastCalledWith("RID 7/α");
    expect(map.centerSelected).toHaveBeenCalledTimes(1);
    // Only once: the operator's later choices stand.
    page.select("RID-0000");
    update(fake, 3, { positions: block(2) });
    expect(page.state.selected).toBe("RID-0000");
  });
});

describe("table order", () => {
  test("a header click sorts by its column, a second click reverses; the order holds across updates and pages", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const page = await open(fake);
    const n = 25;
    const list = ids(n);
    // Target i reported (i * 7919) % n * 100 ms ago: a shuffled order of ages.
    const ageOf = (i: number) => ((i * 7919) % n) * 100;
    const send = (sequence: number, withIds: boolean) =>
      fake.worker.emit({
        positions: block(n),
        ages: new Float64Array(list.map((_, i) => ageOf(i))),
        serverTimeMs: Date.now(),
        sequence,
        serverAgeMs: 0,
        status: "connected",
        wasmMemoryBytes: 65536,
        ...(withIds ? { ids: list } : {}),
      });
    send(1, true);
    const byAge = [...list].sort((a, b) => ageOf(list.indexOf(a)) - ageOf(list.indexOf(b)));
    q<HTMLButtonElement>('[data-sort="age"]').click();
    expect(q('[data-sort-col="age"]').getAttribute("aria-sort")).toBe("ascending");
    expect(texts(".mc-tr .mc-id-code")).toEqual(byAge.slice(0, 20));
    await vi.advanceTimersByTimeAsync(1000);
    send(2, false);
    send(3, false);
    expect(texts(".mc-tr .mc-id-code")).toEqual(byAge.slice(0, 20));
    q<HTMLButtonElement>('[data-pager="table"][data-step="1"]').click();
    expect(texts(".mc-tr .mc-id-code")).toEqual(byAge.slice(20));
    q<HTMLButtonElement>('[data-sort="age"]').click();
    expect(q('[data-sort-col="age"]').getAttribute("aria-sort")).toBe("descending");
    expect(texts(".mc-tr .mc-id-code")).toEqual([...byAge].reverse().slice(0, 20));
    expect(page.state.table.page).toBe(0);
  });
});

describe("station site", () => {
  test("the site read at start goes to the map and gives the selected target its distance and bearing", async () => {
    const fake = fakeEnv({ hash: "#c" });
    fake.station.routes.set("GET /api/site", { body: { name: "北站", latitude: 30, longitude: 120 } });
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    expect(map.site).toHaveBeenLastCalledWith([120, 30]);
    // 0.01° north of the site: 1112 m at 000°, shown in km.
    update(fake, 1, { positions: new Float64Array([120, 30.01, 50, 0]), ids: ["T1"] });
    page.select("T1");
    expect(text(".mc-dossier-panel [data-t=siteRange]")).toBe("1.11 km · 000°");
    expect(text(".rt-site [data-site-text=tag]")).toBe("北站");
  });

  test("saving through the panel posts the site, redraws the rings and shows the station's refusal", async () => {
    const fake = fakeEnv({ hash: "#c" });
    const posted: unknown[] = [];
    fake.station.routes.set("POST /api/site", (body) => {
      const site = JSON.parse(body!) as { latitude: number | null };
      posted.push(site);
      if (site.latitude !== null && site.latitude > 90) return { status: 400, body: { error: "纬度须在 −90…90" } };
      return { body: { saved: true, site } };
    });
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    expect(map.site).toHaveBeenLastCalledWith(null);
    update(fake, 1, { positions: new Float64Array([121, 31, 50, 0]), ids: ["T1"] });
    page.select("T1");
    expect(text(".mc-dossier-panel [data-t=siteRange]")).toBe("—");
    const field = (name: string) => q<HTMLInputElement>(`.rt-site [data-site-field=${name}]`);
    field("name").value = "西站";
    field("latitude").value = "91";
    field("longitude").value = "121";
    q<HTMLButtonElement>('.rt-site [data-site-action="save"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(text(".rt-site [data-site-text=message]")).toBe("纬度须在 −90…90");
    expect(map.site).toHaveBeenLastCalledWith(null);
    field("latitude").value = "abc";
    q<HTMLButtonElement>('.rt-site [data-site-action="save"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(posted).toHaveLength(1);
    expect(text(".rt-site [data-site-text=message]")).toBe("纬度、经度须为数字，或同时留空");
    field("latitude").value = "31.01";
    q<HTMLButtonElement>('.rt-site [data-site-action="save"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(posted.at(-1)).toEqual({ name: "西站", latitude: 31.01, longitude: 121 });
    expect(map.site).toHaveBeenLastCalledWith([121, 31.01]);
    expect(text(".rt-site [data-site-text=message]")).toBe("站点位置已保存");
    expect(text(".mc-dossier-panel [data-t=siteRange]")).toBe("1.11 km · 180°");
    // A layout change keeps the site in the form and on the map.
    page.setMode("a");
    expect(q<HTMLInputElement>(".rt-site [data-site-field=latitude]").value).toBe("31.01");
    expect(text(".mc-hud-right [data-t=siteRange]")).toBe("1.11 km · 180°");
    q<HTMLButtonElement>('.rt-site [data-site-action="clear"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(map.site).toHaveBeenLastCalledWith(null);
    expect(text(".mc-hud-right [data-t=siteRange]")).toBe("—");
  });
});

describe("registration of live targets", () => {
  const record = (serialNo: string, ownerName: string) => ({
    id: "a".repeat(36),
    serialNo,
    uasCode: "FPV00000001",
    modelName: "五寸",
    ownerName,
  });
  /** The registry knows `registered` (target id → record); every request is answered from it as it is then. */
  function registry(fake: FakeEnv, registered: Record<string, unknown>): { asked: () => string[][] } {
    fake.station.routes.set("POST /api/records/match", (body) => {
      const ids = (JSON.parse(body!) as { ids: string[] }).ids;
      return { body: { matches: Object.fromEntries(ids.filter((id) => id in registered).map((id) => [id, registered[id]])) } };
    });
    return {
      asked: () =>
        fake.station.requests.filter((r) => r.path === "/api/records/match").map((r) => (JSON.parse(r.body!) as { ids: string[] }).ids),
    };
  }

  test("marks, counts, table state, map colour, verdict and registry link follow the registry's answer", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const station = registry(fake, { "RID-0001": record("rid-0001", "张三") });
    const page = await open(fake);
    const map = fake.map.current as FakeMap;
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 — 架");
    update(fake, 1, { positions: block(3), ids: ["RID-0000", "RID-0001", "RID-0002"] });
    // Until the answer is in, the table keeps its fixed pill.
    expect(texts(".mc-tr td:nth-child(3)")).toEqual(["● 在线", "● 在线", "● 在线"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked()).toEqual([["RID-0000", "RID-0001", "RID-0002"]]);
    expect(texts(".mc-tr td:nth-child(3)")).toEqual(["● 在线⚠ 未登记", "● 在线✔ 已登记", "● 在线⚠ 未登记"]);
    expect(q(".mc-tr:nth-child(2) .mc-reg-mark").title).toBe("SN rid-0001 · 登记人 张三");
    expect(q(".mc-tr:nth-child(1) .mc-reg-mark").className).toBe("mc-reg-mark warn");
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 2 架");
    expect(q("[data-t=unregisteredCount]").className).toBe("mc-unreg-count warn");
    expect(map.unregistered).toHaveBeenLastCalledWith(["RID-0000", "RID-0002"]);
    // The selected target's card beside the table carries its mark too.
    expect(q(".mc-tc-head .mc-reg-mark").textContent).toBe("");
    page.select("RID-0000");
    expect(text(".mc-tc-head .mc-reg-mark")).toBe("⚠ 未登记");
    expect(q(".mc-tc-head .mc-reg-mark").className).toBe("mc-reg-mark warn");

    page.setMode("a");
    expect(texts(".mc-vehicle-card .mc-reg-mark")).toEqual(["⚠ 未登记", "✔ 已登记", "⚠ 未登记"]);
    expect(text(".mc-drawer-left [data-t=unregisteredCount]")).toBe("未登记 2 架");
    expect(map.unregistered).toHaveBeenLastCalledWith(["RID-0000", "RID-0002"]);

    page.setMode("c");
    expect(texts(".mc-target-item .mc-reg-mark")).toEqual(["⚠ 未登记", "✔ 已登记", "⚠ 未登记"]);
    page.select("RID-0001");
    expect(text("[data-t=verdictMatch]")).toBe("已登记：rid-0001 · 张三");
    expect(q("[data-t=verdictMatch]").className).toBe("mc-verdict-match ok");
    // The registry opens on the record, searched by its SN as registered.
    expect(q(".mc-map-head-actions a").getAttribute("href")).toBe("/?q=rid-0001");
    page.select("RID-0002");
    expect(text("[data-t=verdictMatch]")).toBe("未登记：本地数据库无此 SN");
    expect(q("[data-t=verdictMatch]").className).toBe("mc-verdict-match warn");
    expect(q(".mc-map-head-actions a").getAttribute("href")).toBe("/?q=RID-0002");
    // A target of no known registration (a demo target) states no verdict.
    page.select("02号机 (DEMO)");
    expect(text("[data-t=verdictMatch]")).toBe("");
  });

  test("new ids asked on id-set changes only; all of them every 10 s and at once on a notice from the registry page", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const registered: Record<string, unknown> = {};
    const station = registry(fake, registered);
    await open(fake);
    update(fake, 1, { positions: block(1), ids: ["RID-0000"] });
    await vi.advanceTimersByTimeAsync(0);
    for (let s = 2; s < 6; s++) update(fake, s, { positions: block(1) });
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked()).toHaveLength(1);
    expect(texts(".mc-tr .mc-reg-mark")).toEqual(["⚠ 未登记"]);
    // A target comes: only it is asked about; one goes: nothing to ask, the count follows at once.
    update(fake, 6, { positions: block(2), ids: ["RID-0000", "RID-0001"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked()).toEqual([["RID-0000"], ["RID-0001"]]);
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 2 架");
    update(fake, 7, { positions: block(1), ids: ["RID-0000"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked()).toHaveLength(2);
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 1 架");

    // Registered in another tab: the notice brings the mark without waiting for the periodic check.
    registered["RID-0000"] = record("RID-0000", "");
    fake.notifyRegistryChange();
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked().at(-1)).toEqual(["RID-0000"]);
    expect(texts(".mc-tr .mc-reg-mark")).toEqual(["✔ 已登记"]);
    expect(q(".mc-tr .mc-reg-mark").title).toBe("SN RID-0000 · 登记人 —");

    // The periodic check asks about every live target again.
    const before = station.asked().length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(station.asked().length).toBe(before + 1);
    expect(station.asked().at(-1)).toEqual(["RID-0000"]);

    // No live targets: nothing to ask, and nothing counts as unregistered.
    update(fake, 9, { positions: block(0), ids: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(station.asked().every((ids) => ids.length > 0)).toBe(true);
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 0 架");
  });

  test("requests never overlap: changes while one is on its way make exactly one more, for all ids after a notice", async () => {
    const fake = fakeEnv({ hash: "#b" });
    let release: () => void = () => {};
    const asked: string[][] = [];
    fake.station.routes.set("POST /api/records/match", async (body) => {
      asked.push((JSON.parse(body!) as { ids: string[] }).ids);
      await new Promise<void>((resolve) => (release = resolve));
      return { body: { matches: {} } };
    });
    await open(fake);
    update(fake, 1, { positions: block(1), ids: ["A"] });
    await vi.advanceTimersByTimeAsync(0);
    update(fake, 2, { positions: block(2), ids: ["A", "B"] });
    fake.notifyRegistryChange();
    update(fake, 3, { positions: block(3), ids: ["A", "B", "C"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual([["A"]]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual([["A"], ["A", "B", "C"]]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toHaveLength(2);
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 3 架");

    // Without a notice meanwhile, the one more asks only about the ids that came.
    update(fake, 4, { positions: block(4), ids: ["A", "B", "C", "D"] });
    await vi.advanceTimersByTimeAsync(0);
    update(fake, 5, { positions: block(5), ids: ["A", "B", "C", "D", "E"] });
    release();
    await vi.advanceTimersByTimeAsync(0);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked.slice(2)).toEqual([["D"], ["E"]]);
    expect(text("[data-t=unregisteredCount]")).toBe("未登记 5 架");
  });

  test("a failed request keeps what was known; an answer of another shape changes nothing", async () => {
    const fake = fakeEnv({ hash: "#b" });
    registry(fake, {});
    await open(fake);
    update(fake, 1, { positions: block(1), ids: ["RID-0000"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(texts(".mc-tr .mc-reg-mark")).toEqual(["⚠ 未登记"]);
    for (const reply of [{ status: 500, body: { error: "服务器内部错误" } }, { body: { records: [] } }, { body: "not json" }]) {
      fake.station.routes.set("POST /api/records/match", reply);
      fake.notifyRegistryChange();
      await vi.advanceTimersByTimeAsync(0);
      expect(texts(".mc-tr .mc-reg-mark")).toEqual(["⚠ 未登记"]);
      expect(text("[data-t=unregisteredCount]")).toBe("未登记 1 架");
    }
  });

  test("只看未登记 keeps the unregistered targets in the directory and the table, from their first page", async () => {
    const fake = fakeEnv({ hash: "#b" });
    const live = ids(150);
    // Every third target is registered.
    registry(fake, Object.fromEntries(live.filter((_, i) => i % 3 === 0).map((id) => [id, record(id, "")])));
    const page = await open(fake);
    update(fake, 1, { positions: block(150), ids: live });
    await vi.advanceTimersByTimeAsync(0);
    q("[data-pager=table][data-step='1']").click();
    expect(text("[data-page-text=table]")).toBe("2 / 8");
    const toggle = q<HTMLButtonElement>("[data-filter=table]");
    expect(toggle.textContent).toBe("只看未登记");
    toggle.click();
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(text("[data-page-text=table]")).toBe("1 / 5");
    expect(texts(".mc-tr .mc-id-code").slice(0, 3)).toEqual(["RID-0001", "RID-0002", "RID-0004"]);
    expect(new Set(texts(".mc-tr .mc-reg-mark"))).toEqual(new Set(["⚠ 未登记"]));
    // The filter and the search combine.
    typeInto(q<HTMLInputElement>("[data-query=table]"), "RID-000");
    expect(texts(".mc-tr .mc-id-code")).toEqual(["RID-0001", "RID-0002", "RID-0004", "RID-0005", "RID-0007", "RID-0008"]);

    page.setMode("c");
    const directoryToggle = q<HTMLButtonElement>("[data-filter=directory]");
    expect(directoryToggle.getAttribute("aria-pressed")).toBe("false");
    directoryToggle.click();
    expect(all(".mc-target-item")).toHaveLength(100);
    expect(text("[data-page-text=directory]")).toBe("1 / 1");
    directoryToggle.click();
    expect(text("[data-page-text=directory]")).toBe("1 / 2");
    // The table's choice was kept across the mode change.
    page.setMode("b");
    expect(q("[data-filter=table]").getAttribute("aria-pressed")).toBe("true");
  });
});
