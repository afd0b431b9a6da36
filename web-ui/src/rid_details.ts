// The Remote-ID details of the selected target (GET "/api/realtime/targets/{id}"): reply decoder, the rows the
// dossier shows, the operator mark and its line to the aircraft for the map, and a small panel that follows the
// selection. Values the broadcasts did not give read "—"; the age of the last message is always shown.

export const RID_DETAILS_PATH = "/api/realtime/targets/";
/** How often the selected target's details are asked for again. */
export const RID_DETAILS_REFRESH_MS = 2000;
export const UNKNOWN = "—";

export interface RidClassification {
  category: string;
  class: string | null;
}

export interface RidDetails {
  idType: string;
  uaType: string;
  serialValid: boolean;
  speedMps: number | null;
  verticalSpeedMps: number | null;
  heightM: number | null;
  status: string | null;
  operatorId: string | null;
  operatorLatitude: number | null;
  operatorLongitude: number | null;
  selfId: string | null;
  classification: RidClassification | null;
  rssi: number | null;
  source: string;
  lastMessageMs: number;
}

export type RidDetailsResult =
  | { kind: "details"; details: RidDetails }
  | { kind: "none" }
  | { kind: "error" };

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const numberOrNull = (v: unknown): number | null | undefined =>
  v === null ? null : typeof v === "number" && Number.isFinite(v) ? v : undefined;
const stringOrNull = (v: unknown): string | null | undefined =>
  v === null ? null : typeof v === "string" ? v : undefined;

/** The reply, or null when it does not have the shape of the details. */
export function decodeRidDetails(v: unknown): RidDetails | null {
  if (!isRecord(v)) return null;
  const nums = ["speedMps", "verticalSpeedMps", "heightM", "operatorLatitude", "operatorLongitude", "rssi"] as const;
  const strs = ["status", "operatorId", "selfId"] as const;
  const out: Partial<Record<string, unknown>> = {};
  for (const k of nums) {
    const n = numberOrNull(v[k]);
    if (n === undefined) return null;
    out[k] = n;
  }
  for (const k of strs) {
    const s = stringOrNull(v[k]);
    if (s === undefined) return null;
    out[k] = s;
  }
  const c = v.classification;
  let classification: RidClassification | null = null;
  if (c !== null) {
    if (!isRecord(c) || typeof c.category !== "string" || stringOrNull(c.class) === undefined) return null;
    classification = { category: c.category, class: c.class as string | null };
  }
  if (
    typeof v.idType !== "string" ||
    typeof v.uaType !== "string" ||
    typeof v.serialValid !== "boolean" ||
    typeof v.source !== "string" ||
    typeof v.lastMessageMs !== "number" ||
    !Number.isFinite(v.lastMessageMs)
  )
    return null;
  return {
    ...(out as Omit<RidDetails, "idType" | "uaType" | "serialValid" | "source" | "lastMessageMs" | "classification">),
    idType: v.idType,
    uaType: v.uaType,
    serialValid: v.serialValid,
    classification,
    source: v.source,
    lastMessageMs: v.lastMessageMs,
  };
}

/** Asks the station for the details of `id`: 404 means it holds none. */
export async function loadRidDetails(
  fetchFn: (path: string) => Promise<Response>,
  id: string,
): Promise<RidDetailsResult> {
  try {
    const response = await fetchFn(RID_DETAILS_PATH + encodeURIComponent(id));
    if (response.status === 404) return { kind: "none" };
    if (!response.ok) return { kind: "error" };
    const details = decodeRidDetails(await response.json());
    return details === null ? { kind: "error" } : { kind: "details", details };
  } catch {
    return { kind: "error" };
  }
}

const ID_TYPES: Record<string, string> = {
  "serial-number": "产品序列号",
  "caa-registration": "民航注册号",
  "utm-uuid": "UTM 会话 UUID",
  "specific-session-id": "特定会话 ID",
};
const UA_TYPES: Record<string, string> = {
  none: "未声明",
  aeroplane: "固定翼",
  "helicopter-or-multirotor": "直升机/多旋翼",
  gyroplane: "旋翼机",
  "hybrid-lift": "垂直起降固定翼",
  ornithopter: "扑翼机",
  glider: "滑翔机",
  kite: "风筝",
  "free-balloon": "自由气球",
  "captive-balloon": "系留气球",
  airship: "飞艇",
  "free-fall-parachute": "降落伞",
  rocket: "火箭",
  "tethered-powered-aircraft": "系留动力航空器",
  "ground-obstacle": "地面障碍物",
  other: "其他",
};
const STATUSES: Record<string, string> = {
  undeclared: "未声明",
  ground: "地面",
  airborne: "空中",
  emergency: "紧急",
  "remote-id-system-failure": "Remote-ID 系统故障",
};
const CATEGORIES: Record<string, string> = { undeclared: "类别未声明", open: "开放类", specific: "特定类", certified: "审定类" };

const fixed = (v: number | null, digits: number, unit: string): string =>
  v === null ? UNKNOWN : `${v.toFixed(digits)} ${unit}`;

/** How long ago, in whole seconds. */
export function ageText(lastMessageMs: number, nowMs: number): string {
  const seconds = Math.max(0, Math.floor((nowMs - lastMessageMs) / 1000));
  return seconds < 1 ? "刚刚" : `${seconds} 秒前`;
}

/** [label, value] rows of the dossier, in display order. */
export function ridDetailRows(d: RidDetails, nowMs: number): [string, string][] {
  const operator =
    d.operatorLatitude === null || d.operatorLongitude === null
      ? UNKNOWN
      : `${d.operatorLatitude.toFixed(6)}, ${d.operatorLongitude.toFixed(6)}`;
  const classification =
    d.classification === null
      ? UNKNOWN
      : `欧盟 ${CATEGORIES[d.classification.category] ?? d.classification.category}${
          d.classification.class === null ? "" : ` ${d.classification.class}`
        }`;
  const serialForm =
    d.idType !== "serial-number" ? UNKNOWN : d.serialValid ? "符合 CTA-2063-A" : "不符合 CTA-2063-A";
  return [
    ["ID 类型", ID_TYPES[d.idType] ?? d.idType],
    ["序列号格式", serialForm],
    ["航空器类型", UA_TYPES[d.uaType] ?? d.uaType],
    ["运行状态", d.status === null ? UNKNOWN : (STATUSES[d.status] ?? d.status)],
    ["水平速度", fixed(d.speedMps, 2, "m/s")],
    ["垂直速度", fixed(d.verticalSpeedMps, 1, "m/s")],
    ["高度", fixed(d.heightM, 1, "m")],
    ["操作员 ID", d.operatorId ?? UNKNOWN],
    ["操作员位置", operator],
    ["自述信息", d.selfId ?? UNKNOWN],
    ["分类", classification],
    ["信号强度", d.rssi === null ? UNKNOWN : `${d.rssi} dBm`],
    ["来源", d.source],
    ["最后报文", ageText(d.lastMessageMs, nowMs)],
  ];
}

export interface OperatorLink {
  /** [longitude, latitude] of the operator. */
  operator: [number, number];
  /** The thin line from the aircraft to the operator, as [longitude, latitude] pairs. */
  line: [[number, number], [number, number]];
}

/** The operator's [longitude, latitude], or null when the broadcasts did not give it. */
export function operatorPosition(d: RidDetails | null): [number, number] | null {
  if (d === null || d.operatorLatitude === null || d.operatorLongitude === null) return null;
  return [d.operatorLongitude, d.operatorLatitude];
}

/**
 * The operator mark and its line to the aircraft ([longitude, latitude, ...] as the map holds it); null when either
 * position is unknown.
 */
export function operatorLink(operator: readonly number[] | null, aircraft: readonly number[]): OperatorLink | null {
  if (operator === null || operator.length < 2 || aircraft.length < 2) return null;
  const [lon, lat] = aircraft as [number, number];
  const [opLon, opLat] = operator as [number, number];
  if (![lon, lat, opLon, opLat].every(Number.isFinite)) return null;
  return { operator: [opLon, opLat], line: [[lon, lat], [opLon, opLat]] };
}

/** The rows of the selected target's card in layouts A and B: what an operator needs at a glance. */
export const COMPACT_ROWS: readonly string[] = ["ID 类型", "运行状态", "水平速度", "高度", "操作员 ID", "操作员位置", "最后报文"];

/**
 * Fills `container` with the title and the rows (or a line saying why there are none). DOM text only. `compact`:
 * only COMPACT_ROWS.
 */
export function renderRidDetails(
  container: HTMLElement,
  result: RidDetailsResult | { kind: "loading" } | null,
  nowMs: number,
  compact = false,
): void {
  const title = document.createElement("h3");
  title.className = "mc-card-title";
  title.textContent = "Remote-ID 广播信息";
  const nodes: HTMLElement[] = [title];
  if (result === null || result.kind !== "details") {
    const p = document.createElement("p");
    p.className = "mc-card-text";
    p.dataset.ridState = result === null ? "idle" : result.kind;
    p.textContent =
      result === null
        ? "未选择目标"
        : result.kind === "loading"
          ? "正在读取 Remote-ID 信息…"
          : result.kind === "none"
            ? "该目标没有 Remote-ID 广播信息"
            : "Remote-ID 信息读取失败";
    nodes.push(p);
  } else {
    const list = document.createElement("dl");
    list.className = compact ? "mc-rid-details compact" : "mc-rid-details";
    for (const [label, value] of ridDetailRows(result.details, nowMs)) {
      if (compact && !COMPACT_ROWS.includes(label)) continue;
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.textContent = value;
      list.append(dt, dd);
    }
    nodes.push(list);
  }
  container.replaceChildren(...nodes);
}

/** Follows the selected target: asks for its details now and every RID_DETAILS_REFRESH_MS, and shows them. */
export class RidDetailsPanel {
  private container: HTMLElement | null = null;
  private compact = false;
  private id = "";
  private result: RidDetailsResult | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private generation = 0;

  /** `onDetails` hears every change of the selected target's details (null: none). */
  constructor(
    private readonly fetchFn: (path: string) => Promise<Response>,
    private readonly now: () => number = () => Date.now(),
    private readonly onDetails: (details: RidDetails | null) => void = () => {},
  ) {}

  /** The latest details of the selected target, or null. */
  get details(): RidDetails | null {
    return this.result?.kind === "details" ? this.result.details : null;
  }

  /** Draws into `container` (null: the layout has no place for it); `compact`: the card's few rows. */
  mount(container: HTMLElement | null, compact = false): void {
    this.container = container;
    this.compact = compact;
    this.draw();
  }

  select(id: string): void {
    if (id === this.id) return;
    this.id = id;
    this.result = null;
    this.onDetails(null);
    this.generation += 1;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.draw();
    if (id === "") return;
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), RID_DETAILS_REFRESH_MS);
  }

  stop(): void {
    this.select("");
  }

  private async refresh(): Promise<void> {
    const generation = this.generation;
    const result = await loadRidDetails(this.fetchFn, this.id);
    if (generation !== this.generation) return;  // the selection moved on
    this.result = result;
    this.onDetails(this.details);
    this.draw();
  }

  private draw(): void {
    if (this.container === null) return;
    renderRidDetails(this.container, this.id === "" ? null : (this.result ?? { kind: "loading" }), this.now(), this.compact);
  }
}
