// Pure geometry and bookkeeping of the map target layer (no map library, no WebGL), so it can be tested alone.

/** Map centre and the layer's coordinate origin, in degrees. */
export const ORIGIN_LNG_LAT: readonly [number, number] = [120.1538, 30.2874];
/** Targets the instance buffer holds; the worker keeps no more. */
export const INSTANCE_CAPACITY = 10_000;
/** Bytes per instance record: x, y, rotation and the flags (a sum of the FLAG_ values) as 32-bit floats. */
export const INSTANCE_BYTES = 16;
export const PICK_RADIUS_PX = 18;
/** The flags an instance record's fourth value sums up. */
export const FLAG_SELECTED = 1;
export const FLAG_UNREGISTERED = 2;
/** Not reported for longer than the silence limit: drawn greyed. */
export const FLAG_SILENT = 4;
export const FRAME_SAMPLES = 300;

/** The arrow: two triangles in CSS pixels around the target point, tip along +y (north when unrotated). */
export const ARROW_SHAPE = new Float32Array([0, 10, -6, -6, 0, -2, 0, 10, 0, -2, 6, -6]);

/** Web-Mercator x of a longitude in the map library's unit square (0 at 180° W, 1 at 180° E). */
export function mercatorX(lng: number): number {
  return (180 + lng) / 360;
}

/** Web-Mercator y of a latitude in the unit square (0 at the north edge). */
export function mercatorY(lat: number): number {
  return (180 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360))) / 360;
}

export const ORIGIN_X = mercatorX(ORIGIN_LNG_LAT[0]);
export const ORIGIN_Y = mercatorY(ORIGIN_LNG_LAT[1]);

/**
 * Number of targets drawn: the ids, the complete records of the block and the buffer all bound it, so a block and
 * an id list of different lengths never draw stale or missing entries.
 */
export function drawnCount(positions: Float64Array, idCount: number): number {
  return Math.min(idCount, Math.floor(positions.length / 4), INSTANCE_CAPACITY);
}

/**
 * Writes the first `count` instance records: the target's Mercator position minus the origin's (computed in
 * 64-bit, so the 32-bit result keeps sub-metre precision near the origin), the rotation −heading·π/180, and the
 * flags: FLAG_SELECTED for the target at `selectedIndex`, plus FLAG_UNREGISTERED where `unregistered[i]` is set,
 * plus FLAG_SILENT where `ages[i]` (ms) exceeds `silentAfterMs`.
 */
export function writeInstances(
  out: Float32Array,
  positions: Float64Array,
  count: number,
  selectedIndex: number,
  unregistered?: Uint8Array,
  ages?: Float64Array,
  silentAfterMs = Infinity,
): void {
  for (let i = 0; i < count; i++) {
    const p = i * 4;
    const o = i * 4;
    out[o] = mercatorX(positions[p]!) - ORIGIN_X;
    out[o + 1] = mercatorY(positions[p + 1]!) - ORIGIN_Y;
    out[o + 2] = (-positions[p + 3]! * Math.PI) / 180;
    out[o + 3] =
      (i === selectedIndex ? FLAG_SELECTED : 0) +
      (unregistered?.[i] ? FLAG_UNREGISTERED : 0) +
      ((ages?.[i] ?? 0) > silentAfterMs ? FLAG_SILENT : 0);
  }
}

/**
 * Folds the origin translation into a column-major 4×4 matrix: the result applied to (x − origin) equals `m`
 * applied to x.
 */
export function foldOrigin(m: ArrayLike<number>, out: Float32Array): Float32Array {
  for (let i = 0; i < 16; i++) out[i] = m[i]!;
  for (let r = 0; r < 4; r++) out[12 + r] = m[r]! * ORIGIN_X + m[4 + r]! * ORIGIN_Y + m[12 + r]!;
  return out;
}

/** The interval at index ⌊0.95·n⌋ of the ascending intervals; 0 without any. */
export function p95(intervals: readonly number[]): number {
  if (intervals.length === 0) return 0;
  const sorted = [...intervals].sort((a, b) => a - b);
  return sorted[Math.floor(0.95 * sorted.length)]!;
}

/**
 * The index of the target nearest to the click, strictly closer than PICK_RADIUS_PX; the first of equal
 * distances wins; -1 for none. `project` maps target i to screen pixels.
 */
export function pick(count: number, project: (i: number) => { x: number; y: number }, x: number, y: number): number {
  let best = -1;
  let bestDistance = PICK_RADIUS_PX;
  for (let i = 0; i < count; i++) {
    const p = project(i);
    const distance = Math.hypot(p.x - x, p.y - y);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

type Line = [number, number][];

/**
 * The tactical grid: meridians 118°–122° E from 28° to 32° N and parallels 28°–32° N from 118° to 122° E, every
 * 0.05° (the step added repeatedly).
 */
export function gridLines(): Line[] {
  const lines: Line[] = [];
  for (let lng = 118; lng <= 122; lng += 0.05) {
    lines.push([
      [lng, 28],
      [lng, 32],
    ]);
  }
  for (let lat = 28; lat <= 32; lat += 0.05) {
    lines.push([
      [118, lat],
      [122, lat],
    ]);
  }
  return lines;
}

/** Radii of the range rings around the station's site, km. */
export const RING_KM: readonly number[] = [1, 2, 5, 10];

/**
 * The range rings around `center` ([longitude, latitude]): one closed line of 61 points per radius of RING_KM, and
 * where each ring's label goes (its northernmost point).
 */
export function rangeRings(center: readonly [number, number]): { rings: Line[]; labels: { km: number; at: [number, number] }[] } {
  const [lng0, lat0] = center;
  const cosLat = Math.max(Math.cos((lat0 * Math.PI) / 180), 1e-6);
  const rings: Line[] = [];
  const labels: { km: number; at: [number, number] }[] = [];
  for (const km of RING_KM) {
    const ring: Line = [];
    for (let a = 0; a <= 360; a += 6) {
      const rad = (a * Math.PI) / 180;
      ring.push([lng0 + (km / (111 * cosLat)) * Math.sin(rad), lat0 + (km / 111) * Math.cos(rad)]);
    }
    rings.push(ring);
    labels.push({ km, at: ring[0]! });
  }
  return { rings, labels };
}

/** A label box in screen pixels: centred horizontally on `x`, bottom edge at `y`. */
export interface LabelBox {
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Whether two label boxes overlap (touching edges do not). */
export function overlaps(a: LabelBox, b: LabelBox): boolean {
  return Math.abs(a.x - b.x) * 2 < a.width + b.width && a.y - a.height < b.y && b.y - b.height < a.y;
}

/**
 * Declutters labels: takes the boxes in priority order (first wins) and keeps each that overlaps none kept before,
 * none of `fixed` (marks already on the map that no label may cover) and lies within `width` × `height`, at most
 * `limit` of them. Returns the kept boxes.
 */
export function declutter(
  boxes: Iterable<LabelBox>,
  width: number,
  height: number,
  limit: number,
  fixed: readonly LabelBox[] = [],
): LabelBox[] {
  const kept: LabelBox[] = [];
  // A coarse grid of cells lists the kept boxes that touch each cell, so each test looks at few boxes.
  const CELL = 64;
  const grid = new Map<number, LabelBox[]>();
  const cells = (b: LabelBox) => {
    const out: number[] = [];
    for (let cx = Math.floor((b.x - b.width / 2) / CELL); cx <= Math.floor((b.x + b.width / 2) / CELL); cx++) {
      for (let cy = Math.floor((b.y - b.height) / CELL); cy <= Math.floor(b.y / CELL); cy++) out.push(cx * 100_003 + cy);
    }
    return out;
  };
  const place = (box: LabelBox, touched: number[]) => {
    for (const cell of touched) grid.set(cell, [...(grid.get(cell) ?? []), box]);
  };
  for (const box of fixed) place(box, cells(box));
  for (const box of boxes) {
    if (kept.length >= limit) break;
    if (box.x + box.width / 2 < 0 || box.x - box.width / 2 > width || box.y < 0 || box.y - box.height > height) continue;
    const touched = cells(box);
    if (touched.some((cell) => grid.get(cell)?.some((other) => overlaps(box, other)))) continue;
    kept.push(box);
    place(box, touched);
  }
  return kept;
}

/** Where a target's label goes, as the label's offset from the target point in px: above, below, right or left. */
export type LabelSide = "above" | "below" | "right" | "left";
const LABEL_SIDES: readonly LabelSide[] = ["above", "below", "right", "left"];

/**
 * The box of a `width` × `height` label `gap` px from the point (x, y) on `side` (a LabelBox: centred on its x,
 * bottom at its y).
 */
export function labelBox(x: number, y: number, width: number, height: number, gap: number, side: LabelSide): LabelBox {
  switch (side) {
    case "above":
      return { index: 0, x, y: y - gap, width, height };
    case "below":
      return { index: 0, x, y: y + gap + height, width, height };
    case "right":
      return { index: 0, x: x + gap + width / 2, y: y + height / 2, width, height };
    case "left":
      return { index: 0, x: x - gap - width / 2, y: y + height / 2, width, height };
  }
}

/** The first side (above, below, right, left) where the label covers none of `obstacles`; above when none is free. */
export function clearSide(
  x: number,
  y: number,
  width: number,
  height: number,
  gap: number,
  obstacles: readonly LabelBox[],
): LabelSide {
  return (
    LABEL_SIDES.find((side) => {
      const box = labelBox(x, y, width, height, gap, side);
      return !obstacles.some((other) => overlaps(box, other));
    }) ?? "above"
  );
}
