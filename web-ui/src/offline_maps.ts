// The "离线地图准备" panel in the realtime workspace's map controls: an area (the map's current view, a rectangle
// dragged on the map, or typed bounds) and a zoom range, the tile count and an estimated size before the start, then the station's job with a
// progress bar (counts, speed, time left) and its result, and the offline files the map status lists. One
// `OfflineMapsPanel` lives as long as the page; `mount` draws it into each new layout's map area.
// Runs on the browser's main thread; every request is an asynchronous task.

import { fetchJsonObject, isObject, type JsonObject } from "./realtime_model";

export const PREPARE_PATH = "/api/maps/prepare";
export const MAPS_STATUS_PATH = "/api/maps/status";
export const POLL_MS = 1_000;
/** The station's limits: tiles per job over both layers, and the deepest zoom. */
export const MAX_TILES = 200_000;
export const MAX_ZOOM = 18;
const LAYERS = 2;
/** The size estimate assumes this many bytes a tile (satellite picture and labels averaged). */
export const ESTIMATED_TILE_BYTES = 15_000;
const MAX_LATITUDE = 85.0511287798066;

export const TITLE = "离线地图准备";
export const NO_KEY = "未配置天地图密钥（TIANDITU_TOKEN），无法准备离线地图";
export const NO_VIEW = "地图尚未加载，无法读取当前视图";
export const UNREACHABLE = "请求失败，请核对服务状态。";
export const DRAW = "框选区域";
export const DRAW_HINT = "在地图上拖动以框选区域，按 Esc 或再次点击“框选区域”取消";
/** A drag shorter than this many pixels either way draws nothing (a click). */
export const MIN_DRAG_PX = 4;

export interface Area {
  west: number;
  south: number;
  east: number;
  north: number;
}

export interface PrepareProgress {
  state: string;
  total: number;
  done: number;
  failed: number;
  bytes: number;
  startedAt: number | null;
}

function gridIndex(fraction: number, z: number): number {
  const side = 2 ** z;
  return Math.min(side - 1, Math.max(0, Math.floor(fraction * side)));
}

export function tileColumn(lon: number, z: number): number {
  return gridIndex((lon + 180) / 360, z);
}

export function tileRow(lat: number, z: number): number {
  const phi = (Math.min(MAX_LATITUDE, Math.max(-MAX_LATITUDE, lat)) * Math.PI) / 180;
  return gridIndex((1 - Math.asinh(Math.tan(phi)) / Math.PI) / 2, z);
}

/** Tiles of both layers covering the area from zoom `min` to `max`; west > east crosses the 180th meridian. */
export function tileCount(area: Area, min: number, max: number): number {
  let total = 0;
  for (let z = min; z <= max; z++) {
    const rows = tileRow(area.south, z) - tileRow(area.north, z) + 1;
    const west = tileColumn(area.west, z);
    const east = tileColumn(area.east, z);
    const columns = area.west <= area.east ? east - west + 1 : Math.min(2 ** z, 2 ** z - west + east + 1);
    total += rows * columns * LAYERS;
    if (total > MAX_TILES) return total;
  }
  return total;
}

/** The reason the request cannot start (the station's own wording), or null. */
export function requestProblem(area: Area, min: number, max: number): string | null {
  const values = [area.west, area.south, area.east, area.north];
  if (values.some((v) => !Number.isFinite(v)) || [area.west, area.east].some((v) => v < -180 || v > 180) ||
      area.south < -90 || area.north > 90) {
    return "区域坐标无效：经度应在 -180 至 180 之间，纬度应在 -90 至 90 之间";
  }
  if (area.south >= area.north || area.west === area.east) return "区域为空：请框选一个范围";
  if (!Number.isInteger(min) || !Number.isInteger(max) || min < 0) return "缩放级别无效：请输入 0–18 的整数";
  if (min > max) return "缩放级别无效：最小级别不能大于最大级别";
  if (max > MAX_ZOOM) return "缩放级别无效：最大级别为 18";
  if (tileCount(area, min, max) > MAX_TILES) return "区域过大：一次最多准备 200000 张瓦片，请缩小范围或降低最大级别";
  return null;
}

function roundDegrees(v: number): number {
  return Math.round(v * 1e6) / 1e6;
}

/**
 * The area covering `corners` ([longitude, latitude] points, longitudes unwrapped as the map gives them where the
 * world repeats): west and east brought into -180…180 (west > east when the area crosses the 180th meridian, a span
 * of 360° or more is the whole world), latitudes within the map's. Null without a finite corner or for an empty area.
 */
export function boundsArea(corners: readonly (readonly number[])[]): Area | null {
  if (corners.length === 0 || corners.some((c) => c.length < 2 || !Number.isFinite(c[0]) || !Number.isFinite(c[1]))) {
    return null;
  }
  const lngs = corners.map((c) => c[0]!);
  const lats = corners.map((c) => Math.min(MAX_LATITUDE, Math.max(-MAX_LATITUDE, c[1]!)));
  const [low, high] = [Math.min(...lngs), Math.max(...lngs)];
  const whole = high - low >= 360;
  // West lands in [-180, 180), east in (-180, 180], so an edge on the meridian stays on its own side.
  const west = whole ? -180 : roundDegrees(((((low + 180) % 360) + 360) % 360) - 180);
  const east = whole ? 180 : roundDegrees(180 - ((((180 - high) % 360) + 360) % 360));
  const area = { west, south: roundDegrees(Math.min(...lats)), east, north: roundDegrees(Math.max(...lats)) };
  return area.west === area.east || area.south >= area.north ? null : area;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

export function readProgress(reply: unknown): PrepareProgress | null {
  if (!isObject(reply) || typeof reply.state !== "string") return null;
  const n = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    state: reply.state,
    total: n(reply.total),
    done: n(reply.done),
    failed: n(reply.failed),
    bytes: n(reply.bytes),
    startedAt: typeof reply.startedAt === "number" ? reply.startedAt : null,
  };
}

/** A progress sample the speed is measured from: the first one seen while the job ran. */
export interface Sample {
  at: number;
  finished: number;
}

export interface ProgressView {
  percent: number;
  counts: string;
  speed: string;
  left: string;
  result: string;
  kind: "" | "ok" | "error" | "busy";
}

/** What the progress bar and its lines say; "—" for what the station's replies do not tell yet. */
export function progressView(p: PrepareProgress, since: Sample | null, now: number): ProgressView {
  const finished = p.done + p.failed;
  const percent = p.total > 0 ? Math.min(100, (100 * finished) / p.total) : 0;
  const counts = `${finished} / ${p.total} 张（失败 ${p.failed}），${formatBytes(p.bytes)}`;
  let speed = "—";
  let left = "—";
  const active = p.state === "running" || p.state === "paused";
  if (active && since !== null && now > since.at && finished > since.finished) {
    const rate = ((finished - since.finished) * 1000) / (now - since.at);
    speed = `${rate.toFixed(1)} 张/秒`;
    left = `约 ${formatDuration((p.total - finished) / rate)}`;
  }
  let result = "";
  let kind: ProgressView["kind"] = "";
  if (p.state === "running") [result, kind] = ["正在准备…", "busy"];
  else if (p.state === "paused") [result, kind] = ["在线服务请求失败，暂停 30 秒后继续", "busy"];
  else if (p.state === "done" && p.failed === 0) [result, kind] = [`完成：${p.done} 张瓦片已存入离线文件`, "ok"];
  else if (p.state === "done") [result, kind] = [`完成，但 ${p.failed} 张获取失败：再次开始可补齐`, "error"];
  else if (p.state.startsWith("failed")) [result, kind] = [`失败：${p.state.replace(/^failed:\s*/, "")}`, "error"];
  else if (p.state === "idle" && p.total > 0) [result, kind] = ["已取消", ""];
  return { percent, counts, speed, left, result, kind };
}

export interface OfflineMapsEnv {
  fetch: (path: string, init?: RequestInit) => Promise<Response>;
  setTimeout: (callback: () => void, ms: number) => unknown;
  now: () => number;
  /** The map's current view as [west, south, east, north], or null while there is no map. */
  viewBounds: () => readonly number[] | null;
  /** The map's container element (drawing happens over it), or null while there is no map. */
  mapElement?: () => HTMLElement | null;
  /** The [longitude, latitude] at a pixel of the map's container, or null while there is no map. */
  unproject?: (x: number, y: number) => readonly number[] | null;
}

const PANEL_MARKUP = `
<button type="button" class="om-toggle" data-om="toggle" aria-expanded="false">🗺️ ${TITLE}</button>
<section class="om-panel" data-om="panel" hidden aria-label="${TITLE}">
  <div class="om-head"><h3 class="om-title">${TITLE}</h3><button type="button" data-om="close" title="收起">✕</button></div>
  <div class="om-row">
    <button type="button" data-om="view">使用当前视图</button>
    <button type="button" data-om="draw" aria-pressed="false">${DRAW}</button>
    <span class="om-hint" data-om="viewHint"></span>
  </div>
  <div class="om-grid">
    <label>西 <input data-om-field="west" inputmode="decimal"></label>
    <label>东 <input data-om-field="east" inputmode="decimal"></label>
    <label>南 <input data-om-field="south" inputmode="decimal"></label>
    <label>北 <input data-om-field="north" inputmode="decimal"></label>
    <label>最小级别 <input data-om-field="minZoom" inputmode="numeric"></label>
    <label>最大级别 <input data-om-field="maxZoom" inputmode="numeric"></label>
  </div>
  <div class="om-estimate" data-om="estimate"></div>
  <div class="om-row">
    <button type="button" class="om-start" data-om="start">开始准备</button>
    <button type="button" data-om="cancel">取消任务</button>
  </div>
  <div class="om-message" data-om="message" role="status"></div>
  <div class="om-progress" data-om="progressBox" hidden>
    <progress data-om="bar" max="100" value="0"></progress>
    <div data-om="counts"></div>
    <div>速度 <span data-om="speed">—</span> · 剩余 <span data-om="left">—</span></div>
    <div class="om-result" data-om="result" role="status"></div>
  </div>
  <div class="om-files"><span>离线文件：</span><span data-om="files">—</span></div>
</section>`;

type Field = "west" | "south" | "east" | "north" | "minZoom" | "maxZoom";

export class OfflineMapsPanel {
  private host: HTMLElement | null = null;
  private open = false;
  private values: Record<Field, string> = { west: "", south: "", east: "", north: "", minZoom: "10", maxZoom: "14" };
  private keyConfigured: boolean | null = null;
  private files: string | null = null;
  private progress: PrepareProgress | null = null;
  private since: Sample | null = null;
  private message = "";
  private messageKind: "" | "error" = "";
  private polling = false;
  private submitting = false;
  /** While drawing: the layer over the map that takes the drag (so the map does not pan), and its Esc listener. */
  private draw: { layer: HTMLElement; onKey: (event: KeyboardEvent) => void } | null = null;
  /** The outcome line last brought into view, so that it is scrolled to once per change. */
  private shownOutcome = "";

  constructor(
    private readonly env: OfflineMapsEnv,
    private readonly signal?: AbortSignal,
  ) {}

  /** Draws the panel into `host` (a new layout's map area); null: the layout has none. */
  mount(host: HTMLElement | null): void {
    this.host = host;
    if (host === null || host.querySelector(".om-box") !== null) {
      this.render();
      return;
    }
    const box = document.createElement("div");
    box.className = "om-box";
    box.innerHTML = PANEL_MARKUP;
    host.append(box);
    box.addEventListener("click", (event) => this.onClick(event));
    box.addEventListener("input", (event) => {
      const input = event.target as HTMLInputElement;
      const field = input.dataset.omField as Field | undefined;
      if (field === undefined) return;
      this.values[field] = input.value;
      this.render();
    });
    for (const input of box.querySelectorAll<HTMLInputElement>("[data-om-field]")) {
      input.value = this.values[input.dataset.omField as Field];
    }
    this.render();
  }

  private element<T extends HTMLElement = HTMLElement>(name: string): T | null {
    return this.host?.querySelector<T>(`[data-om=${name}]`) ?? null;
  }

  private onClick(event: Event): void {
    const action = (event.target as HTMLElement).closest<HTMLElement>("[data-om]")?.dataset.om;
    if (action === "toggle" || action === "close") {
      this.open = action === "toggle" && !this.open;
      if (this.open) void this.refresh();
      this.render();
    } else if (action === "view") {
      this.useView();
    } else if (action === "draw") {
      if (this.draw === null) this.startDrawing();
      else this.stopDrawing();
    } else if (action === "start") {
      void this.start();
    } else if (action === "cancel") {
      void this.cancel();
    }
  }

  private request(): { area: Area; min: number; max: number } {
    const num = (f: Field) => (this.values[f].trim() === "" ? Number.NaN : Number(this.values[f]));
    return {
      area: { west: num("west"), south: num("south"), east: num("east"), north: num("north") },
      min: num("minZoom"),
      max: num("maxZoom"),
    };
  }

  private useView(): void {
    const b = this.env.viewBounds();
    const area = b !== null && b.length === 4 ? boundsArea([[b[0]!, b[1]!], [b[2]!, b[3]!]]) : null;
    if (area === null) {
      this.setMessage(NO_VIEW, "error");
      return;
    }
    this.useArea(area);
  }

  private useArea(area: Area): void {
    this.values.west = String(area.west);
    this.values.east = String(area.east);
    this.values.south = String(area.south);
    this.values.north = String(area.north);
    for (const input of this.host?.querySelectorAll<HTMLInputElement>("[data-om-field]") ?? []) {
      input.value = this.values[input.dataset.omField as Field];
    }
    this.setMessage("", "");
  }

  /** Draw mode: a layer over the map takes the drag, so the map does not pan until the rectangle is drawn. */
  private startDrawing(): void {
    const map = this.env.mapElement?.() ?? null;
    if (map === null || this.env.unproject === undefined || this.env.viewBounds() === null) {
      this.setMessage(NO_VIEW, "error");
      return;
    }
    const layer = document.createElement("div");
    layer.className = "om-draw";
    layer.dataset.om = "drawLayer";
    const box = document.createElement("div");
    box.className = "om-draw-box";
    box.hidden = true;
    layer.append(box);
    let from: [number, number] | null = null;
    const at = (event: PointerEvent): [number, number] => {
      const r = layer.getBoundingClientRect();
      return [event.clientX - r.left, event.clientY - r.top];
    };
    layer.addEventListener("pointerdown", (event) => {
      from = at(event);
      layer.setPointerCapture?.(event.pointerId);
      event.preventDefault();
    });
    layer.addEventListener("pointermove", (event) => {
      if (from === null) return;
      const [x, y] = at(event);
      Object.assign(box.style, {
        left: `${Math.min(x, from[0])}px`,
        top: `${Math.min(y, from[1])}px`,
        width: `${Math.abs(x - from[0])}px`,
        height: `${Math.abs(y - from[1])}px`,
      });
      box.hidden = false;
    });
    layer.addEventListener("pointerup", (event) => {
      if (from === null) return;
      const [x, y] = at(event);
      const [x0, y0] = from;
      from = null;
      box.hidden = true;
      if (Math.abs(x - x0) < MIN_DRAG_PX || Math.abs(y - y0) < MIN_DRAG_PX) return;
      const corners = [[x0, y0], [x, y0], [x, y], [x0, y]].map(([px, py]) => this.env.unproject!(px!, py!));
      const area = corners.every((c) => c !== null) ? boundsArea(corners as (readonly number[])[]) : null;
      this.stopDrawing();
      if (area === null) this.setMessage(NO_VIEW, "error");
      else this.useArea(area);
    });
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") this.stopDrawing();
    };
    document.addEventListener("keydown", onKey);
    map.append(layer);
    this.draw = { layer, onKey };
    this.setMessage("", "");
  }

  private stopDrawing(): void {
    if (this.draw === null) return;
    this.draw.layer.remove();
    document.removeEventListener("keydown", this.draw.onKey);
    this.draw = null;
    this.render();
  }

  private setMessage(text: string, kind: "" | "error"): void {
    this.message = text;
    this.messageKind = kind;
    this.render();
  }

  private getJson(path: string): Promise<JsonObject | null> {
    return fetchJsonObject((p) => this.env.fetch(p), path);
  }

  /** Reads the map status (key, offline files) and the job's progress once. */
  async refresh(): Promise<void> {
    const status = await this.getJson(MAPS_STATUS_PATH);
    if (status !== null) {
      this.keyConfigured = status.keyConfigured === true;
      const files = Array.isArray(status.offlineFiles) ? status.offlineFiles.filter(isObject) : [];
      this.files = files.length === 0 ? "无" : files
        .map((f) => `${String(f.name)}（${formatBytes(typeof f.bytes === "number" ? f.bytes : 0)}）`)
        .join("、");
    }
    this.applyProgress(readProgress(await this.getJson(PREPARE_PATH)));
    this.render();
  }

  private applyProgress(p: PrepareProgress | null): void {
    if (p === null) return;
    const active = p.state === "running" || p.state === "paused";
    if (!active) this.since = null;
    else if (this.since === null) this.since = { at: this.env.now(), finished: p.done + p.failed };
    this.progress = p;
    if (active) this.startPolling();
  }

  private startPolling(): void {
    if (this.polling) return;
    this.polling = true;
    const tick = async () => {
      if (this.signal?.aborted) return;
      await this.refresh();
      const p = this.progress;
      if (p !== null && (p.state === "running" || p.state === "paused")) this.env.setTimeout(() => void tick(), POLL_MS);
      else this.polling = false;
    };
    this.env.setTimeout(() => void tick(), POLL_MS);
  }

  async start(): Promise<void> {
    const { area, min, max } = this.request();
    if (requestProblem(area, min, max) !== null || this.submitting) return;
    this.submitting = true;
    this.setMessage("正在提交…", "");
    try {
      const response = await this.env.fetch(PREPARE_PATH, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ ...area, minZoom: min, maxZoom: max }),
      });
      const reply: unknown = JSON.parse(await response.text());
      if (response.status === 202) {
        this.since = null;
        this.applyProgress(readProgress(reply));
        this.setMessage("", "");
      } else {
        this.setMessage(isObject(reply) && typeof reply.error === "string" ? reply.error : UNREACHABLE, "error");
      }
    } catch {
      this.setMessage(UNREACHABLE, "error");
    } finally {
      this.submitting = false;
      this.render();
    }
  }

  async cancel(): Promise<void> {
    try {
      const response = await this.env.fetch(PREPARE_PATH, { method: "DELETE" });
      if (!response.ok) this.setMessage("没有正在进行的离线地图准备", "error");
    } catch {
      this.setMessage(UNREACHABLE, "error");
    }
    await this.refresh();
  }

  render(): void {
    const panel = this.element("panel");
    if (panel === null) return;
    panel.hidden = !this.open;
    this.element("toggle")?.setAttribute("aria-expanded", String(this.open));
    const { area, min, max } = this.request();
    const problem = requestProblem(area, min, max);
    const estimate = this.element("estimate")!;
    if (problem === null) {
      const count = tileCount(area, min, max);
      estimate.textContent = `共 ${count} 张瓦片（两个图层），预计约 ${formatBytes(count * ESTIMATED_TILE_BYTES)}`;
    } else {
      estimate.textContent = problem;
    }
    estimate.classList.toggle("error", problem !== null);
    const running = this.progress !== null && (this.progress.state === "running" || this.progress.state === "paused");
    const start = this.element<HTMLButtonElement>("start")!;
    const startBlock =
      this.keyConfigured === false ? NO_KEY
      : running ? "已有离线地图准备任务在进行"
      : problem ?? (this.submitting ? "正在提交…" : null);
    start.disabled = startBlock !== null;
    start.title = startBlock ?? "";
    const cancel = this.element<HTMLButtonElement>("cancel")!;
    cancel.disabled = !running;
    cancel.title = running ? "" : "没有正在进行的任务";
    const hasView = this.env.viewBounds() !== null;
    const view = this.element<HTMLButtonElement>("view")!;
    view.disabled = !hasView;
    // A layout change replaces the map: a drawing over the old one has ended.
    if (this.draw !== null && !this.draw.layer.isConnected) this.stopDrawing();
    const draw = this.element<HTMLButtonElement>("draw")!;
    draw.disabled = !hasView && this.draw === null;
    draw.title = draw.disabled ? NO_VIEW : "";
    draw.setAttribute("aria-pressed", String(this.draw !== null));
    this.element("viewHint")!.textContent = !hasView ? NO_VIEW : this.draw !== null ? DRAW_HINT : "";
    const message = this.element("message")!;
    message.textContent = this.message;
    message.classList.toggle("error", this.messageKind === "error");
    const box = this.element("progressBox")!;
    const p = this.progress;
    box.hidden = p === null || (p.state === "idle" && p.total === 0);
    if (p !== null) {
      const view = progressView(p, this.since, this.env.now());
      this.element<HTMLProgressElement>("bar")!.value = view.percent;
      this.element("counts")!.textContent = view.counts;
      this.element("speed")!.textContent = view.speed;
      this.element("left")!.textContent = view.left;
      const result = this.element("result")!;
      result.textContent = view.result;
      result.dataset.kind = view.kind;
    }
    this.element("files")!.textContent = this.files ?? "—";
    this.showOutcome(box);
  }

  /**
   * Keeps the outcome of start and cancel where the operator looks: when the message or the job's state changes,
   * the lines below the buttons are scrolled into the panel's view (in a short window the panel scrolls).
   */
  private showOutcome(progressBox: HTMLElement): void {
    const outcome = `${this.message}|${progressBox.hidden ? "" : (this.progress?.state ?? "")}`;
    if (!this.open || outcome === this.shownOutcome) return;
    this.shownOutcome = outcome;
    if (outcome === "|") return;
    const target = progressBox.hidden ? this.element("message") : progressBox;
    target?.scrollIntoView?.({ block: "nearest" });
  }
}
