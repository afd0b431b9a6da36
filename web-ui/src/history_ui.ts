// The workspace's fifth tab "历史回放": a window picker, the replay (play / pause, speed, time slider) on a map of
// its own, and the encounter list with its filters; clicking an encounter draws its whole track and offers its
// exports. Main thread only. The replay is decoded by a telemetry worker of its own, so the live stream, its
// worker and the live map keep running underneath while the tab is shown.

import type { GeoJSONSource, MapLibreMap } from "./vendor/maplibre-gl.mjs";
import {
  defaultWindow,
  durationText,
  ENCOUNTERS_PATH,
  ENCOUNTERS_XLSX_PATH,
  encountersQuery,
  frameAt,
  localInputValue,
  localText,
  NO_VALUE,
  pageText,
  parseEncounterPage,
  parseLocalInput,
  registrationText,
  REPLAY_PATH,
  replayParts,
  SPEEDS,
  TRACK_EXPORTS,
  TRACK_PATH,
  trackQuery,
  windowProblem,
  type EncounterFilter,
  type EncounterPage,
  type EncounterRow,
  type HistoryWindow,
} from "./history_model";
import { MATCH_PATH } from "./realtime_ui";
import {
  decodeWorkerMessage,
  POSITION_STRIDE,
  replayRequest,
  WORKER_ENTRY_URL,
  type ReplayMessage,
} from "./worker_protocol";

const TICK_MS = 100;
const BASE_TILES = "/api/maps/tile/img_w/{z}/{x}/{y}";
const TARGETS_SOURCE = "hist-targets";
const TRACK_SOURCE = "hist-track";
const MARK_COLOURS = { registered: "#30d158", unregistered: "#ff453a", unknown: "#94a3b8" } as const;

const MARKUP = `
<section class="hist-pane" hidden aria-label="历史回放">
  <div class="hist-map-wrap">
    <div class="hist-map" data-h="map"></div>
    <div class="hist-map-note" data-h="mapNote" hidden></div>
    <div class="hist-player">
      <button type="button" class="mc-btn hist-play" data-h="play" disabled>▶ 播放</button>
      <div class="hist-speeds" role="group" aria-label="回放速度">
        ${SPEEDS.map((s) => `<button type="button" class="hist-speed${s === 1 ? " active" : ""}" data-speed="${s}" aria-pressed="${s === 1}">${s}×</button>`).join("")}
      </div>
      <input type="range" class="hist-slider" data-h="slider" min="0" max="0" step="1000" value="0" disabled aria-label="回放时间">
      <span class="hist-clock" data-h="clock">${NO_VALUE}</span>
    </div>
    <div class="hist-status" data-h="status" role="status"></div>
  </div>
  <aside class="hist-side">
    <form class="hist-window" data-h="windowForm">
      <label>开始 <input type="datetime-local" step="1" data-h="from" required></label>
      <label>结束 <input type="datetime-local" step="1" data-h="to" required></label>
      <button type="submit" class="mc-btn">载入</button>
      <button type="button" class="mc-btn hist-last-hour" data-h="lastHour">最近一小时</button>
    </form>
    <div class="hist-filters">
      <input type="search" class="mc-input" data-h="q" placeholder="🔍 按目标编号查找…" aria-label="按目标编号查找" autocomplete="off" spellcheck="false">
      <button type="button" class="hist-toggle" data-h="unregistered" aria-pressed="false">只看未登记</button>
    </div>
    <div class="hist-list-head"><span data-h="pageText">${NO_VALUE}</span>
      <span class="hist-pager"><button type="button" data-h="prev" disabled aria-label="上一页">◀</button><button type="button" data-h="next" disabled aria-label="下一页">▶</button></span>
      <a class="hist-export" data-h="xlsx" download>导出 Excel</a>
    </div>
    <ol class="hist-list" data-h="list"></ol>
    <div class="hist-track" data-h="track" hidden>
      <div class="hist-track-title" data-h="trackTitle"></div>
      <div class="hist-track-exports" data-h="trackExports"></div>
    </div>
  </aside>
</section>`;

/** What the tab takes from the browser. */
export interface HistoryEnv {
  fetch: (path: string, init?: RequestInit) => Promise<Response>;
  now: () => number;
  createWorker: () => Worker;
  loadMap: () => Promise<typeof import("./vendor/maplibre-gl.mjs")>;
}

export function browserHistoryEnv(): HistoryEnv {
  return {
    fetch: (path, init) => window.fetch(path, init),
    now: () => Date.now(),
    createWorker: () => new Worker(WORKER_ENTRY_URL, { type: "module" }),
    loadMap: () => import("./vendor/maplibre-gl.mjs"),
  };
}

interface Replay {
  window: HistoryWindow;
  times: number[];
  positions: Float64Array[];
  ids: string[][];
  partsLoaded: number;
  partsTotal: number;
}

class HistoryTab {
  private readonly pane: HTMLElement;
  private readonly el: (name: string) => HTMLElement;
  private window: HistoryWindow;
  private filter: EncounterFilter = { q: "", unregisteredOnly: false, page: 1 };
  private page: EncounterPage | null = null;
  private replay: Replay | null = null;
  private replayGeneration = 0;
  private at = 0;
  private speed = 1;
  private timer: number | null = null;
  private lastTick = 0;
  private worker: Worker | null = null;
  private partWaiters = new Map<number, (m: ReplayMessage) => void>();
  private nextPart = 0;
  private marks = new Map<string, boolean>();
  private map: MapLibreMap | null = null;
  private mapReady: Promise<MapLibreMap | null> | null = null;
  private listGeneration = 0;
  private fitted = false;  // the map was framed on the replay's first targets

  constructor(
    private readonly root: HTMLElement,
    private readonly env: HistoryEnv,
  ) {
    const workspace = root.querySelector<HTMLElement>(".mc-workspace");
    (workspace ?? root).insertAdjacentHTML("afterend", MARKUP);
    this.pane = root.querySelector<HTMLElement>(".hist-pane")!;
    this.el = (name) => this.pane.querySelector<HTMLElement>(`[data-h="${name}"]`)!;
    this.window = defaultWindow(env.now());
    this.bind();
  }

  private bind(): void {
    const tab = this.root.querySelector<HTMLElement>("[data-history-tab]");
    tab?.addEventListener("click", () => this.show());
    // Any live tab brings the live workspace back; its own handler switches the mode.
    this.root.addEventListener("click", (event) => {
      if ((event.target as Element).closest?.('[data-action="mode"]')) this.hide();
    }, true);
    this.el("windowForm").addEventListener("submit", (event) => {
      event.preventDefault();
      this.applyWindow();
    });
    this.el("lastHour").addEventListener("click", () => {
      this.window = defaultWindow(this.env.now());
      this.showWindow();
      this.applyWindow();
    });
    this.el("q").addEventListener("input", () => {
      this.filter = { ...this.filter, q: (this.el("q") as HTMLInputElement).value.trim(), page: 1 };
      void this.loadEncounters();
    });
    this.el("unregistered").addEventListener("click", () => {
      this.filter = { ...this.filter, unregisteredOnly: !this.filter.unregisteredOnly, page: 1 };
      this.el("unregistered").setAttribute("aria-pressed", String(this.filter.unregisteredOnly));
      void this.loadEncounters();
    });
    this.el("prev").addEventListener("click", () => this.step(-1));
    this.el("next").addEventListener("click", () => this.step(1));
    this.el("play").addEventListener("click", () => (this.timer === null ? this.play() : this.pause()));
    for (const b of this.pane.querySelectorAll<HTMLButtonElement>("[data-speed]")) {
      b.addEventListener("click", () => this.setSpeed(Number(b.dataset.speed)));
    }
    this.el("slider").addEventListener("input", () => {
      if (this.replay === null) return;
      this.at = this.replay.window.from + Number((this.el("slider") as HTMLInputElement).value);
      this.drawFrame();
    });
    this.el("list").addEventListener("click", (event) => {
      const item = (event.target as Element).closest<HTMLElement>("[data-encounter]");
      const row = this.page?.rows.find((r) => String(r.id) === item?.dataset.encounter);
      if (row !== undefined) void this.showTrack(row);
    });
  }

  show(): void {
    this.root.classList.add("hist-shown");
    this.pane.hidden = false;
    this.root.querySelector("[data-history-tab]")?.classList.add("active");
    if (this.mapReady === null) {
      this.window = defaultWindow(this.env.now());
      this.showWindow();
      this.mapReady = this.createMap();
      this.applyWindow();
    }
    this.map?.resize();
  }

  hide(): void {
    this.pause();
    this.root.classList.remove("hist-shown");
    this.pane.hidden = true;
    this.root.querySelector("[data-history-tab]")?.classList.remove("active");
  }

  private showWindow(): void {
    (this.el("from") as HTMLInputElement).value = localInputValue(this.window.from);
    (this.el("to") as HTMLInputElement).value = localInputValue(this.window.to);
  }

  private status(text: string, failed = false): void {
    const s = this.el("status");
    s.textContent = text;
    s.classList.toggle("hist-failed", failed);
  }

  private applyWindow(): void {
    const from = parseLocalInput((this.el("from") as HTMLInputElement).value);
    const to = parseLocalInput((this.el("to") as HTMLInputElement).value);
    const listProblem = windowProblem(from, to, false);
    if (listProblem !== null || from === null || to === null) {
      this.status(listProblem ?? "", true);
      return;
    }
    this.window = { from, to };
    this.filter = { ...this.filter, page: 1 };
    void this.loadEncounters();
    const replayProblem = windowProblem(from, to, true);
    if (replayProblem !== null) {
      this.stopReplay();
      this.status(replayProblem, true);
      this.setPlayable(false, replayProblem);
      return;
    }
    void this.loadReplay({ from, to });
  }

  // ---- encounters -----------------------------------------------------------------------------------------------

  private step(delta: number): void {
    this.filter = { ...this.filter, page: Math.max(1, this.filter.page + delta) };
    void this.loadEncounters();
  }

  private async loadEncounters(): Promise<void> {
    const generation = ++this.listGeneration;
    const list = this.el("list");
    (this.el("xlsx") as HTMLAnchorElement).href = `${ENCOUNTERS_XLSX_PATH}?${encountersQuery(this.window, this.filter, false)}`;
    let page: EncounterPage | null = null;
    let failure = "";
    try {
      const r = await this.env.fetch(`${ENCOUNTERS_PATH}?${encountersQuery(this.window, this.filter, true)}`);
      const body: unknown = JSON.parse(await r.text());
      if (r.ok) page = parseEncounterPage(body);
      else failure = (body as { error?: string }).error ?? `HTTP ${r.status}`;
      if (r.ok && page === null) failure = "记录格式无效";
    } catch {
      failure = "无法连接工作站";
    }
    if (generation !== this.listGeneration) return;
    this.page = page;
    list.replaceChildren();
    if (page === null) {
      this.el("pageText").textContent = `遭遇记录载入失败：${failure}`;
      this.el("pageText").classList.add("hist-failed");
      (this.el("prev") as HTMLButtonElement).disabled = true;
      (this.el("next") as HTMLButtonElement).disabled = true;
      return;
    }
    this.el("pageText").classList.remove("hist-failed");
    this.el("pageText").textContent = pageText(page);
    (this.el("prev") as HTMLButtonElement).disabled = page.page <= 1;
    (this.el("next") as HTMLButtonElement).disabled = page.page * page.pageSize >= page.total;
    if (page.rows.length === 0) {
      const li = document.createElement("li");
      li.className = "hist-empty";
      li.textContent = "该时间范围内没有遭遇记录";
      list.append(li);
    }
    for (const row of page.rows) list.append(this.rowElement(row));
  }

  private rowElement(row: EncounterRow): HTMLElement {
    const li = document.createElement("li");
    li.className = "hist-row";
    li.dataset.encounter = String(row.id);
    li.tabIndex = 0;
    const mark = row.registered === null ? "unknown" : row.registered ? "registered" : "unregistered";
    const cells: [string, string][] = [
      ["hist-row-id", row.targetId],
      [`hist-row-mark hist-${mark}`, registrationText(row.registered)],
      ["hist-row-time", `${localText(row.firstMs)} · ${durationText(row.lastMs - row.firstMs)}`],
      ["hist-row-meta", `${row.positions} 个位置 · 高度 ${row.minAltitudeM.toFixed(1)}–${row.maxAltitudeM.toFixed(1)} m`],
    ];
    for (const [cls, text] of cells) {
      const span = document.createElement("span");
      span.className = cls;
      span.textContent = text;
      li.append(span);
    }
    return li;
  }

  private async showTrack(row: EncounterRow): Promise<void> {
    for (const li of this.el("list").querySelectorAll(".hist-row")) {
      li.classList.toggle("active", (li as HTMLElement).dataset.encounter === String(row.id));
    }
    const box = this.el("track");
    box.hidden = false;
    box.scrollIntoView({ block: "nearest" });
    this.el("trackTitle").textContent = `${row.targetId} 的航迹：正在载入…`;
    const query = trackQuery(row.targetId, row.firstMs, row.lastMs);
    const exports = this.el("trackExports");
    exports.replaceChildren();
    for (const [ext, label] of TRACK_EXPORTS) {
      const a = document.createElement("a");
      a.className = "hist-export";
      a.href = `/api/history/export/track.${ext}?${query}`;
      a.download = "";
      a.textContent = `导出 ${label}`;
      exports.append(a);
    }
    let coordinates: [number, number][] = [];
    try {
      const r = await this.env.fetch(`${TRACK_PATH}?${query}`);
      if (!r.ok) throw new Error(String(r.status));
      const feature = JSON.parse(await r.text()) as { geometry?: { coordinates?: number[][] } };
      coordinates = (feature.geometry?.coordinates ?? []).map((c) => [c[0] ?? 0, c[1] ?? 0]);
    } catch {
      this.el("trackTitle").textContent = `${row.targetId} 的航迹载入失败`;
      this.el("trackTitle").classList.add("hist-failed");
      return;
    }
    this.el("trackTitle").classList.remove("hist-failed");
    this.el("trackTitle").textContent =
      `${row.targetId} 的航迹：${coordinates.length} 个位置，${localText(row.firstMs)} 起 ${durationText(row.lastMs - row.firstMs)}`;
    box.scrollIntoView({ block: "nearest" });
    this.pane.dataset.trackPoints = String(coordinates.length);
    const map = await this.mapReady;
    if (map === null) return;
    (map.getSource(TRACK_SOURCE) as GeoJSONSource | undefined)?.setData({
      type: "Feature",
      properties: {},
      geometry: { type: "LineString", coordinates },
    });
    this.fit(coordinates);
  }

  // ---- replay ---------------------------------------------------------------------------------------------------

  private stopReplay(): void {
    this.pause();
    this.replayGeneration++;
    this.replay = null;
  }

  private setPlayable(playable: boolean, reason = ""): void {
    const play = this.el("play") as HTMLButtonElement;
    play.disabled = !playable;
    play.title = playable ? "" : reason;
    (this.el("slider") as HTMLInputElement).disabled = !playable;
  }

  private async loadReplay(w: HistoryWindow): Promise<void> {
    this.stopReplay();
    const generation = this.replayGeneration;
    const parts = replayParts(w);
    const replay: Replay = { window: w, times: [], positions: [], ids: [], partsLoaded: 0, partsTotal: parts.length };
    this.replay = replay;
    this.fitted = false;
    this.at = w.from;
    const slider = this.el("slider") as HTMLInputElement;
    slider.max = String(w.to - w.from);
    slider.value = "0";
    this.setPlayable(false, "正在载入回放");
    this.status("正在载入回放…");
    for (const part of parts) {
      let frames: ReplayMessage | null = null;
      let failure = "";
      try {
        const r = await this.env.fetch(`${REPLAY_PATH}?from=${part.from}&to=${part.to}`);
        if (!r.ok) {
          failure = ((JSON.parse(await r.text()) as { error?: string }).error ?? `HTTP ${r.status}`);
        } else {
          frames = await this.decode(await r.arrayBuffer());
          if (frames.error !== "") failure = `回放数据无法解码（${frames.error}）`;
        }
      } catch {
        failure = "无法连接工作站";
      }
      if (generation !== this.replayGeneration) return;
      if (frames !== null) {
        replay.times.push(...frames.times);
        replay.positions.push(...frames.positions);
        replay.ids.push(...frames.ids);
        replay.partsLoaded++;
        await this.askMarks(frames.ids);
        if (generation !== this.replayGeneration) return;
        if (replay.partsLoaded === 1) {
          this.setPlayable(true);
          this.drawFrame();
        }
      }
      if (failure !== "") {
        this.status(`回放载入失败：${failure}（已载入至 ${localText(part.from)}）`, true);
        return;
      }
      this.status(
        replay.partsLoaded < replay.partsTotal
          ? `已载入至 ${localText(part.to)}，其余正在载入…`
          : `回放已载入：${localText(w.from)} – ${localText(w.to)}`,
      );
      this.pane.dataset.replayLoaded = String(replay.partsLoaded);
    }
  }

  /** Hands the reply to the tab's own worker and waits for its frames. */
  private decode(bytes: ArrayBuffer): Promise<ReplayMessage> {
    if (this.worker === null) {
      const worker = this.env.createWorker();
      worker.addEventListener("message", (event: MessageEvent) => {
        const m = decodeWorkerMessage(event.data);
        if (m === null || m.status !== "replay") return;
        const waiter = this.partWaiters.get(m.part);
        this.partWaiters.delete(m.part);
        waiter?.(m);
      });
      this.worker = worker;
    }
    const part = this.nextPart++;
    return new Promise((resolve) => {
      this.partWaiters.set(part, resolve);
      this.worker!.postMessage(replayRequest(part, bytes), [bytes]);
    });
  }

  /** The register's answer for ids not asked yet; a failed request leaves them unknown (grey). */
  private async askMarks(frames: string[][]): Promise<void> {
    const ids = new Set<string>();
    for (const list of frames) for (const id of list) if (!this.marks.has(id)) ids.add(id);
    if (ids.size === 0) return;
    try {
      const r = await this.env.fetch(MATCH_PATH, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ ids: [...ids] }),
      });
      if (!r.ok) return;
      const matches = (JSON.parse(await r.text()) as { matches?: Record<string, unknown> }).matches ?? {};
      for (const id of ids) this.marks.set(id, Object.hasOwn(matches, id));
    } catch {
      // Unknown stays unknown.
    }
  }

  private play(): void {
    const replay = this.replay;
    if (replay === null || replay.times.length === 0) return;
    if (this.at >= replay.window.to) this.at = replay.window.from;
    this.lastTick = this.env.now();
    this.timer = window.setInterval(() => this.tick(), TICK_MS);
    this.el("play").textContent = "⏸ 暂停";
  }

  private pause(): void {
    if (this.timer !== null) window.clearInterval(this.timer);
    this.timer = null;
    this.el("play").textContent = "▶ 播放";
  }

  private setSpeed(speed: number): void {
    this.speed = speed;
    for (const b of this.pane.querySelectorAll<HTMLButtonElement>("[data-speed]")) {
      const on = Number(b.dataset.speed) === speed;
      b.classList.toggle("active", on);
      b.setAttribute("aria-pressed", String(on));
    }
  }

  private tick(): void {
    const replay = this.replay;
    if (replay === null) return;
    const now = this.env.now();
    this.at = Math.min(replay.window.to, this.at + (now - this.lastTick) * this.speed);
    this.lastTick = now;
    this.drawFrame();
    if (this.at >= replay.window.to) this.pause();
  }

  private drawFrame(): void {
    const replay = this.replay;
    if (replay === null) return;
    (this.el("slider") as HTMLInputElement).value = String(this.at - replay.window.from);
    // A moment past the parts read so far has no frame yet: nothing is drawn rather than an older picture.
    const lastLoaded = replay.times[replay.times.length - 1] ?? -Infinity;
    const pending = replay.partsLoaded < replay.partsTotal && this.at > lastLoaded + 1000;
    this.el("clock").textContent = pending ? `${localText(this.at)}（尚未载入）` : localText(this.at);
    const i = pending ? -1 : frameAt(replay.times, this.at);
    const positions = i >= 0 ? replay.positions[i]! : new Float64Array();
    const ids = i >= 0 ? replay.ids[i]! : [];
    const features = [];
    for (let k = 0; k * POSITION_STRIDE < positions.length; k++) {
      const id = ids[k] ?? "";
      const known = this.marks.get(id);
      features.push({
        type: "Feature" as const,
        properties: { id, mark: known === undefined ? "unknown" : known ? "registered" : "unregistered" },
        geometry: {
          type: "Point" as const,
          coordinates: [positions[k * POSITION_STRIDE] ?? 0, positions[k * POSITION_STRIDE + 1] ?? 0],
        },
      });
    }
    this.pane.dataset.frameTime = String(i >= 0 ? replay.times[i] : "");
    this.pane.dataset.drawn = String(features.length);
    this.pane.dataset.firstPosition = features.length > 0 ? features[0]!.geometry.coordinates.join(",") : "";
    (this.map?.getSource(TARGETS_SOURCE) as GeoJSONSource | undefined)?.setData({
      type: "FeatureCollection",
      features,
    });
    if (!this.fitted && this.map !== null && features.length > 0) {
      this.fitted = true;
      this.fit(features.map((f) => f.geometry.coordinates as [number, number]));
    }
  }

  private fit(points: [number, number][]): void {
    if (this.map === null || points.length === 0) return;
    let [w, s] = points[0]!;
    let [e, n] = points[0]!;
    for (const [x, y] of points) {
      w = Math.min(w, x);
      e = Math.max(e, x);
      s = Math.min(s, y);
      n = Math.max(n, y);
    }
    this.map.fitBounds([[w, s], [e, n]], { padding: 60, maxZoom: 15, duration: 0 });
  }

  // ---- map ------------------------------------------------------------------------------------------------------

  private async createMap(): Promise<MapLibreMap | null> {
    try {
      const maplibregl = await this.env.loadMap();
      maplibregl.setWorkerUrl("/vendor/maplibre-gl-worker.mjs");
      const empty = { type: "FeatureCollection" as const, features: [] };
      // Sources and layers are part of the style, so they exist as soon as it is parsed: the replay and a track can
      // be drawn before (or without) any tile arriving.
      const map = new maplibregl.Map({
        container: this.el("map"),
        style: {
          version: 8,
          sources: {
            base: { type: "raster", tiles: [BASE_TILES], tileSize: 256, maxzoom: 18 },
            [TRACK_SOURCE]: { type: "geojson", data: empty },
            [TARGETS_SOURCE]: { type: "geojson", data: empty },
          },
          layers: [
            { id: "bg", type: "background", paint: { "background-color": "#0b1424" } },
            { id: "base", type: "raster", source: "base" },
            { id: "hist-track-line", type: "line", source: TRACK_SOURCE, paint: { "line-color": "#38bdf8", "line-width": 3 } },
            {
              id: "hist-target-points",
              type: "circle",
              source: TARGETS_SOURCE,
              paint: {
                "circle-radius": 5,
                "circle-stroke-width": 1.5,
                "circle-stroke-color": "#06101f",
                "circle-color": ["match", ["get", "mark"], "registered", MARK_COLOURS.registered, "unregistered",
                  MARK_COLOURS.unregistered, MARK_COLOURS.unknown],
              },
            },
          ],
        },
        center: [116.4, 39.9],
        zoom: 10,
        attributionControl: false,
      });
      await new Promise<void>((resolve) => {
        if (map.getSource(TARGETS_SOURCE) !== undefined) resolve();
        else map.on("styledata", () => map.getSource(TARGETS_SOURCE) !== undefined && resolve());
      });
      this.pane.dataset.map = "ready";
      this.map = map;
      this.drawFrame();
      return map;
    } catch {
      const note = this.el("mapNote");
      note.hidden = false;
      note.textContent = "地图不可用：回放与航迹无法绘制，遭遇记录与导出仍可使用";
      this.pane.dataset.map = "failed";
      return null;
    }
  }
}

/** Builds the tab into the realtime page `root` (after its workspace) and wires the tab button `[data-history-tab]`. */
export function mountHistoryTab(root: HTMLElement, env: HistoryEnv = browserHistoryEnv()): void {
  new HistoryTab(root, env);
}
