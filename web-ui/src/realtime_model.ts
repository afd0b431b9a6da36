// State of the realtime workspace and every text derived from it. Pure functions only: no DOM, no requests, so the
// rules test without a browser or a station. The page program (realtime_ui.ts) owns one `PageState` and calls these.

import { SILENT_AFTER_MS } from "./rid_map";

export type Mode = "a" | "b" | "c";
export type DockTab = "targets" | "receiver" | "events";
export type JsonObject = Record<string, unknown>;

export const MODES: readonly Mode[] = ["a", "b", "c"];
export const DOCK_TABS: readonly DockTab[] = ["targets", "receiver", "events"];

/** Shown in the directory and the table while the station reports no live target. */
export const DEMO_TARGETS: readonly string[] = ["01号机 (DEMO)", "02号机 (DEMO)", "03号机 (DEMO)"];
export const DIRECTORY_PAGE_SIZE = 100;
export const TABLE_PAGE_SIZE = 20;
export { SILENT_AFTER_MS };
/** Title of the controls of a flight controller: the station registers and verifies, it flies nothing. */
export const NO_CONTROL_TITLE = "本站仅登记与核验，不控制无人机";

export const CONNECTED_TEXT = "已连接 · 实时数据通道";
export const DISCONNECTED_TEXT = "连接断开 · 正在等待重连";
export const CONNECTING_TEXT = "连接中";
export const CONNECTION_FAULT_TEXT = "连接异常，请检查服务";
export const WORKER_FAILED_TEXT = "Worker 启动失败";

export interface TargetValues {
  longitude: number;
  latitude: number;
  altitude: number;
  heading: number;
}

/** The values a selection falls back to when the map does not know the target (demo targets among them). */
export const DEMO_VALUES: Readonly<TargetValues> = { longitude: 120.1538, latitude: 30.2874, altitude: 45.2, heading: 7.0 };
const DEMO_VALUE_LINES = "经度 120.153820 · 纬度 30.287410\n相对高度 45.2 m · 航向 007.0°";
const DEMO_NOTE = "演示条目 · 非接收数据";

export function isDemoTarget(id: string): boolean {
  return DEMO_TARGETS.includes(id);
}

/** The last update's block as the page keeps it; `ages` are at `serverTimeMs`, in the order of the ids. */
export interface LiveBlock {
  positions: Float64Array;
  ages: Float64Array;
  /** The station's clock (Unix ms) when it built the update. */
  serverTimeMs: number;
}

/** Columns the target table sorts by. */
export type SortKey = "id" | "registration" | "altitude" | "heading" | "speed" | "age" | "distance";
export const SORT_KEYS: readonly SortKey[] = ["id", "registration", "altitude", "heading", "speed", "age", "distance"];

export interface SortOrder {
  key: SortKey;
  descending: boolean;
}

export interface ListCursor {
  query: string;
  /** 0-based; may point past the last page after the list shrank (then the last page is shown). */
  page: number;
  /** "只看未登记": keep only targets the registry is known to lack. */
  unregisteredOnly?: boolean;
  /** The table's order; none: the order the station sent. */
  sort?: SortOrder | null;
}

/** The registered module a live target id matched (the match endpoint's summary of its record). */
export interface RegistryMatch {
  id: string;
  serialNo: string;
  uasCode: string;
  modelName: string;
  ownerName: string;
}

/**
 * What the workspace knows of each target's registration: its record, or null when the registry has no such SN.
 * Ids absent from the map are not known yet (never asked, or asked while the registry could not answer).
 */
export type Verdicts = ReadonlyMap<string, RegistryMatch | null>;

export interface PageState {
  mode: Mode;
  targetIds: readonly string[];
  selected: string;
  values: TargetValues;
  valuesPresent: boolean;
  selectionText: string;
  /** The last update's values; null before the first one and after a new connection's first update replaced it. */
  live: LiveBlock | null;
  /** Position of each live id in `targetIds` (and in the blocks). */
  index: ReadonlyMap<string, number>;
  /** Station time (Unix ms) of the selected live target's last report; null for none or a demo entry. */
  selectedReportMs: number | null;
  /** The selected target left the live table: its last values stay, shown as such, until another is selected. */
  lost: boolean;
  /** From the selected target's last two reports at different times, m/s; null until there are two. */
  groundSpeed: number | null;
  /** Page clock (ms) when each live id was first seen by this page. */
  firstSeen: Map<string, number>;
  connectionText: string;
  inputModeText: string;
  mapStatusText: string;
  lastMapMode: string | null;
  directory: ListCursor;
  table: ListCursor;
  dockTab: DockTab;
  /** Wall-clock times (ms) of the last change of the connection text, of the map source and of the last update. */
  connectionChangedAt: number | null;
  mapChangedAt: number | null;
  lastUpdateAt: number | null;
  lastSequence: number | null;
  verdicts: Verdicts;
  /** Whether any match reply has been applied yet (until then the unregistered count is not known). */
  verdictsKnown: boolean;
  /** The station's own position [longitude, latitude]; null while unset or not known. */
  site: readonly [number, number] | null;
  /** Each live target's last report and its speed (m/s, from its last two reports at different times). */
  tracks: Map<string, Track>;
}

export interface Track {
  longitude: number;
  latitude: number;
  reportMs: number;
  speed: number | null;
}

export function initialState(mode: Mode): PageState {
  return {
    mode,
    targetIds: [],
    selected: DEMO_TARGETS[0]!,
    values: { ...DEMO_VALUES },
    valuesPresent: true,
    selectionText: DEMO_VALUE_LINES,
    live: null,
    index: new Map(),
    selectedReportMs: null,
    lost: false,
    groundSpeed: null,
    firstSeen: new Map(),
    // Nothing is known of the channel until the worker reports.
    connectionText: CONNECTING_TEXT,
    inputModeText: "接收状态加载中",
    mapStatusText: "天地图卫星 / 本地离线资源",
    lastMapMode: null,
    directory: { query: "", page: 0, unregisteredOnly: false },
    table: { query: "", page: 0, unregisteredOnly: false },
    dockTab: "targets",
    connectionChangedAt: null,
    mapChangedAt: null,
    lastUpdateAt: null,
    lastSequence: null,
    verdicts: new Map(),
    verdictsKnown: false,
    site: null,
    tracks: new Map(),
  };
}

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** GET `path` as a JSON object; null on a failed request, a status other than 2xx, or a reply of another shape. */
export async function fetchJsonObject(
  fetch: (path: string) => Promise<Response>,
  path: string,
): Promise<JsonObject | null> {
  try {
    const response = await fetch(path);
    if (!response.ok) return null;
    const reply: unknown = JSON.parse(await response.text());
    return isObject(reply) ? reply : null;
  } catch {
    return null;
  }
}

/** The workspace mode of an address fragment: leading "#" removed, lower-cased, "a" unless exactly a, b or c. */
export function parseMode(hash: string): Mode {
  const mode = hash.replace(/^#+/, "").toLowerCase();
  return mode === "a" || mode === "b" || mode === "c" ? mode : "a";
}

// ---- lists ------------------------------------------------------------------------------------------------------

export interface ListView {
  /** The entries of the shown page. */
  entries: readonly string[];
  /** Position of the first shown entry in the kept list (0-based). */
  offset: number;
  /** Number of entries that match the query. */
  kept: number;
  /** The shown page, 0-based: the requested page, or the last page when the request is beyond it. */
  page: number;
  pageCount: number;
  pageText: string;
  hasPrevious: boolean;
  hasNext: boolean;
}

/** The entries a list view offers: the live ids, or the demo targets while there are none. */
export function listEntries(targetIds: readonly string[]): readonly string[] {
  return targetIds.length === 0 ? DEMO_TARGETS : targetIds;
}

export function listView(
  targetIds: readonly string[],
  cursor: ListCursor,
  pageSize: number,
  verdicts: Verdicts = new Map(),
): ListView {
  const all = listEntries(targetIds);
  const unregisteredOnly = cursor.unregisteredOnly === true;
  const query = asciiLower(cursor.query);
  const kept =
    query === "" && !unregisteredOnly
      ? all
      : all.filter((id) => asciiLower(id).includes(query) && (!unregisteredOnly || verdicts.get(id) === null));
  const pageCount = Math.max(Math.ceil(kept.length / pageSize), 1);
  const page = Math.min(cursor.page, pageCount - 1);
  const offset = page * pageSize;
  return {
    entries: kept.slice(offset, offset + pageSize),
    offset,
    kept: kept.length,
    page,
    pageCount,
    pageText: `${page + 1} / ${pageCount}`,
    hasPrevious: page > 0,
    hasNext: (page + 1) * pageSize < kept.length,
  };
}

/** ASCII letters lower-cased, every other character kept: ids match as the registry matches SNs. */
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
}

/** The value a column sorts by; null for a value the page does not have (always sorted last). */
export function sortValue(state: PageState, id: string, key: SortKey, now: number): number | string | null {
  if (key === "id") return id;
  if (key === "registration") {
    const verdict = state.verdicts.get(id);
    return verdict === undefined ? null : verdict === null ? 0 : 1;
  }
  if (key === "age") return targetAgeMs(state, id, now);
  if (key === "speed") return state.tracks.get(id)?.speed ?? null;
  const i = liveIndex(state, id);
  if (i < 0) return null;
  const v = valuesAt(state.live!.positions, i);
  if (key === "altitude") return Number.isFinite(v.altitude) ? v.altitude : null;
  if (key === "heading") return Number.isFinite(v.heading) ? v.heading : null;
  return siteDistanceM(state.site, v.longitude, v.latitude);
}

/**
 * `ids` in the order of `sort`: values the page lacks last in either direction, equal values in id order, so the
 * order holds from one update to the next while the values do.
 */
export function sortedIds(state: PageState, ids: readonly string[], sort: SortOrder, now: number): string[] {
  const keyed = ids.map((id) => ({ id, value: sortValue(state, id, sort.key, now) }));
  const sign = sort.descending ? -1 : 1;
  keyed.sort((a, b) => {
    if (a.value === null || b.value === null) {
      if (a.value !== b.value) return a.value === null ? 1 : -1;
    } else if (a.value !== b.value) {
      return (a.value < b.value ? -1 : 1) * sign;
    }
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
  return keyed.map((entry) => entry.id);
}

/** The order after a click on the header of `key`: the other direction for the same column, else ascending. */
export function nextSort(current: SortOrder | null | undefined, key: SortKey): SortOrder {
  return current?.key === key ? { key, descending: !current.descending } : { key, descending: false };
}

/** The value cells of a table row: altitude, heading, speed, age, distance and bearing from the site. */
export function rowTexts(state: PageState, id: string, now: number): string[] {
  const i = liveIndex(state, id);
  if (i < 0) return ["—", "—", "—", "—", "—"];
  const v = valuesAt(state.live!.positions, i);
  const speed = state.tracks.get(id)?.speed ?? null;
  return [
    Number.isFinite(v.altitude) ? `${v.altitude.toFixed(1)} m` : "—",
    Number.isFinite(v.heading) ? `${v.heading.toFixed(1)}°` : "—",
    speed === null ? "—" : `${speed.toFixed(1)} m/s`,
    ageText(targetAgeMs(state, id, now)),
    rangeText(state.site, v.longitude, v.latitude),
  ];
}

/** The page a pager button leads to from the shown page; the same page when the button is disabled. */
export function steppedPage(view: ListView, step: 1 | -1): number {
  if (step === 1) return view.hasNext ? view.page + 1 : view.page;
  return Math.max(view.page - 1, 0);
}

// ---- selection --------------------------------------------------------------------------------------------------

export interface Selection {
  values: TargetValues;
  text: string;
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" ? value : fallback;
}

function valueLines(values: TargetValues): string {
  return (
    `经度 ${values.longitude.toFixed(6)} · 纬度 ${values.latitude.toFixed(6)}\n` +
    `相对高度 ${values.altitude.toFixed(1)} m · 航向 ${values.heading.toFixed(1)}°`
  );
}

/** Values and text of a selection, from what the map's `select` returned for `id`. */
export function selectionFromResult(id: string, result: unknown): Selection {
  if (!Array.isArray(result) || result.length < 4) {
    return { values: { ...DEMO_VALUES }, text: `${id} · ${DEMO_NOTE}\n${DEMO_VALUE_LINES}` };
  }
  const values: TargetValues = {
    longitude: numberOr(result[0], DEMO_VALUES.longitude),
    latitude: numberOr(result[1], DEMO_VALUES.latitude),
    altitude: numberOr(result[2], DEMO_VALUES.altitude),
    heading: numberOr(result[3], DEMO_VALUES.heading),
  };
  return { values, text: valueLines(values) };
}

// ---- live values ------------------------------------------------------------------------------------------------

/** What the page applies of one update message. */
export interface LiveUpdate {
  positions: Float64Array;
  ages: Float64Array;
  serverTimeMs: number;
  ids?: readonly string[] | undefined;
}

/**
 * Takes one update: ids (when sent), the block, and the selected target's values from it. A demo selection is
 * cleared by the first live ids. `now` is the page's clock (ms).
 */
export function applyUpdate(state: PageState, update: LiveUpdate, now: number): void {
  if (update.ids !== undefined) {
    const ids = update.ids;
    state.targetIds = ids;
    state.index = new Map(ids.map((id, i) => [id, i]));
    const firstSeen = new Map<string, number>();
    for (const id of ids) firstSeen.set(id, state.firstSeen.get(id) ?? now);
    const kept = state.firstSeen.get(state.selected);
    if (kept !== undefined && !firstSeen.has(state.selected)) firstSeen.set(state.selected, kept);
    state.firstSeen = firstSeen;
    if (ids.length > 0 && isDemoTarget(state.selected)) clearSelection(state);
  }
  state.live = { positions: update.positions, ages: update.ages, serverTimeMs: update.serverTimeMs };
  updateTracks(state);
  followSelected(state);
}

/** Each live target's speed from its reports; tracks of targets that left are dropped with the next id list. */
function updateTracks(state: PageState): void {
  const live = state.live!;
  const ids = state.targetIds;
  const count = Math.min(ids.length, Math.floor(live.positions.length / 4), live.ages.length);
  const tracks = state.tracks.size > count ? new Map<string, Track>() : state.tracks;
  for (let i = 0; i < count; i++) {
    const id = ids[i]!;
    const p = i * 4;
    const reportMs = live.serverTimeMs - live.ages[i]!;
    const previous = state.tracks.get(id);
    const longitude = live.positions[p]!;
    const latitude = live.positions[p + 1]!;
    if (previous !== undefined && reportMs <= previous.reportMs) {
      tracks.set(id, previous);
      continue;
    }
    const speed =
      previous === undefined
        ? null
        : distanceM(
            { longitude: previous.longitude, latitude: previous.latitude, altitude: 0, heading: 0 },
            { longitude, latitude, altitude: 0, heading: 0 },
          ) /
          ((reportMs - previous.reportMs) / 1000);
    tracks.set(id, { longitude, latitude, reportMs, speed });
  }
  state.tracks = tracks;
}

function clearSelection(state: PageState): void {
  state.selected = "";
  state.valuesPresent = false;
  state.selectionText = "未选中目标";
  state.selectedReportMs = null;
  state.lost = false;
  state.groundSpeed = null;
}

function liveIndex(state: PageState, id: string): number {
  const i = state.index.get(id);
  const live = state.live;
  if (i === undefined || live === null || (i + 1) * 4 > live.positions.length || i >= live.ages.length) return -1;
  return i;
}

function valuesAt(positions: Float64Array, i: number): TargetValues {
  const p = i * 4;
  return { longitude: positions[p]!, latitude: positions[p + 1]!, altitude: positions[p + 2]!, heading: positions[p + 3]! };
}

/** Metres between two positions on a sphere of the Earth's mean radius. */
export function distanceM(a: TargetValues, b: TargetValues): number {
  const rad = Math.PI / 180;
  const dLat = (b.latitude - a.latitude) * rad;
  const dLon = (b.longitude - a.longitude) * rad;
  const h =
    Math.sin(dLat / 2) ** 2 + Math.cos(a.latitude * rad) * Math.cos(b.latitude * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * 6_371_008.8 * Math.asin(Math.min(1, Math.sqrt(h)));
}

/** Initial bearing in degrees (0 north, clockwise, 0 ≤ b < 360) from `a` to `b` on a sphere. */
export function bearingDeg(a: TargetValues, b: TargetValues): number {
  const rad = Math.PI / 180;
  const y = Math.sin((b.longitude - a.longitude) * rad) * Math.cos(b.latitude * rad);
  const x =
    Math.cos(a.latitude * rad) * Math.sin(b.latitude * rad) -
    Math.sin(a.latitude * rad) * Math.cos(b.latitude * rad) * Math.cos((b.longitude - a.longitude) * rad);
  const deg = Math.atan2(y, x) / rad;
  return (deg + 360) % 360;
}

/** Metres from the site to a point at [longitude, latitude]; null without a site. */
export function siteDistanceM(site: readonly [number, number] | null, longitude: number, latitude: number): number | null {
  if (site === null) return null;
  return distanceM({ longitude: site[0], latitude: site[1], altitude: 0, heading: 0 }, { longitude, latitude, altitude: 0, heading: 0 });
}

/** "850 m · 045°" / "12.34 km · 270°" from the site to the point; "—" without a site. */
export function rangeText(site: readonly [number, number] | null, longitude: number, latitude: number): string {
  const metres = siteDistanceM(site, longitude, latitude);
  if (metres === null || site === null) return "—";
  const from: TargetValues = { longitude: site[0], latitude: site[1], altitude: 0, heading: 0 };
  const bearing = Math.round(bearingDeg(from, { longitude, latitude, altitude: 0, heading: 0 })) % 360;
  const distance = metres < 1000 ? `${Math.round(metres)} m` : `${(metres / 1000).toFixed(2)} km`;
  return `${distance} · ${String(bearing).padStart(3, "0")}°`;
}

/** The selected live target's values from the last block; a selected target that left the table becomes lost. */
function followSelected(state: PageState): void {
  if (state.selected === "" || isDemoTarget(state.selected)) return;
  const i = liveIndex(state, state.selected);
  if (i < 0) {
    if (state.selectedReportMs !== null) {
      state.lost = true;
      state.groundSpeed = null;
    }
    return;
  }
  state.lost = false;
  const live = state.live!;
  const values = valuesAt(live.positions, i);
  const reportMs = live.serverTimeMs - live.ages[i]!;
  const previous = state.selectedReportMs;
  if (previous !== null && state.valuesPresent && reportMs > previous) {
    state.groundSpeed = distanceM(state.values, values) / ((reportMs - previous) / 1000);
  }
  if (previous === null || reportMs !== previous) {
    state.values = values;
    state.selectedReportMs = reportMs;
  }
  state.valuesPresent = true;
  state.selectionText = valueLines(state.values);
}

/** Selects `id`: a live target takes its values from the last block, any other the map's answer (or the demo). */
export function selectTarget(state: PageState, id: string, mapResult: unknown): void {
  clearSelection(state);
  state.selected = id;
  if (liveIndex(state, id) >= 0) {
    followSelected(state);
    return;
  }
  if (!isDemoTarget(id) && !(Array.isArray(mapResult) && mapResult.length >= 4)) {
    state.selectionText = "无此目标的实时数据";
    return;
  }
  const selection = selectionFromResult(id, mapResult);
  state.values = selection.values;
  state.valuesPresent = true;
  state.selectionText = selection.text;
}

/** Age in ms, at page time `now`, of the live target `id`'s last report; null when it is not live. */
export function targetAgeMs(state: PageState, id: string, now: number): number | null {
  const i = liveIndex(state, id);
  if (i < 0) return null;
  const live = state.live!;
  return Math.max(0, live.ages[i]! + (now - live.serverTimeMs));
}

/** "静默 {n} s" for a live target silent for more than SILENT_AFTER_MS; "" otherwise. */
export function silentText(ageMs: number | null): string {
  return ageMs !== null && ageMs > SILENT_AFTER_MS ? `静默 ${Math.floor(ageMs / 1000)} s` : "";
}

/** Milliseconds as an age: "{n} ms" below 10 s, then "{n} s"; "—" when unknown. */
export function ageText(ms: number | null): string {
  if (ms === null) return "—";
  return ms < 10_000 ? `${Math.round(ms)} ms` : `${Math.floor(ms / 1000)} s`;
}

function durationText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
}

// ---- registration -----------------------------------------------------------------------------------------------

export interface RegistrationMark {
  text: string;
  /** "ok" or "warn". */
  tone: string;
  title: string;
}

/** The mark of a target whose registration is known; null while it is not. */
export function registrationMark(verdict: RegistryMatch | null | undefined): RegistrationMark | null {
  if (verdict === undefined) return null;
  if (verdict === null) return { text: "⚠ 未登记", tone: "warn", title: "本地数据库无此 SN" };
  return { text: "✔ 已登记", tone: "ok", title: `SN ${verdict.serialNo} · 登记人 ${registrant(verdict)}` };
}

function registrant(match: RegistryMatch): string {
  return match.ownerName === "" ? "—" : match.ownerName;
}

/** The ids of `targetIds` the registry is known to lack, in list order. */
export function unregisteredIds(targetIds: readonly string[], verdicts: Verdicts): string[] {
  return targetIds.filter((id) => verdicts.get(id) === null);
}

// Both inputs are replaced, never changed in place, so the last count stays valid while they are the same objects:
// the texts are derived on every update, the count changes only with the ids or a reply.
let lastCount: { ids: readonly string[]; verdicts: Verdicts; count: number } | null = null;

function unregisteredCount(targetIds: readonly string[], verdicts: Verdicts): number {
  if (lastCount === null || lastCount.ids !== targetIds || lastCount.verdicts !== verdicts) {
    lastCount = { ids: targetIds, verdicts, count: unregisteredIds(targetIds, verdicts).length };
  }
  return lastCount.count;
}

/**
 * The verdicts of a match reply for the ids that were asked: each id is its record, or null when the reply does not
 * name it. Null when the reply does not have the expected shape.
 */
export function verdictsFromReply(asked: readonly string[], reply: unknown): Map<string, RegistryMatch | null> | null {
  if (!isObject(reply) || !isObject(reply.matches)) return null;
  const matches = reply.matches;
  const out = new Map<string, RegistryMatch | null>();
  for (const id of asked) {
    const m = Object.hasOwn(matches, id) ? matches[id] : undefined;
    out.set(id, isObject(m) ? toMatch(m) : null);
  }
  return out;
}

function toMatch(m: JsonObject): RegistryMatch {
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    id: text(m.id),
    serialNo: text(m.serialNo),
    uasCode: text(m.uasCode),
    modelName: text(m.modelName),
    ownerName: text(m.ownerName),
  };
}

/** The registry page's search for `id`. Ids come from radio broadcasts, so they are encoded. */
export function registryHref(id: string): string {
  let encoded: string;
  try {
    encoded = encodeURIComponent(id);
  } catch {
    // A lone surrogate cannot be encoded; the registry could not hold such an SN either.
    encoded = encodeURIComponent(id.replace(/[\uD800-\uDFFF]/g, "\uFFFD"));
  }
  return `/?q=${encoded}`;
}

// ---- worker and status texts ------------------------------------------------------------------------------------

/** The connection text for a worker message's `status` (anything but a string counts as an unknown status). */
export function connectionText(status: unknown): string {
  switch (status) {
    case "connected":
      return CONNECTED_TEXT;
    case "disconnected":
      return DISCONNECTED_TEXT;
    case "connecting":
      return CONNECTING_TEXT;
    default:
      return CONNECTION_FAULT_TEXT;
  }
}

/** The input mode text of a realtime status reply. */
export function inputModeText(reply: JsonObject): string {
  return reply.mode === "synthetic-input-enabled"
    ? "隔离仿真输入已开启；全部为模拟数据。"
    : "设备接收模式；请确认连接与解码状态。";
}

export interface MapStatus {
  text: string;
  mode: string;
  /** The map source changed since the previous reply: tiles must be requested again. */
  refresh: boolean;
}

/** The map status text of a maps status reply, and whether the map must re-request its tiles. */
export function mapStatus(reply: JsonObject, lastMode: string | null): MapStatus {
  const mode = typeof reply.mode === "string" ? reply.mode : "offline";
  let source: string;
  if (reply.keyConfigured === false) source = "离线卫星与战术网格（未配置天地图密钥）";
  else if (mode === "offline") source = "在线卫星暂不可用，已自动切到离线资源";
  else source = "天地图卫星在线优先 / 本地缓存";
  return {
    text: `${source} · 缺失瓦片累计 ${jsonText(reply.missingTiles)}`,
    mode,
    refresh: lastMode !== null && lastMode !== mode,
  };
}

/** A member written as its JSON text; an absent member reads "null". */
export function jsonText(value: unknown): string {
  return JSON.stringify(value) ?? "null";
}

// ---- derived texts ----------------------------------------------------------------------------------------------

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** Local time of day, "HH:MM:SS"; "--:--:--" before the first event. */
export function clockText(ms: number | null): string {
  if (ms === null) return "--:--:--";
  const t = new Date(ms);
  return `${pad2(t.getHours())}:${pad2(t.getMinutes())}:${pad2(t.getSeconds())}`;
}

export function delayText(delay: number | null): string {
  return delay === null ? "—" : String(Math.round(delay));
}

/** Texts and attribute values the layouts show, by binding key. Every layout shows a subset. */
export type ViewTexts = Record<string, string>;

/** How the selected entry stands: the texts of the alert banner, the target card and the verdict depend on it. */
export type SelectedStanding = "none" | "demo" | "absent" | "live" | "silent" | "lost";

export function selectedStanding(state: PageState, now: number): SelectedStanding {
  if (state.selected === "") return "none";
  if (state.lost) return "lost";
  const age = targetAgeMs(state, state.selected, now);
  if (age === null) {
    if (isDemoTarget(state.selected)) return "demo";
    return state.selectedReportMs === null ? "absent" : "lost";
  }
  return age > SILENT_AFTER_MS ? "silent" : "live";
}

/** `now`: the page's clock (ms); ages and the stream delay are measured to it. */
export function viewTexts(state: PageState, now: number): ViewTexts {
  const count = state.targetIds.length;
  const v = state.values;
  const present = state.valuesPresent;
  const connection = state.connectionText;
  const connected = connection === CONNECTED_TEXT;
  const connectionTone = connected ? "ok" : connection === CONNECTING_TEXT || connection === DISCONNECTED_TEXT ? "warn" : "bad";
  // The stream's own delay: how long ago the station built the last update the page has.
  const streamDelay = state.live === null ? null : Math.max(0, now - state.live.serverTimeMs);
  const delay = delayText(streamDelay);
  const standing = selectedStanding(state, now);
  const selectedAge =
    state.selectedReportMs === null || standing === "demo" || standing === "none" || standing === "absent"
      ? null
      : Math.max(0, now - state.selectedReportMs);
  const verdict = state.verdicts.get(state.selected);
  const unregistered = unregisteredCount(state.targetIds, state.verdicts);
  const id = state.selected === "" ? "—" : state.selected;
  const lostLine = `目标丢失 · 最后位置 ${v.longitude.toFixed(6)}, ${v.latitude.toFixed(6)} · ${clockText(state.selectedReportMs)}`;
  const firstSeen = state.firstSeen.get(state.selected);
  const tracked = standing === "live" || standing === "silent" || standing === "lost";
  const standingText = {
    none: "—",
    demo: "● 演示条目",
    absent: "● 无实时数据",
    live: "● 实时报文",
    silent: `● ${silentText(selectedAge)}`,
    lost: "● 目标丢失",
  }[standing];
  const alert = {
    none: "未选中目标",
    demo: `${id}: 演示条目，不是接收到的数据`,
    absent: `${id}: 无实时数据`,
    live: connected ? `${id}: 目标信号正常 · 数据年龄 ${ageText(selectedAge)}` : `${id}: 实时通道未连接 · 显示最后已知值`,
    silent: `${id}: 信号${silentText(selectedAge)} · 显示最后已知值`,
    lost: `${id}: ${lostLine}`,
  }[standing];
  const alertTone = standing === "live" && connected ? "ok" : standing === "lost" ? "bad" : "warn";
  const selectionText = standing === "lost" ? `${lostLine}\n最后值：${valueLines(v).replace("\n", " · ")}` : state.selectionText;
  return {
    selected: state.selected,
    capsuleControl: `当前选中: ${id}`,
    capsuleConnection: connection,
    capsuleConnectionClass: `mc-capsule-item mc-capsule-connection ${connectionTone}`,
    fleetCaption: `机队概览 · ${count}架在线`,
    singleCaption: `单机工作台 · ${id}`,
    alertMessage: alert,
    alertClass: `mc-map-alert-banner ${alertTone}`,
    countTag: `${count} 目标`,
    dockTargetsTab: `无人机态势列表 (${count})`,
    infoBar: `当前在线目标 ${count} 架，数据延迟 ${delay} ms`,
    longitude: present ? v.longitude.toFixed(6) : "—",
    latitude: present ? v.latitude.toFixed(6) : "—",
    altitude: present ? `${v.altitude.toFixed(1)} m` : "—",
    heading: present ? `${v.heading.toFixed(1)}°` : "—",
    metricGridClass: standing === "lost" || standing === "silent" ? "mc-metric-grid stale" : "mc-metric-grid",
    siteRange: present && standing !== "demo" ? rangeText(state.site, v.longitude, v.latitude) : "—",
    compassTransform: `rotate(${present ? v.heading : 0}, 50, 50)`,
    arrowTransform: `rotate(${present ? v.heading : 0}, 40, 40)`,
    groundSpeed: state.groundSpeed === null || standing !== "live" ? "—" : `${state.groundSpeed.toFixed(1)} m/s`,
    // A lost target's time ends with its last report.
    flightTime:
      tracked && firstSeen !== undefined
        ? durationText((standing === "lost" ? Math.min(now, state.selectedReportMs ?? now) : now) - firstSeen)
        : "—",
    selectionText,
    ageTag: ageText(selectedAge),
    ageClass: standing === "live" || selectedAge === null ? "mc-age-tag" : "mc-age-tag stale",
    selectedState: standingText,
    registrationState: tracked ? (registrationMark(verdict)?.text ?? "核验中") : "—",
    // A registered target opens the registry on its own record (searched by the SN as registered).
    registryHref: registryHref(verdict ? verdict.serialNo : state.selected),
    unregisteredCount: `未登记 ${state.verdictsKnown ? unregistered : "—"} 架`,
    unregisteredClass: state.verdictsKnown && unregistered > 0 ? "mc-unreg-count warn" : "mc-unreg-count",
    verdictMatch:
      verdict === undefined
        ? ""
        : verdict === null
          ? "未登记：本地数据库无此 SN"
          : `已登记：${verdict.serialNo} · ${registrant(verdict)}`,
    selectedMark: registrationMark(verdict)?.text ?? "",
    selectedMarkClass: `mc-reg-mark ${registrationMark(verdict)?.tone ?? ""}`.trim(),
    verdictMatchClass:
      verdict === undefined ? "mc-verdict-match" : `mc-verdict-match ${verdict === null ? "warn" : "ok"}`,
    connection,
    connectionClass: `mc-link-chip ${connectionTone}`,
    inputMode: state.inputModeText,
    mapStatus: state.mapStatusText,
    dockSubstatus: `${connection} ｜ ${state.inputModeText}`,
    linkCard: `数据延迟：${delay} ms\n输入模式：${state.inputModeText}\n服务状态：${connection}`,
    verdictTarget: `研判标的：${id}`,
    verdictText: {
      none: "请从左侧选择目标进行比对",
      demo: "演示条目不是接收到的数据，无可核验的广播帧。",
      absent: "尚未收到该目标的 RID 广播帧。",
      live: "已捕获 RID 广播帧，可一键跳转本地数据库核验 SN 匹配记录。",
      silent: "已捕获 RID 广播帧（当前静默），可一键跳转本地数据库核验 SN 匹配记录。",
      lost: "目标已丢失；可按最后收到的编号跳转本地数据库核验 SN 匹配记录。",
    }[standing],
  };
}
