// The history tab's state and texts, free of the DOM: the window in local time, the encounter list's query and
// rows, the replay's parts and the frame shown at a moment. Times are Unix ms unless named otherwise.

export const ENCOUNTERS_PATH = "/api/history/encounters";
export const TRACK_PATH = "/api/history/track";
export const REPLAY_PATH = "/api/history/replay";
export const ENCOUNTERS_XLSX_PATH = "/api/history/export/encounters.xlsx";
export const TRACK_EXPORTS: readonly (readonly [string, string])[] = [
  ["geojson", "GeoJSON"],
  ["kml", "KML"],
  ["csv", "CSV"],
];
/** The default window: the hour before the tab is first shown. */
export const DEFAULT_WINDOW_MS = 3_600_000;
/** The station refuses a replay window longer than this. */
export const REPLAY_WINDOW_LIMIT_MS = 7 * 86_400_000;
/**
 * A replay is asked for in parts of this length, one after another, so the first can be drawn while the rest are
 * read; each part opens with what the live table would hold at its start.
 */
export const REPLAY_PART_MS = 300_000;
export const SPEEDS: readonly number[] = [1, 10, 60];
export const NO_VALUE = "—";

export interface HistoryWindow {
  from: number;
  to: number;
}

export function defaultWindow(now: number): HistoryWindow {
  return { from: now - DEFAULT_WINDOW_MS, to: now };
}

const pad = (n: number, width = 2): string => String(n).padStart(width, "0");

/** The value of an `<input type="datetime-local">` (local time, to the second) for `ms`. */
export function localInputValue(ms: number): string {
  const d = new Date(ms);
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

/** `ms` as local "YYYY-MM-DD HH:MM:SS". */
export function localText(ms: number): string {
  return localInputValue(ms).replace("T", " ");
}

/** The ms of a datetime-local value (read as local time), or null when it is not one. */
export function parseLocalInput(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value);
  if (m === null) return null;
  const [, y, mo, d, h, mi, s] = m.map(Number) as [number, number, number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi, Number.isNaN(s) ? 0 : s);
  return Number.isNaN(date.getTime()) ? null : date.getTime();
}

/** The reason a window cannot be replayed, or null. The list takes any ordered window. */
export function windowProblem(from: number | null, to: number | null, forReplay: boolean): string | null {
  if (from === null || to === null) return "请填写开始和结束时间";
  if (from > to) return "开始时间不能晚于结束时间";
  if (forReplay && to - from > REPLAY_WINDOW_LIMIT_MS) return "回放时间范围不能超过 7 天";
  return null;
}

export interface EncounterFilter {
  q: string;
  unregisteredOnly: boolean;
  page: number;
}

export function encountersQuery(w: HistoryWindow, f: EncounterFilter, withPage: boolean): string {
  const p = new URLSearchParams({ from: String(w.from), to: String(w.to) });
  if (f.q !== "") p.set("q", f.q);
  if (f.unregisteredOnly) p.set("unregistered", "1");
  if (withPage) p.set("page", String(f.page));
  return p.toString();
}

export function trackQuery(id: string, from: number, to: number): string {
  return new URLSearchParams({ id, from: String(from), to: String(to) }).toString();
}

export interface EncounterRow {
  id: number;
  targetId: string;
  firstMs: number;
  lastMs: number;
  positions: number;
  minAltitudeM: number;
  maxAltitudeM: number;
  registered: boolean | null;
}

export interface EncounterPage {
  rows: EncounterRow[];
  total: number;
  page: number;
  pageSize: number;
}

function isNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** The station's encounters reply, or null when it is not one. */
export function parseEncounterPage(reply: unknown): EncounterPage | null {
  if (typeof reply !== "object" || reply === null) return null;
  const r = reply as Record<string, unknown>;
  if (!Array.isArray(r["encounters"]) || !isNumber(r["total"]) || !isNumber(r["page"]) || !isNumber(r["pageSize"])) {
    return null;
  }
  const rows: EncounterRow[] = [];
  for (const e of r["encounters"] as unknown[]) {
    if (typeof e !== "object" || e === null) return null;
    const o = e as Record<string, unknown>;
    const reg = o["registered"];
    if (
      !isNumber(o["id"]) ||
      typeof o["targetId"] !== "string" ||
      !isNumber(o["firstMs"]) ||
      !isNumber(o["lastMs"]) ||
      !isNumber(o["positions"]) ||
      !isNumber(o["minAltitudeM"]) ||
      !isNumber(o["maxAltitudeM"]) ||
      !(reg === null || typeof reg === "boolean")
    ) {
      return null;
    }
    rows.push({
      id: o["id"],
      targetId: o["targetId"],
      firstMs: o["firstMs"],
      lastMs: o["lastMs"],
      positions: o["positions"],
      minAltitudeM: o["minAltitudeM"],
      maxAltitudeM: o["maxAltitudeM"],
      registered: reg,
    });
  }
  return { rows, total: r["total"], page: r["page"], pageSize: r["pageSize"] };
}

export function registrationText(registered: boolean | null | undefined): string {
  if (registered === null || registered === undefined) return NO_VALUE;
  return registered ? "已登记" : "未登记";
}

export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 时 ${Math.floor((s % 3600) / 60)} 分`;
}

export function pageText(p: EncounterPage): string {
  const pages = Math.max(1, Math.ceil(p.total / p.pageSize));
  return `第 ${p.page} / ${pages} 页 · 共 ${p.total} 条`;
}

/** The consecutive parts of a replay window: [from, to] inclusive bounds as the station takes them. */
export function replayParts(w: HistoryWindow): HistoryWindow[] {
  const parts: HistoryWindow[] = [];
  for (let from = w.from; from <= w.to; from += REPLAY_PART_MS) {
    parts.push({ from, to: Math.min(w.to, from + REPLAY_PART_MS - 1) });
  }
  return parts;
}

/** The index of the last frame at or before `at` in `times` (ascending), or -1 when none is. */
export function frameAt(times: readonly number[], at: number): number {
  let lo = 0;
  let hi = times.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if ((times[mid] ?? Infinity) <= at) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}
