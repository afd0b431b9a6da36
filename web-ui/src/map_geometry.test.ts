import { describe, expect, test } from "vitest";

import {
  clearSide,
  drawnCount,
  foldOrigin,
  declutter,
  gridLines,
  labelBox,
  rangeRings,
  mercatorX,
  mercatorY,
  ORIGIN_X,
  ORIGIN_Y,
  p95,
  pick,
  writeInstances,
} from "./map_geometry";

describe("map geometry", () => {
  test("drawn count is bounded by ids, complete records and the buffer", () => {
    const cases: [string, number, number, number][] = [
      ["as many ids as records", 8, 2, 2],
      ["fewer ids", 8, 1, 1],
      ["more ids than records", 8, 5, 2],
      ["incomplete last record", 7, 2, 1],
      ["beyond the buffer", 4 * 10_001, 10_001, 10_000],
      ["at the buffer", 4 * 10_000, 10_000, 10_000],
    ];
    for (const [name, values, ids, expected] of cases) {
      expect(drawnCount(new Float64Array(values), ids), name).toBe(expected);
    }
  });

  test("instance records are relative to the origin, rotated by minus the heading, and flag the selection", () => {
    const out = new Float32Array(8);
    writeInstances(out, new Float64Array([120.1538, 30.2874, 0, 90, 120.2, 30.3, 0, 0]), 2, 1);
    expect(Array.from(out.subarray(0, 4))).toEqual([0, 0, Math.fround(-Math.PI / 2), 0]);
    expect(out[4]).toBeCloseTo(mercatorX(120.2) - ORIGIN_X, 9);
    expect(out[5]).toBeCloseTo(mercatorY(30.3) - ORIGIN_Y, 9);
    expect(out[7]).toBe(1);
    // About 1 m east of the origin stays distinguishable in 32 bits (a Mercator unit is ~40 000 km here).
    writeInstances(out, new Float64Array([120.1538 + 1e-5, 30.2874, 0, 0]), 1, -1);
    expect(out[0]).toBeGreaterThan(0);
  });

  test("the fourth value sums the selected, unregistered and silent flags", () => {
    const out = new Float32Array(16);
    const block = new Float64Array(16).fill(0);
    writeInstances(out, block, 4, 1, new Uint8Array([0, 1, 1]));
    // an index beyond the flags is not marked
    expect([out[3], out[7], out[11], out[15]]).toEqual([0, 3, 2, 0]);
    writeInstances(out, block, 4, -1);
    expect([out[3], out[7], out[11], out[15]]).toEqual([0, 0, 0, 0]);
    // silent strictly above the limit; a missing age is not silent
    writeInstances(out, block, 4, 0, new Uint8Array([0, 1]), new Float64Array([5001, 5001, 5000]), 5000);
    expect([out[3], out[7], out[11], out[15]]).toEqual([5, 6, 0, 0]);
  });

  test("folding the origin into the matrix equals translating the point", () => {
    const m = Array.from({ length: 16 }, (_, i) => (i * 7) % 11 - 3);
    const folded = foldOrigin(m, new Float32Array(16));
    const apply = (mat: ArrayLike<number>, x: number, y: number) =>
      [0, 1, 2, 3].map((r) => mat[r]! * x + mat[4 + r]! * y + mat[12 + r]!);
    const [dx, dy] = [0.001, -0.002];
    const direct = apply(m, ORIGIN_X + dx, ORIGIN_Y + dy);
    apply(folded, dx, dy).forEach((v, i) => expect(v).toBeCloseTo(direct[i]!, 4));
  });

  test("p95 takes index floor(0.95 n) of the sorted intervals", () => {
    expect(p95([])).toBe(0);
    expect(p95([5])).toBe(5);
    const twenty = Array.from({ length: 20 }, (_, i) => 20 - i); // 1..20 reversed
    expect(p95(twenty)).toBe(20); // index 19
    expect(p95(twenty.slice(1))).toBe(19); // 19 values 1..19: index 18
  });

  test("picking takes the nearest target strictly within 18 px, the first of equal distances", () => {
    const points = [
      { x: 100, y: 100 },
      { x: 110, y: 100 },
      { x: 90, y: 100 },
    ];
    const project = (i: number) => points[i]!;
    expect(pick(3, project, 100, 100)).toBe(0);
    expect(pick(3, project, 105, 100)).toBe(0); // tie between 0 and 1
    expect(pick(3, project, 109, 100)).toBe(1);
    expect(pick(1, project, 117.9, 100)).toBe(0);
    expect(pick(1, project, 118, 100)).toBe(-1);
    expect(pick(1, project, 100, 82)).toBe(-1);
    expect(pick(0, project, 100, 100)).toBe(-1);
  });

  test("grid: 0.05° steps added in floating point over 118–122° E, 28–32° N; no rings of its own", () => {
    const straight = gridLines();
    // The repeated sum reaches 121.99999999999977 (81 meridians) but 32.00000000000006 (so 80 parallels).
    expect(straight.length).toBe(81 + 80);
    expect(straight[0]).toEqual([
      [118, 28],
      [118, 32],
    ]);
  });

  test("range rings: four closed rings around the given site, labelled at their northern points", () => {
    const { rings, labels } = rangeRings([8.5, 47.4]);
    expect(labels.map((l) => l.km)).toEqual([1, 2, 5, 10]);
    for (const [i, km] of [1, 2, 5, 10].entries()) {
      const ring = rings[i]!;
      expect(ring.length).toBe(61);
      expect(ring[0]![1] - 47.4).toBeCloseTo(km / 111, 9);
      expect(ring[0]![0]).toBeCloseTo(8.5, 9);
      expect(ring[60]![0]).toBeCloseTo(ring[0]![0], 9);
      expect(labels[i]!.at).toEqual(ring[0]);
    }
  });

  test("labels are decluttered: the first of overlapping boxes wins, boxes off screen and beyond the limit go", () => {
    const box = (index: number, x: number, y: number) => ({ index, x, y, width: 60, height: 18 });
    const kept = declutter(
      [box(0, 100, 100), box(1, 130, 110), box(2, 161, 100), box(3, 100, 119), box(4, -40, 50), box(5, 300, 300)],
      400,
      400,
      10,
    );
    expect(kept.map((b) => b.index)).toEqual([0, 2, 3, 5]);
    expect(declutter([box(0, 10, 20), box(1, 200, 20), box(2, 300, 20)], 400, 400, 2).map((b) => b.index)).toEqual([0, 1]);
    // Fixed marks (the station's) take their place first and are never returned.
    const mark = { index: 9, x: 100, y: 110, width: 20, height: 20 };
    expect(declutter([box(0, 100, 100), box(1, 200, 100)], 400, 400, 10, [mark]).map((b) => b.index)).toEqual([1]);
  });

  test("the selected label takes the first side clear of the marks: above, below, right, left", () => {
    // A 40 × 20 label 12 px from the point (100, 100).
    const side = (...marks: [number, number][]) =>
      clearSide(100, 100, 40, 20, 12, marks.map(([x, y], index) => ({ index, x, y, width: 20, height: 20 })));
    const above = [100, 80] as [number, number];
    const below = [100, 130] as [number, number];
    const right = [135, 110] as [number, number];
    const left = [65, 110] as [number, number];
    const cases: [string, [number, number][], string][] = [
      ["no marks", [], "above"],
      ["a mark just clear above", [[100, 68]], "above"],
      ["a mark above", [above], "below"],
      ["above and below", [above, below], "right"],
      ["all but left", [above, below, right], "left"],
      ["all four: above", [above, below, right, left], "above"],
    ];
    for (const [name, marks, expected] of cases) expect(side(...marks), name).toBe(expected);
    expect(labelBox(100, 100, 40, 20, 12, "right")).toEqual({ index: 0, x: 132, y: 110, width: 40, height: 20 });
    expect(labelBox(100, 100, 40, 20, 12, "below")).toEqual({ index: 0, x: 100, y: 132, width: 40, height: 20 });
  });
});
