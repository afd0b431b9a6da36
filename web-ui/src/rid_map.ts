// The map target layer's interface, as the realtime workspace sees it. The map adapter "/map-adapter.js" (loaded
// by "/map-loader.js" on the realtime page only) assigns `window.ridMap` and then dispatches RID_MAP_READY_EVENT.

/** Dispatched on `window` with `detail` = the target id when a map click hits a target. */
export const RID_SELECT_EVENT = "rid-select";
/** Dispatched on `window` with `detail` false when the operator's own move of the map ends following. */
export const RID_FOLLOW_EVENT = "rid-follow";
/** Dispatched on `window` once `window.ridMap` is assigned. */
export const RID_MAP_READY_EVENT = "rid-map-ready";

/** A target that has not reported for longer than this (ms) is drawn greyed and listed as silent. */
export const SILENT_AFTER_MS = 5_000;

export interface RidMapMetrics {
  /** Number of stored draw intervals (at most 300). */
  samples: number;
  /** 95th percentile of the intervals between draws of the target layer, in ms; 0 without samples. */
  drawSubmissionIntervalP95Ms: number;
  /** Number of ids of the last list. */
  targets: number;
  /** The WebGL renderer string, or "unavailable". */
  renderer: string;
  selectedTrailPoints: number;
  /** Number of targets whose trail is drawn in the current view (the selected one's included). */
  trailLines: number;
  workerWasmBytes: number;
}

export interface RidMap {
  /** Builds the map in the element (or the element with this id), replacing an existing map. */
  create(container: HTMLElement | string): true;
  /**
   * Stores a position block (4 values per target, at most 10 000 targets); replaces the ids when given. `ages`: each
   * target's age in ms, same order; a target older than SILENT_AFTER_MS is drawn greyed.
   */
  update(positions: Float64Array, ids?: readonly string[], ages?: Float64Array): void;
  /** Selects a target ("" for none); its [longitude, latitude, altitude, heading], or [] when it is absent. */
  select(id: string): number[];
  metrics(): RidMapMetrics;
  /** Marks the map as live (false: stale) through `data-stale` on the first ".rt-map" element. */
  connection(connected: boolean): void;
  /** Requests every tile again. */
  refresh(): void;
  /**
   * Marks these target ids as unregistered (drawn in the warning colour), replacing the previous marks; they stay
   * marked across `update` and `create` until the next call.
   */
  unregistered(ids: readonly string[]): void;
  /** Records the worker's linear memory size in bytes (ignored unless finite). */
  workerMemory(bytes: number): void;
  zoomIn(): void;
  zoomOut(): void;
  centerSelected(): void;
  resetBearing(): void;
  toggle3d(): void;
  /** The current view as [west, south, east, north] in degrees, or null without a map. */
  bounds?(): number[] | null;
  /**
   * The [longitude, latitude] at pixel (x, y) of the map's container, or null without a map; longitudes run past ±180
   * where the world repeats.
   */
  unproject?(x: number, y: number): number[] | null;
  /** The selected target's Remote-ID operator [longitude, latitude] (null: none), marked and joined to it. */
  operator(position: readonly number[] | null): void;
  /**
   * The station's site [longitude, latitude] (null: unset): range rings of 1, 2, 5 and 10 km are drawn around it, and
   * a map opens centred on it. Kept across `create`.
   */
  site(position: readonly number[] | null): void;
  /** Shows every target's id, decluttered so that labels never overlap (on), or only the selected one's (off). */
  labels(on: boolean): void;
  /**
   * Draws every target's trail of the last 60 s (on), or only the selected target's (off). Kept across `create`; a
   * lost target's trail goes with it.
   */
  trails(on: boolean): void;
  /**
   * Keeps the selected target centred (on) until the operator moves the map, which turns it off and dispatches
   * "rid-follow" with `detail` false on `window`.
   */
  follow(on: boolean): void;
  destroy(): void;
}

declare global {
  interface Window {
    ridMap?: RidMap;
  }
  interface WindowEventMap {
    "rid-select": CustomEvent<string>;
    "rid-map-ready": Event;
  }
}

/** Resolves with `window.ridMap` once the map adapter has loaded. */
export function whenRidMap(): Promise<RidMap> {
  const existing = window.ridMap;
  if (existing) return Promise.resolve(existing);
  return new Promise((resolve) => {
    window.addEventListener(
      RID_MAP_READY_EVENT,
      () => {
        if (window.ridMap) resolve(window.ridMap);
      },
      { once: true },
    );
  });
}
