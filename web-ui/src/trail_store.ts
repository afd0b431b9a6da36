// The map's trails: each target's recent positions in a ring of its own, trimmed by age, for one GeoJSON line layer
// of all trails (plus the selected target's own). Pure bookkeeping, no map library; main thread only.

/** A trail shows the last this many ms of a target's reports. */
export const TRAIL_WINDOW_MS = 60_000;
/** Spacing of a trail's points in ms: one report a second is enough for a target the operator only watches... */
export const TRAIL_SAMPLE_MS = 1_000;
/** ...and the selected target's trail follows its turns closely. */
export const SELECTED_TRAIL_SAMPLE_MS = 100;

/** One target's points, oldest first: time (ms, the caller's clock), longitude, latitude, flat from `start` on. */
interface Ring {
  points: number[];
  start: number;
}

export interface TrailLine {
  id: string;
  /** [longitude, latitude], oldest first; at least two. */
  coordinates: [number, number][];
}

export class TrailStore {
  private readonly rings = new Map<string, Ring>();
  /** Trails of every target (on) or only of the selected one (off: the others are forgotten). */
  private all = false;
  /** What the kept trails were last checked against: a check is needed only when one of these changed. */
  private listed: { ids: readonly string[]; count: number; selected: number; all: boolean } | null = null;

  /** Keeps every target's trail (on), or only the selected target's from the next `record` on (off). */
  setAll(on: boolean): void {
    this.all = on;
  }

  /**
   * Takes the reports of the first `count` targets of a block (`positions`: 4 values per target; `ages[i]`: ms since
   * target i reported, 0 when absent) as seen at `now`; `selected` is the index of the selected target or -1. A report
   * is added to its target's ring when it is at least the sample spacing newer than the ring's newest point. Targets
   * not among the first `count` ids (expired) lose their trails, and with the switch off so does every target but the
   * selected one. Returns whether any trail changed.
   */
  record(ids: readonly string[], positions: Float64Array, count: number, ages: Float64Array, now: number, selected: number): boolean {
    let changed = this.forgetAbsent(ids, count, selected);
    const first = this.all ? 0 : Math.max(selected, 0);
    const end = this.all ? count : selected >= 0 && selected < count ? selected + 1 : 0;
    for (let i = first; i < end; i++) {
      const id = ids[i]!;
      const time = now - (ages[i] ?? 0);
      let ring = this.rings.get(id);
      if (ring === undefined) {
        ring = { points: [], start: 0 };
        this.rings.set(id, ring);
      }
      const newest = ring.points.length > ring.start ? ring.points[ring.points.length - 3]! : -Infinity;
      if (time - newest < (i === selected ? SELECTED_TRAIL_SAMPLE_MS : TRAIL_SAMPLE_MS)) continue;
      ring.points.push(time, positions[i * 4]!, positions[i * 4 + 1]!);
      changed = true;
    }
    return this.trim(now) || changed;
  }

  /** Drops the trails of targets that are no longer listed (or not shown); whether any went. */
  private forgetAbsent(ids: readonly string[], count: number, selected: number): boolean {
    const last = this.listed;
    if (last !== null && last.ids === ids && last.count === count && last.selected === selected && last.all === this.all) {
      return false;
    }
    this.listed = { ids, count, selected, all: this.all };
    if (this.rings.size === 0) return false;
    const kept = new Set<string>();
    if (this.all) for (let i = 0; i < count; i++) kept.add(ids[i]!);
    else if (selected >= 0 && selected < count) kept.add(ids[selected]!);
    let changed = false;
    for (const id of this.rings.keys()) {
      if (kept.has(id)) continue;
      this.rings.delete(id);
      changed = true;
    }
    return changed;
  }

  /** Drops points older than TRAIL_WINDOW_MS before `now`, and trails left empty; whether any point went. */
  trim(now: number): boolean {
    const oldest = now - TRAIL_WINDOW_MS;
    let changed = false;
    for (const [id, ring] of this.rings) {
      let start = ring.start;
      while (start < ring.points.length && ring.points[start]! < oldest) start += 3;
      if (start === ring.start) continue;
      changed = true;
      if (start >= ring.points.length) {
        this.rings.delete(id);
        continue;
      }
      ring.start = start;
      // The dropped head is cut off once it is the larger part, so a ring's array stays within twice its points.
      if (start * 2 > ring.points.length) {
        ring.points.splice(0, start);
        ring.start = 0;
      }
    }
    return changed;
  }

  /** Number of points of `id`'s trail. */
  points(id: string): number {
    const ring = this.rings.get(id);
    return ring === undefined ? 0 : (ring.points.length - ring.start) / 3;
  }

  /** Time of the newest point of `id`'s trail; -Infinity without one. */
  newest(id: string): number {
    const ring = this.rings.get(id);
    return ring === undefined || ring.points.length === ring.start ? -Infinity : ring.points[ring.points.length - 3]!;
  }

  /** `id`'s trail as [longitude, latitude] points, oldest first. */
  line(id: string): [number, number][] {
    const ring = this.rings.get(id);
    const out: [number, number][] = [];
    if (ring === undefined) return out;
    for (let p = ring.start; p < ring.points.length; p += 3) out.push([ring.points[p + 1]!, ring.points[p + 2]!]);
    return out;
  }

  /** Every trail of at least two points but `except`'s (the selected target's, drawn on its own). */
  lines(except: string): TrailLine[] {
    const out: TrailLine[] = [];
    for (const [id, ring] of this.rings) {
      if (id === except || ring.points.length - ring.start < 6) continue;
      out.push({ id, coordinates: this.line(id) });
    }
    return out;
  }

  clear(): void {
    this.rings.clear();
    this.listed = null;
  }
}
