import { describe, expect, test } from "vitest";

import {
  encountersQuery,
  frameAt,
  localInputValue,
  parseEncounterPage,
  parseLocalInput,
  REPLAY_PART_MS,
  REPLAY_WINDOW_LIMIT_MS,
  replayParts,
  windowProblem,
} from "./history_model";

describe("history window", () => {
  test("a local input value reads back as the same second", () => {
    const ms = new Date(2026, 11, 14, 9, 5, 7).getTime();
    expect(localInputValue(ms)).toBe("2026-12-14T09:05:07");
    expect(parseLocalInput(localInputValue(ms))).toBe(ms);
    expect(parseLocalInput("2026-12-14T09:05")).toBe(ms - 7000);
    expect(parseLocalInput("yesterday")).toBeNull();
  });

  test.each([
    [0, 1, false, null],
    [2, 1, false, "开始时间不能晚于结束时间"],
    [0, REPLAY_WINDOW_LIMIT_MS, true, null],
    [0, REPLAY_WINDOW_LIMIT_MS + 1, true, "回放时间范围不能超过 7 天"],
    [0, REPLAY_WINDOW_LIMIT_MS + 1, false, null],
    [null, 1, false, "请填写开始和结束时间"],
  ])("window %s..%s (replay %s): %s", (from, to, replay, problem) => {
    expect(windowProblem(from, to, replay)).toBe(problem);
  });
});

test("the list's query carries the filters, the export's the same without a page", () => {
  const w = { from: 1, to: 2 };
  expect(encountersQuery(w, { q: "ab c", unregisteredOnly: true, page: 3 }, true)).toBe(
    "from=1&to=2&q=ab+c&unregistered=1&page=3",
  );
  expect(encountersQuery(w, { q: "", unregisteredOnly: false, page: 3 }, false)).toBe("from=1&to=2");
});

test("a replay window is asked for in consecutive parts that cover it once", () => {
  const parts = replayParts({ from: 1000, to: 1000 + 2 * REPLAY_PART_MS });
  expect(parts).toEqual([
    { from: 1000, to: 1000 + REPLAY_PART_MS - 1 },
    { from: 1000 + REPLAY_PART_MS, to: 1000 + 2 * REPLAY_PART_MS - 1 },
    { from: 1000 + 2 * REPLAY_PART_MS, to: 1000 + 2 * REPLAY_PART_MS },
  ]);
});

test("the frame shown is the last one at or before the moment", () => {
  const times = [999, 1999, 2999];
  expect([0, 999, 1500, 1999, 5000].map((t) => frameAt(times, t))).toEqual([-1, 0, 0, 1, 2]);
  expect(frameAt([], 5)).toBe(-1);
});

test("an encounters reply is read field by field; anything else is refused", () => {
  const row = { id: 1, targetId: "A", firstMs: 1, lastMs: 2, positions: 2, minAltitudeM: 1, maxAltitudeM: 2, registered: null };
  expect(parseEncounterPage({ encounters: [row], total: 1, page: 1, pageSize: 50 })?.rows[0]?.registered).toBeNull();
  expect(parseEncounterPage({ encounters: [{ ...row, registered: "no" }], total: 1, page: 1, pageSize: 50 })).toBeNull();
  expect(parseEncounterPage({ error: "x" })).toBeNull();
});
