import { afterEach, describe, expect, test, vi } from "vitest";

import {
  decodeRidDetails,
  loadRidDetails,
  operatorLink,
  operatorPosition,
  RID_DETAILS_REFRESH_MS,
  RidDetailsPanel,
  renderRidDetails,
  ridDetailRows,
  type RidDetails,
} from "./rid_details";

const FULL = {
  idType: "serial-number",
  uaType: "helicopter-or-multirotor",
  serialValid: true,
  speedMps: 10,
  verticalSpeedMps: -1.5,
  heightM: 42,
  status: "airborne",
  operatorId: "CHN-OP-1",
  operatorLatitude: 39.8,
  operatorLongitude: 116.3,
  selfId: "Survey",
  classification: { category: "open", class: "C1" },
  rssi: -60,
  source: "02:00:00:00:00:01",
  lastMessageMs: 1_000_000,
};
const BARE = {
  ...FULL,
  idType: "caa-registration",
  serialValid: false,
  speedMps: null,
  verticalSpeedMps: null,
  heightM: null,
  status: null,
  operatorId: null,
  operatorLatitude: null,
  operatorLongitude: null,
  selfId: null,
  classification: null,
  rssi: null,
};

const json = (status: number, body: unknown) =>
  Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } }));

describe("reply decoding", () => {
  test("full and bare replies decode", () => {
    expect(decodeRidDetails(FULL)).toEqual(FULL);
    expect(decodeRidDetails(BARE)).toEqual(BARE);
  });
  test.each([
    ["not an object", []],
    ["speed as text", { ...FULL, speedMps: "10" }],
    ["missing source", { ...FULL, source: undefined }],
    ["classification without category", { ...FULL, classification: { class: "C1" } }],
    ["time not a number", { ...FULL, lastMessageMs: null }],
  ])("refuses %s", (_name, value) => {
    expect(decodeRidDetails(value)).toBeNull();
  });
});

describe("rows", () => {
  test("known values with units, unknown ones as —, the age of the last message", () => {
    const rows = Object.fromEntries(ridDetailRows(FULL as RidDetails, 1_012_400));
    expect(rows["ID 类型"]).toBe("产品序列号");
    expect(rows["序列号格式"]).toBe("符合 CTA-2063-A");
    expect(rows["水平速度"]).toBe("10.00 m/s");
    expect(rows["操作员位置"]).toBe("39.800000, 116.300000");
    expect(rows["分类"]).toBe("欧盟 开放类 C1");
    expect(rows["最后报文"]).toBe("12 秒前");
    const bare = Object.fromEntries(ridDetailRows(BARE as RidDetails, 1_000_100));
    for (const label of ["序列号格式", "运行状态", "水平速度", "高度", "操作员 ID", "操作员位置", "分类", "信号强度"])
      expect(bare[label]).toBe("—");
    expect(bare["最后报文"]).toBe("刚刚");
  });
});

describe("compact card", () => {
  test("layouts A and B show the glance rows only, unknown ones as —", () => {
    const card = document.createElement("div");
    renderRidDetails(card, { kind: "details", details: BARE as RidDetails }, 1_003_000, true);
    const rows = [...card.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);
    expect(rows).toEqual([
      ["ID 类型", "民航注册号"],
      ["运行状态", "—"],
      ["水平速度", "—"],
      ["高度", "—"],
      ["操作员 ID", "—"],
      ["操作员位置", "—"],
      ["最后报文", "3 秒前"],
    ]);
    renderRidDetails(card, { kind: "none" }, 0, true);
    expect(card.textContent).toBe("Remote-ID 广播信息该目标没有 Remote-ID 广播信息");
  });
});

describe("operator mark", () => {
  test("joins the aircraft to the operator, or nothing without both positions", () => {
    expect(operatorLink(operatorPosition(FULL as RidDetails), [116.4, 39.9, 120, 90])).toEqual({
      operator: [116.3, 39.8],
      line: [
        [116.4, 39.9],
        [116.3, 39.8],
      ],
    });
    expect(operatorPosition(BARE as RidDetails)).toBeNull();
    expect(operatorLink(null, [116.4, 39.9])).toBeNull();
    expect(operatorLink([116.3, 39.8], [])).toBeNull();
    expect(operatorLink([116.3, NaN], [116.4, 39.9])).toBeNull();
  });
});

describe("loading and the panel", () => {
  afterEach(() => vi.useRealTimers());

  test("404 is 'none', other failures are errors, the id is encoded", async () => {
    const seen: string[] = [];
    const fetchFn = (path: string) => {
      seen.push(path);
      return path.endsWith("SN-1") ? json(200, FULL) : path.endsWith("SN-2") ? json(404, { error: "x" }) : json(500, {});
    };
    expect(await loadRidDetails(fetchFn, "SN-1")).toEqual({ kind: "details", details: FULL });
    expect(await loadRidDetails(fetchFn, "SN-2")).toEqual({ kind: "none" });
    expect(await loadRidDetails(fetchFn, "a b")).toEqual({ kind: "error" });
    expect(await loadRidDetails(() => Promise.reject(new Error("down")), "SN-1")).toEqual({ kind: "error" });
    expect(seen[2]).toBe("/api/realtime/targets/a%20b");
  });

  test("follows the selection, refreshes, and drops a late reply for an earlier target", async () => {
    vi.useFakeTimers();
    let release: (() => void) | null = null;
    const calls: string[] = [];
    const fetchFn = (path: string) => {
      calls.push(path);
      if (path.endsWith("SLOW")) return new Promise<Response>((r) => (release = () => void json(200, FULL).then(r)));
      return json(404, {});
    };
    const panel = new RidDetailsPanel(fetchFn, () => 1_000_000);
    const container = document.createElement("section");
    panel.mount(container);
    expect(container.textContent).toContain("未选择目标");
    panel.select("SLOW");
    expect(container.textContent).toContain("正在读取");
    panel.select("OTHER");
    await vi.advanceTimersByTimeAsync(0);
    expect(container.textContent).toContain("该目标没有 Remote-ID 广播信息");
    release!();
    await vi.advanceTimersByTimeAsync(0);
    expect(container.textContent).toContain("该目标没有 Remote-ID 广播信息");
    expect(panel.details).toBeNull();
    await vi.advanceTimersByTimeAsync(RID_DETAILS_REFRESH_MS);
    expect(calls.filter((c) => c.endsWith("OTHER"))).toHaveLength(2);
    panel.stop();
    await vi.advanceTimersByTimeAsync(RID_DETAILS_REFRESH_MS * 2);
    expect(calls.filter((c) => c.endsWith("OTHER"))).toHaveLength(2);
  });
});
