import { describe, expect, test } from "vitest";

import {
  applyUpdate,
  connectionText,
  DEMO_TARGETS,
  DIRECTORY_PAGE_SIZE,
  initialState,
  listView,
  mapStatus,
  parseMode,
  registryHref,
  selectedStanding,
  selectionFromResult,
  selectTarget,
  silentText,
  sortValue,
  type SortKey,
  steppedPage,
  TABLE_PAGE_SIZE,
  targetAgeMs,
  nextSort,
  rowTexts,
  sortedIds,
  verdictsFromReply,
  viewTexts,
} from "./realtime_model";

const ids = (n: number) => Array.from({ length: n }, (_, i) => `RID-${String(i).padStart(4, "0")}`);

describe("address fragment", () => {
  test.each([
    ["#B", "b"],
    ["##c", "c"],
    ["#a", "a"],
    ["#C", "c"],
    ["#bb", "a"],
    ["#d", "a"],
    ["", "a"],
    ["#", "a"],
    ["# b", "a"],
  ])("%j opens layout %s", (hash, mode) => {
    expect(parseMode(hash)).toBe(mode);
  });
});

describe("filtering and paging", () => {
  test.each([
    // name, live ids, query, requested page, size, page text, shown, first shown, previous, next
    ["250 targets, directory", ids(250), "", 0, DIRECTORY_PAGE_SIZE, "1 / 3", 100, "RID-0000", false, true],
    ["250 targets, directory last page", ids(250), "", 2, DIRECTORY_PAGE_SIZE, "3 / 3", 50, "RID-0200", true, false],
    ["250 targets, table", ids(250), "", 0, TABLE_PAGE_SIZE, "1 / 13", 20, "RID-0000", false, true],
    ["250 targets, table last page", ids(250), "", 12, TABLE_PAGE_SIZE, "13 / 13", 10, "RID-0240", true, false],
    ["exactly 100 targets", ids(100), "", 0, DIRECTORY_PAGE_SIZE, "1 / 1", 100, "RID-0000", false, false],
    ["101 targets", ids(101), "", 0, DIRECTORY_PAGE_SIZE, "1 / 2", 100, "RID-0000", false, true],
    ["no match", ids(250), "XYZ", 0, DIRECTORY_PAGE_SIZE, "1 / 1", 0, undefined, false, false],
    ["substring match", ids(250), "-01", 0, TABLE_PAGE_SIZE, "1 / 5", 20, "RID-0100", false, true],
    ["ASCII case ignored", ids(250), "rid-00", 0, TABLE_PAGE_SIZE, "1 / 5", 20, "RID-0000", false, true],
    ["no live targets: demo entries", [], "", 0, TABLE_PAGE_SIZE, "1 / 1", 3, DEMO_TARGETS[0], false, false],
    ["demo entries filtered", [], "02号机", 0, TABLE_PAGE_SIZE, "1 / 1", 1, DEMO_TARGETS[1], false, false],
    ["page beyond the last is the last", ids(30), "", 7, TABLE_PAGE_SIZE, "2 / 2", 10, "RID-0020", true, false],
  ] as const)("%s", (_, live, query, page, size, text, shown, first, previous, next) => {
    const view = listView(live, { query, page }, size);
    expect(view.pageText).toBe(text);
    expect(view.entries.length).toBe(shown);
    expect(view.entries[0]).toBe(first);
    expect([view.hasPrevious, view.hasNext]).toEqual([previous, next]);
  });

  test("pager steps from the shown page and never leaves the list", () => {
    const last = listView(ids(30), { query: "", page: 7 }, TABLE_PAGE_SIZE);
    expect(steppedPage(last, 1)).toBe(1);
    expect(steppedPage(last, -1)).toBe(0);
    const first = listView(ids(30), { query: "", page: 0 }, TABLE_PAGE_SIZE);
    expect(steppedPage(first, -1)).toBe(0);
    expect(steppedPage(first, 1)).toBe(1);
  });
});

describe("selection", () => {
  test("a target the map knows shows its own values", () => {
    const s = selectionFromResult("RID-7", [121.5, -30.123456789, 88.04, 271.66]);
    expect(s.values).toEqual({ longitude: 121.5, latitude: -30.123456789, altitude: 88.04, heading: 271.66 });
    expect(s.text).toBe("经度 121.500000 · 纬度 -30.123457\n相对高度 88.0 m · 航向 271.7°");
  });

  test.each([
    ["an empty answer (unknown id)", []],
    ["fewer than four values", [1, 2, 3]],
    ["no array at all", undefined],
  ])("%s gives the demo values", (_, result) => {
    const s = selectionFromResult("02号机 (DEMO)", result);
    expect(s.values).toEqual({ longitude: 120.1538, latitude: 30.2874, altitude: 45.2, heading: 7.0 });
    expect(s.text).toBe("02号机 (DEMO) · 演示条目 · 非接收数据\n经度 120.153820 · 纬度 30.287410\n相对高度 45.2 m · 航向 007.0°");
  });

  test("a value that is not a number takes the demo constant of its place", () => {
    const s = selectionFromResult("X", [null, 31, "high", 90]);
    expect(s.values).toEqual({ longitude: 120.1538, latitude: 31, altitude: 45.2, heading: 90 });
    expect(s.text).toBe("经度 120.153800 · 纬度 31.000000\n相对高度 45.2 m · 航向 90.0°");
  });

  test("registry links carry the id encoded", () => {
    expect(registryHref("RID 1&x=#2")).toBe("/?q=RID%201%26x%3D%232");
    expect(registryHref("01号机 (DEMO)")).toBe("/?q=01%E5%8F%B7%E6%9C%BA%20(DEMO)");
    expect(registryHref("bad\uD800")).toBe("/?q=bad%EF%BF%BD");
  });
});

describe("status texts", () => {
  test.each([
    ["connected", "已连接 · 实时数据通道"],
    ["disconnected", "连接断开 · 正在等待重连"],
    ["connecting", "连接中"],
    ["connection-error", "连接异常，请检查服务"],
    ["invalid-frame", "连接异常，请检查服务"],
    ["snapshot required", "连接异常，请检查服务"],
    [undefined, "连接异常，请检查服务"],
    [7, "连接异常，请检查服务"],
  ])("worker status %j", (status, text) => {
    expect(connectionText(status)).toBe(text);
  });

  test.each([
    ["no key, offline", { keyConfigured: false, mode: "offline", missingTiles: 3 }, "离线卫星与战术网格（未配置天地图密钥） · 缺失瓦片累计 3"],
    ["no key, online mode", { keyConfigured: false, mode: "online", missingTiles: 0 }, "离线卫星与战术网格（未配置天地图密钥） · 缺失瓦片累计 0"],
    ["key, offline", { keyConfigured: true, mode: "offline", missingTiles: 12 }, "在线卫星暂不可用，已自动切到离线资源 · 缺失瓦片累计 12"],
    ["key, online", { keyConfigured: true, mode: "online", missingTiles: 0 }, "天地图卫星在线优先 / 本地缓存 · 缺失瓦片累计 0"],
    ["key unknown, mode missing", { missingTiles: 1 }, "在线卫星暂不可用，已自动切到离线资源 · 缺失瓦片累计 1"],
    ["missing counter", { keyConfigured: true, mode: "online" }, "天地图卫星在线优先 / 本地缓存 · 缺失瓦片累计 null"],
  ])("map status: %s", (_, reply, text) => {
    expect(mapStatus(reply, null).text).toBe(text);
  });

  test("the map refreshes only when the source changed since the previous reply", () => {
    const online = { keyConfigured: true, mode: "online" };
    const offline = { keyConfigured: true, mode: "offline" };
    expect(mapStatus(online, null)).toMatchObject({ mode: "online", refresh: false });
    expect(mapStatus(online, "online").refresh).toBe(false);
    expect(mapStatus(offline, "online").refresh).toBe(true);
    expect(mapStatus({ mode: 5 }, "online")).toMatchObject({ mode: "offline", refresh: true });
  });
});

describe("derived texts", () => {
  test("at start: demo selection said to be one, zero counts, unknown delay", () => {
    const texts = viewTexts(initialState("a"), 0);
    expect(texts).toMatchObject({
      capsuleControl: "当前选中: 01号机 (DEMO)",
      fleetCaption: "机队概览 · 0架在线",
      singleCaption: "单机工作台 · 01号机 (DEMO)",
      countTag: "0 目标",
      dockTargetsTab: "无人机态势列表 (0)",
      infoBar: "当前在线目标 0 架，数据延迟 — ms",
      compassTransform: "rotate(7, 50, 50)",
      arrowTransform: "rotate(7, 40, 40)",
      verdictTarget: "研判标的：01号机 (DEMO)",
      verdictText: "演示条目不是接收到的数据，无可核验的广播帧。",
      alertMessage: "01号机 (DEMO): 演示条目，不是接收到的数据",
      groundSpeed: "—",
      flightTime: "—",
      ageTag: "—",
      linkCard: "数据延迟：— ms\n输入模式：接收状态加载中\n服务状态：连接中",
      capsuleConnectionClass: "mc-capsule-item mc-capsule-connection warn",
    });
  });

  test("an empty selection reads — and asks for a choice", () => {
    const state = { ...initialState("c"), selected: "", targetIds: ["A", "B"] };
    const texts = viewTexts(state, 0);
    expect(texts.capsuleControl).toBe("当前选中: —");
    expect(texts.verdictText).toBe("请从左侧选择目标进行比对");
    expect(texts.infoBar).toBe("当前在线目标 2 架，数据延迟 — ms");
  });
});

describe("live values", () => {
  // Two targets; `t` is the station time of the update, `ages` each target's age then.
  const update = (t: number, a: [number, number, number, number], ages: [number, number], ids?: string[]) => ({
    positions: new Float64Array([...a, 121, 31, 10, 20]),
    ages: new Float64Array(ages),
    serverTimeMs: t,
    ids,
  });

  test("the selected target follows every update; speed from two reports; the stream delay and its own age", () => {
    const state = { ...initialState("a"), connectionText: "已连接 · 实时数据通道" };
    applyUpdate(state, update(10_000, [120, 30, 50, 90], [0, 0], ["A", "B"]), 10_000);
    expect(state.selected).toBe(""); // the demo selection is cleared by live ids
    selectTarget(state, "A", []);
    expect(viewTexts(state, 10_000)).toMatchObject({ heading: "90.0°", altitude: "50.0 m", groundSpeed: "—" });

    applyUpdate(state, update(11_000, [120.001, 30, 60, 261], [0, 3000]), 11_050);
    const texts = viewTexts(state, 11_200);
    expect(texts).toMatchObject({
      heading: "261.0°",
      altitude: "60.0 m",
      longitude: "120.001000",
      compassTransform: "rotate(261, 50, 50)",
      ageTag: "200 ms", // its own age, not the oldest target's 3 s
      infoBar: "当前在线目标 2 架，数据延迟 200 ms",
      alertMessage: "A: 目标信号正常 · 数据年龄 200 ms",
      flightTime: "00:00:01",
    });
    expect(parseFloat(texts.groundSpeed!)).toBeCloseTo(96.3, 0); // 0.001° of longitude at 30° N in 1 s
    const [altitude, heading, speed, age, range] = rowTexts(state, "A", 11_200);
    expect([altitude, heading, age, range]).toEqual(["60.0 m", "261.0°", "200 ms", "—"]);
    expect(parseFloat(speed!)).toBeCloseTo(96.3, 0);
  });

  test("silent after 5 s, lost when it leaves the table, and live again when it returns", () => {
    const state = initialState("a");
    applyUpdate(state, update(10_000, [120, 30, 50, 90], [0, 0], ["A", "B"]), 10_000);
    selectTarget(state, "A", []);
    applyUpdate(state, update(15_000, [120, 30, 50, 90], [5000, 0]), 15_000);
    expect(selectedStanding(state, 15_000)).toBe("live");
    expect(silentText(targetAgeMs(state, "A", 15_000))).toBe("");
    expect(silentText(targetAgeMs(state, "A", 15_001))).toBe("静默 5 s");
    expect(viewTexts(state, 16_000)).toMatchObject({ selectedState: "● 静默 6 s", ageClass: "mc-age-tag stale" });

    const onlyB = { positions: new Float64Array([121, 31, 10, 20]), ages: new Float64Array([0]), ids: ["B"] };
    applyUpdate(state, { ...onlyB, serverTimeMs: 40_000 }, 40_000);
    expect(state.selected).toBe("A");
    const lost = viewTexts(state, 40_000);
    expect(lost.alertMessage).toMatch(/^A: 目标丢失 · 最后位置 120\.000000, 30\.000000 · \d\d:\d\d:\d\d$/);
    expect(lost.selectionText).toContain("最后值：经度 120.000000");
    expect(lost).toMatchObject({ selectedState: "● 目标丢失", heading: "90.0°", ageTag: "30 s", groundSpeed: "—", flightTime: "00:00:00" });
    expect(rowTexts(state, "A", 40_000)).toEqual(["—", "—", "—", "—", "—"]);

    applyUpdate(state, update(41_000, [120.5, 30, 50, 45], [0, 0], ["A", "B"]), 41_000);
    expect(viewTexts(state, 41_000)).toMatchObject({ selectedState: "● 实时报文", heading: "45.0°" });
  });
});

describe("table order and search", () => {
  const match = { id: "r", serialNo: "S", uasCode: "", modelName: "", ownerName: "" };
  function scene() {
    const state = initialState("b");
    // id, lon, lat, altitude, heading, age
    const rows: [string, number, number, number, number, number][] = [
      ["b-2", 120.02, 30, 80, 10, 300],
      ["A-1", 120.01, 30, 20, 350, 100],
      ["c-3", 120.0, 30.05, 50, 90, 2000],
      ["a-0", 120.03, 30, NaN, NaN, 100],
    ];
    applyUpdate(
      state,
      {
        positions: new Float64Array(rows.flatMap((r) => [r[1], r[2], r[3], r[4]])),
        ages: new Float64Array(rows.map((r) => r[5])),
        serverTimeMs: 10_000,
        ids: rows.map((r) => r[0]),
      },
      10_000,
    );
    state.verdicts = new Map([["b-2", null], ["A-1", match]]);
    state.site = [120, 30];
    return state;
  }

  test("every column sorts both ways; values the page lacks stay last; ties go by id", () => {
    const state = scene();
    const cases: [SortKey, string[]][] = [
      ["id", ["A-1", "a-0", "b-2", "c-3"]],
      ["registration", ["b-2", "A-1", "a-0", "c-3"]],
      ["altitude", ["A-1", "c-3", "b-2", "a-0"]],
      ["heading", ["b-2", "c-3", "A-1", "a-0"]],
      ["age", ["A-1", "a-0", "b-2", "c-3"]],
      ["distance", ["A-1", "b-2", "a-0", "c-3"]],
      ["speed", ["A-1", "a-0", "b-2", "c-3"]],
    ];
    for (const [key, ascending] of cases) {
      expect(sortedIds(state, state.targetIds, { key, descending: false }, 10_000), key).toEqual(ascending);
      const descending = sortedIds(state, state.targetIds, { key, descending: true }, 10_000);
      const known = ascending.filter((id) => sortValue(state, id, key, 10_000) !== null);
      const unknown = ascending.filter((id) => sortValue(state, id, key, 10_000) === null);
      expect(descending.slice(known.length), key).toEqual(unknown);
      expect(descending.slice(0, known.length).map((id) => sortValue(state, id, key, 10_000)), key).toEqual(
        known.map((id) => sortValue(state, id, key, 10_000)).reverse(),
      );
    }
    expect(nextSort(null, "age")).toEqual({ key: "age", descending: false });
    expect(nextSort({ key: "age", descending: false }, "age")).toEqual({ key: "age", descending: true });
    expect(nextSort({ key: "age", descending: true }, "id")).toEqual({ key: "id", descending: false });
  });

  test("search matches ids ignoring ASCII case only", () => {
    const ids = ["RID-Ab", "rid-ab", "RİD-AB", "other"];
    expect(listView(ids, { query: "rid-AB", page: 0 }, 20).entries).toEqual(["RID-Ab", "rid-ab"]);
    expect(listView(ids, { query: "İ", page: 0 }, 20).entries).toEqual(["RİD-AB"]);
    expect(listView(ids, { query: "ı", page: 0 }, 20).entries).toEqual([]);
  });
});

describe("match replies", () => {
  test("asked ids are their record or null; member names of plain objects are ids like any other", () => {
    const asked = ["RID-1", "constructor", "__proto__", "toString", "RID-2"];
    const reply = JSON.parse(
      '{"matches":{"RID-1":{"id":"x","serialNo":"rid-1","uasCode":"FPV00000001","modelName":"","ownerName":"张三"},' +
        '"__proto__":{"serialNo":"__proto__"},"RID-2":"not a record"}}',
    );
    const verdicts = verdictsFromReply(asked, reply)!;
    expect(verdicts.get("RID-1")).toEqual({ id: "x", serialNo: "rid-1", uasCode: "FPV00000001", modelName: "", ownerName: "张三" });
    expect(verdicts.get("constructor")).toBeNull();
    expect(verdicts.get("toString")).toBeNull();
    expect(verdicts.get("__proto__")?.serialNo).toBe("__proto__");
    expect(verdicts.get("RID-2")).toBeNull();
    expect([...verdicts.keys()]).toEqual(asked);
  });

  test.each([[null], [[]], [{}], [{ matches: [] }], [{ matches: null }]])("%j is not a match reply", (reply) => {
    expect(verdictsFromReply(["RID-1"], reply)).toBeNull();
  });
});
