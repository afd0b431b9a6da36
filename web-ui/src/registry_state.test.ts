import { afterEach, describe, expect, test } from "vitest";

import { attachmentName, RegistryApi, type Fetch } from "./api";
import { decodeArchiveState, decodeListPage, decodeRecord, decodeSaveReply, localTimeText } from "./record";
import { RegistryState } from "./registry_state";

/** A fetch whose replies the test hands out one by one, in the order the requests were made. */
function scriptedFetch() {
  const pending: { path: string; answer: (body: unknown, status?: number) => void }[] = [];
  const fetch: Fetch = (path) =>
    new Promise((resolve) => {
      pending.push({ path, answer: (body, status = 200) => resolve(new Response(JSON.stringify(body), { status })) });
    });
  return { fetch, pending };
}

const page = (serials: string[], extra: object = {}) => ({
  page: 1,
  pageSize: 20,
  total: serials.length,
  totalPages: 1,
  records: serials.map((serialNo, i) => ({ id: `id-${serialNo}-${i}`, serialNo })),
  ...extra,
});

describe("list loads", () => {
  test("a load makes its page current; one overtaken by a newer load changes nothing, even when it fails", async () => {
    const { fetch, pending } = scriptedFetch();
    const state = new RegistryState(new RegistryApi(fetch));
    const older = state.loadList("a", 1);
    const newer = state.loadList("ab", 2);
    expect(pending.map((p) => p.path)).toEqual([
      "/api/records?q=a&page=1&pageSize=20",
      "/api/records?q=ab&page=2&pageSize=20",
    ]);
    pending[1]!.answer(page(["NEW-000001"], { page: 2, totalPages: 3, total: 41 }));
    expect((await newer)?.total).toBe(41);
    expect([state.page, state.totalPages, state.records.map((r) => r.serialNo)]).toEqual([2, 3, ["NEW-000001"]]);

    pending[0]!.answer({ error: "磁盘已满" }, 500);
    await expect(older).resolves.toBeNull();
    expect(state.records.map((r) => r.serialNo)).toEqual(["NEW-000001"]);
  });

  test("the newest load's failure is passed on and keeps the page as it was", async () => {
    const { fetch, pending } = scriptedFetch();
    const state = new RegistryState(new RegistryApi(fetch));
    const load = state.loadList("", 4);
    pending[0]!.answer({ error: "磁盘已满" }, 500);
    await expect(load).rejects.toThrow("磁盘已满");
    expect([state.page, state.records]).toEqual([1, []]);
  });
});

describe("selection and delete", () => {
  test("select-all takes the page; a deleted record leaves the selection and the result panel", async () => {
    const { fetch, pending } = scriptedFetch();
    const state = new RegistryState(new RegistryApi(fetch));
    const load = state.loadList("", 1);
    pending[0]!.answer(page(["A-000001", "B-000002", "C-000003"]));
    await load;
    const [a, b] = state.records;
    state.selectPage(true);
    expect(state.selection.size).toBe(3);
    state.select(a!.id, false);
    expect([...state.selection]).toEqual([b!.id, state.records[2]!.id]);
    state.current = b!;
    expect(state.forget(a!.id)).toBe(false);
    expect(state.forget(b!.id)).toBe(true);
    expect([state.current, state.selection.size]).toEqual([null, 1]);
    state.selectPage(false);
    expect(state.selection.size).toBe(0);
  });
});

describe("selection model", () => {
  async function loaded(state: RegistryState, pending: ReturnType<typeof scriptedFetch>["pending"], query: string, reply: object) {
    const load = state.loadList(query, 1);
    pending.at(-1)!.answer(reply);
    await load;
  }

  test("ids from several pages add up; select-all adds and removes only its page's ids", async () => {
    const { fetch, pending } = scriptedFetch();
    const state = new RegistryState(new RegistryApi(fetch));
    await loaded(state, pending, "", page(["A-000001", "B-000002"], { total: 4, totalPages: 2 }));
    state.select(state.records[0]!.id, true);
    await loaded(state, pending, "", page(["C-000003", "D-000004"], { page: 2, total: 4, totalPages: 2 }));
    state.selectPage(true);
    expect(state.selectedCount).toBe(3);
    state.selectPage(false);
    expect(state.exportSelection()).toEqual({ ids: ["id-A-000001-0"] });
  });

  test("all matches: sized by the newest reply for its search, boxes ignored, exported by the search", async () => {
    const { fetch, pending } = scriptedFetch();
    const state = new RegistryState(new RegistryApi(fetch));
    await loaded(state, pending, "sn", page(["A-000001"], { total: 26, totalPages: 2 }));
    state.select("id-A-000001-0", true);
    state.selectMatches();
    expect([state.selectedCount, state.selection.size, state.isSelected("anything")]).toEqual([26, 0, true]);
    state.select("id-A-000001-0", false);
    expect(state.exportSelection()).toEqual({ query: "sn" });
    await loaded(state, pending, "sn", page(["A-000001"], { page: 2, total: 25, totalPages: 2 }));
    expect(state.selectedCount).toBe(25);
    expect(state.clearSelection()).toEqual({ query: "sn", total: 25 });
    expect([state.selectedCount, state.matches, state.exportSelection()]).toEqual([0, null, { ids: [] }]);
  });
});

describe("local time", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  test.each([
    ["Asia/Shanghai", "2026-12-14T10:54:16.123Z", "2026-12-14 18:54:16"],
    ["Asia/Shanghai", "2026-12-14T16:00:00.000Z", "2026-12-15 00:00:00"],
    ["UTC", "2026-12-14T10:54:16.999Z", "2026-12-14 10:54:16"],
    ["Europe/Berlin", "2026-01-15T12:00:00.000Z", "2026-01-15 13:00:00"],
    ["Europe/Berlin", "2026-07-15T12:00:00.000Z", "2026-07-15 14:00:00"],
    ["Europe/Berlin", "2026-03-29T01:00:00.000Z", "2026-03-29 03:00:00"],
    ["America/Los_Angeles", "2026-01-01T03:00:00Z", "2025-12-31 19:00:00"],
    ["Asia/Shanghai", "", "—"],
    ["Asia/Shanghai", "not a time", "not a time"],
  ])("%s: %s reads %s", (tz, stored, shown) => {
    process.env.TZ = tz;
    expect(localTimeText(stored)).toBe(shown);
  });
});

describe("download names", () => {
  const bytes = (text: string) => String.fromCharCode(...new TextEncoder().encode(text));
  test.each([
    [`attachment; filename="${bytes("Vantor-档案库-20261214-26条.zip")}"`, "Vantor-档案库-20261214-26条.zip"],
    [`attachment; filename="x.zip"; filename*=UTF-8''Vantor-%E6%A1%A3.zip`, "Vantor-档.zip"],
    [`attachment; filename=plain.xlsx`, "plain.xlsx"],
    [`attachment; filename="a\\"b.zip"`, 'a"b.zip'],
    [`attachment; filename="../evil.zip"`, null],
    [`attachment; filename*=UTF-8''%E6%A1`, null],
    [`attachment`, null],
    [null, null],
  ])("%s → %s", (header, name) => {
    expect(attachmentName(header)).toBe(name);
  });
});

describe("decoding replies", () => {
  test("a record keeps its strings; other members read as empty text, photos as none", () => {
    expect(decodeRecord({ id: "x", serialNo: 42, modelName: null, photo1Url: "", photo2Url: "/p/2", extra: 1 })).toEqual({
      id: "x", serialNo: "", uasCode: "", modelName: "", ownerName: "", createdAt: "", qrUrl: "", archiveUrl: "",
      downloadArchiveUrl: "", photo1Url: null, photo2Url: "/p/2",
    });
    expect(decodeRecord("not a record").serialNo).toBe("");
  });

  test.each([
    ["a full page", { page: 2, totalPages: 3, total: 45, records: [{ id: "a" }, 7, null, { id: "b" }] }, [2, 3, 45, 2]],
    ["missing numbers", { records: [] }, [5, 0, 0, 0]],
    ["not an object", [1, 2], [5, 0, 0, 0]],
    ["a record list that is no list", { page: 1, records: { id: "a" } }, [1, 0, 0, 0]],
  ])("list page: %s", (_name, reply, [p, totalPages, total, records]) => {
    const list = decodeListPage(reply, 5);
    expect([list.page, list.totalPages, list.total, list.records.length]).toEqual([p, totalPages, total, records]);
  });

  test.each([
    [{ archiveStatus: "pending", warning: "同步失败" }, { kind: "pending", warning: "同步失败" }],
    [{ archiveStatus: "pending", warning: 3 }, { kind: "pending", warning: "数据已保存，档案备份待同步。" }],
    [{ archiveStatus: "synced" }, { kind: "synced" }],
    [{ archiveStatus: "later" }, { kind: "unchanged" }],
    [null, { kind: "unchanged" }],
  ])("archive state of %j", (reply, state) => {
    expect(decodeArchiveState(reply)).toEqual(state);
  });

  test("a save reply: existing only when true", () => {
    const reply = decodeSaveReply({ archiveStatus: "synced", existing: "yes", record: { id: "a", serialNo: "S" } });
    expect([reply.existing, reply.record.serialNo, reply.archive.kind]).toEqual([false, "S", "synced"]);
  });
});
