import { describe, expect, test } from "vitest";

import { SELECTED_TRAIL_SAMPLE_MS, TRAIL_SAMPLE_MS, TRAIL_WINDOW_MS, TrailStore } from "./trail_store";

/** A block of targets at longitude `lng + i`, latitude `step`, each reported `ages[i]` ms ago (0 when not given). */
function block(count: number, step: number, ages: number[] = []) {
  const positions = new Float64Array(count * 4);
  for (let i = 0; i < count; i++) positions.set([10 + i, step, 50, 0], i * 4);
  return { positions, ages: Float64Array.from({ length: count }, (_, i) => ages[i] ?? 0) };
}

const IDS = ["A", "B", "C"];

/** Offers the three targets at `step` to the store as seen at `now`; `ages` as in `block`. */
function offer(store: TrailStore, now: number, selected = -1, ages: number[] = [], ids = IDS) {
  const { positions, ages: a } = block(ids.length, now / 1000, ages);
  return store.record(ids, positions, ids.length, a, now, selected);
}

describe("trail store", () => {
  test("with the switch on every target keeps a point a second, the selected one every 100 ms", () => {
    const store = new TrailStore();
    store.setAll(true);
    for (let now = 0; now <= 5_000; now += SELECTED_TRAIL_SAMPLE_MS) offer(store, now, 1);
    expect(store.points("A")).toBe(5_000 / TRAIL_SAMPLE_MS + 1);
    expect(store.points("B")).toBe(5_000 / SELECTED_TRAIL_SAMPLE_MS + 1);
    expect(store.line("A")[1]).toEqual([10, 1]);
    expect(store.lines("B").map((l) => l.id)).toEqual(["A", "C"]);
    // A report is timed by its age: one that is not newer (no new report) adds nothing.
    expect(offer(store, 6_000, 1, [1_000, 1_000, 1_000])).toBe(false);
    expect(offer(store, 6_000, 1, [0, 1_000, 1_000])).toBe(true);
    expect(store.points("A")).toBe(7);
  });

  test("a point is kept while it is at most 60 s old, also without new reports", () => {
    const store = new TrailStore();
    store.setAll(true);
    offer(store, 0);
    offer(store, 1_000);
    expect(store.trim(TRAIL_WINDOW_MS)).toBe(false);
    expect(store.points("A")).toBe(2);
    expect(store.trim(TRAIL_WINDOW_MS + 1)).toBe(true);
    expect(store.points("A")).toBe(1);
    expect(store.lines("")).toEqual([]);
    // The last point ages out: the trail goes.
    expect(store.trim(TRAIL_WINDOW_MS + 1_001)).toBe(true);
    expect(store.points("A")).toBe(0);
    // A report that was already older than the window when it arrived is dropped at once.
    offer(store, 200_000, -1, [TRAIL_WINDOW_MS + 1, TRAIL_WINDOW_MS]);
    expect([store.points("A"), store.points("B")]).toEqual([0, 1]);
  });

  test("an expired target's trail goes with its id; a long run keeps each ring at its window", () => {
    const store = new TrailStore();
    store.setAll(true);
    for (let now = 0; now < 300_000; now += TRAIL_SAMPLE_MS) offer(store, now);
    expect(store.points("C")).toBe(TRAIL_WINDOW_MS / TRAIL_SAMPLE_MS + 1);
    expect(offer(store, 300_000, -1, [], ["A", "B"])).toBe(true);
    expect(store.points("C")).toBe(0);
    expect(store.lines("").map((l) => l.id)).toEqual(["A", "B"]);
    // A block shorter than its id list: the targets without a position are not drawn and lose their trails.
    const { positions, ages } = block(1, 301);
    store.record(["A", "B"], positions, 1, ages, 301_000, -1);
    expect(store.points("B")).toBe(0);
  });

  test("with the switch off only the selected target has a trail; another selection starts a new one", () => {
    const store = new TrailStore();
    for (let now = 0; now <= 1_000; now += SELECTED_TRAIL_SAMPLE_MS) offer(store, now, 0);
    expect([store.points("A"), store.points("B")]).toEqual([11, 0]);
    expect(store.line("A")).toHaveLength(11);
    offer(store, 1_100, 2);
    expect([store.points("A"), store.points("C")]).toEqual([0, 1]);
    // Nothing selected: nothing kept.
    offer(store, 1_200, -1);
    expect(store.points("C")).toBe(0);

    // Switched off after being on: the others' trails go at the next block, the selected one's stays.
    store.setAll(true);
    offer(store, 2_000, 1);
    offer(store, 3_000, 1);
    store.setAll(false);
    expect(offer(store, 3_000, 1)).toBe(true);
    expect([store.points("A"), store.points("B"), store.points("C")]).toEqual([0, 2, 0]);
  });
});
