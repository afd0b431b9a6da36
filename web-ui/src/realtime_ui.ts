// The realtime workspace: page frame and layouts, the live channel (telemetry worker and map target layer), the
// status loop, the target directory and table, selection, and the receiver settings panel. Runs on the browser's
// main thread; decoding happens in the worker and reaches the page only as messages. One instance per document.

import { webAudioTone, type TonePlayer } from "./alert_tone";
import {
  acknowledge,
  bannerText,
  emptyEventLog,
  eventTag,
  kindText,
  newestUnacknowledged,
  noteDepartures,
  noteVerdicts,
  titleText,
  unacknowledgedCount,
  type LiveEvent,
} from "./realtime_events";
import { dockMarkup, frameMarkup, layoutMarkup } from "./realtime_markup";
import {
  applyUpdate,
  clockText,
  connectionText,
  DIRECTORY_PAGE_SIZE,
  DISCONNECTED_TEXT,
  fetchJsonObject,
  initialState,
  inputModeText,
  isDemoTarget,
  isObject,
  listView,
  mapStatus,
  parseMode,
  registrationMark,
  selectTarget,
  silentText,
  steppedPage,
  TABLE_PAGE_SIZE,
  targetAgeMs,
  nextSort,
  rowTexts,
  sortedIds,
  unregisteredIds,
  verdictsFromReply,
  viewTexts,
  WORKER_FAILED_TEXT,
  type DockTab,
  type ListCursor,
  type ListView,
  type Mode,
  type PageState,
  type RegistrationMark,
  type RegistryMatch,
  type SortKey,
  type ViewTexts,
} from "./realtime_model";
import { ReceiverPanel, type ReceiverEnv } from "./receiver_ui";
import { ForwardPanel } from "./forward_ui";
import { onRegistryChange } from "./registry_notice";
import { OfflineMapsPanel } from "./offline_maps";
import { operatorPosition, RidDetailsPanel } from "./rid_details";
import { RID_FOLLOW_EVENT, RID_MAP_READY_EVENT, RID_SELECT_EVENT } from "./rid_map";
import { SitePanel, sitePoint } from "./site_panel";
import {
  ackRequest,
  connectRequest,
  decodeWorkerMessage,
  isUpdateMessage,
  MAX_TARGETS,
  POSITION_STRIDE,
  STREAM_PATH,
  WORKER_ENTRY_URL,
  type UpdateMessage,
  type WorkerRequest,
  visibilityRequest,
} from "./worker_protocol";

export const STATUS_INTERVAL_MS = 5_000;
export const MAP_CREATE_ATTEMPTS = 100;
export const MAP_CREATE_RETRY_MS = 50;
/** Reconnection after "disconnected": the first wait, doubled after every failed attempt up to the last. */
export const RECONNECT_FIRST_MS = 1_000;
export const RECONNECT_MAX_MS = 10_000;
export const MAP_CONTAINER_ID = "rt-map";
/** The registry's answer to "which of these live targets are registered". */
export const MATCH_PATH = "/api/records/match";
/** The registry is asked again this long after its last answer, so changes made elsewhere show up. */
export const MATCH_REFRESH_MS = 10_000;
/** Ages and the stream delay are shown to the second: the page redraws at least this often. */
export const AGE_REDRAW_MS = 1_000;
/** Where the alert tone's mute switch is kept across reloads ("1" muted). */
export const MUTE_STORAGE_KEY = "vantor.realtime.muted";
/** Where the map's labels and trails switches are kept across reloads ("1" on). */
export const SWITCH_STORAGE_KEYS = { labels: "vantor.realtime.labels", trails: "vantor.realtime.trails" } as const;

type MapSwitch = "labels" | "trails" | "follow";
const MAP_SWITCHES: readonly MapSwitch[] = ["labels", "trails", "follow"];

/** The part of a `Worker` the page uses. */
export interface WorkerPort {
  postMessage(message: WorkerRequest): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  addEventListener(type: "error", listener: (event: Event) => void): void;
}

/** Everything the page takes from the browser; tests pass fakes. */
export interface RealtimeEnv extends ReceiverEnv {
  /** The map target layer: the global `ridMap`, looked up anew for every call. */
  mapLayer: () => unknown;
  /** Creates the module worker; throws when the browser refuses. */
  createWorker: () => WorkerPort;
  requestFrame: (callback: () => void) => void;
  /** Window events the page listens to ("rid-select"). */
  events: EventTarget;
  location: { hash: string; search: string; protocol: string; host: string };
  now: () => number;
  /** Calls the listener whenever another page of the station changed the register (until the signal aborts). */
  registryNotices: (listener: () => void, signal?: AbortSignal) => void;
  /** Whether `document.visibilityState` is "hidden". */
  pageHidden: () => boolean;
  /** Calls the listener on every change of the page's visibility (until the signal aborts). */
  onVisibilityChange: (listener: () => void, signal?: AbortSignal) => void;
  tone: TonePlayer;
  /** Kept across reloads (the browser's local storage); may throw when storage is refused. */
  storage: Pick<Storage, "getItem" | "setItem">;
}

export function browserEnv(): RealtimeEnv {
  return {
    fetch: (path, init) => window.fetch(path, init),
    writeClipboard: (text) => {
      if (navigator.clipboard === undefined) return Promise.reject(new Error("no clipboard"));
      return navigator.clipboard.writeText(text);
    },
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    mapLayer: () => (window as unknown as { ridMap?: unknown }).ridMap,
    createWorker: () => new Worker(WORKER_ENTRY_URL, { type: "module" }),
    requestFrame: (callback) => window.requestAnimationFrame(() => callback()),
    events: window,
    location: window.location,
    now: () => Date.now(),
    registryNotices: onRegistryChange,
    pageHidden: () => document.visibilityState === "hidden",
    onVisibilityChange: (listener, signal) =>
      document.addEventListener("visibilitychange", listener, signal === undefined ? {} : { signal }),
    tone: webAudioTone(),
    storage: window.localStorage,
  };
}

/** The stream address on the page's own host: "ws" for a page loaded over http, "wss" over https. */
export function streamUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${STREAM_PATH}`;
}

type ListName = "directory" | "table";
/** "new": the live ids without a known verdict (the id set changed); "all": every live id (the register may have). */
type MatchScope = "new" | "all";

export class RealtimePage {
  readonly state: PageState;
  readonly receiver: ReceiverPanel;
  readonly forward: ForwardPanel;
  readonly ridDetails: RidDetailsPanel;
  readonly offlineMaps: OfflineMapsPanel;
  readonly site: SitePanel;
  private worker: WorkerPort | null = null;
  private reconnectDelay = RECONNECT_FIRST_MS;
  private reconnectPending = false;
  private workerFailed = false;
  private mapCreated = false;
  /** The last value handed to the map's `connection`, re-applied to a new layout's map element. */
  private connected: boolean | null = null;
  /** A match request is on its way; `matchPending`: what to ask once it is answered. */
  private matchInFlight = false;
  private matchPending: MatchScope | null = null;
  /** Counts applied match replies, so the lists redraw their marks. */
  private matchVersion = 0;
  readonly events = emptyEventLog();
  /** The map's switches; the map keeps them across `create`. */
  readonly mapSwitches: Record<MapSwitch, boolean>;
  /** The id of "/realtime?target={id}", until it is live and selected. */
  private deepLinkTarget: string | null;
  private muted: boolean;
  /** "点击启用提示音" is shown from the first tone the browser held back until it is clicked (once a page). */
  private soundHint: "never" | "shown" | "done" = "never";

  // DOM: the frame is built once, the workspace content per mode.
  private readonly root: HTMLElement;
  private readonly workspace: HTMLElement;
  private textNodes: HTMLElement[] = [];
  private attrNodes: Element[] = [];
  private listNodes: HTMLElement[] = [];
  private lastTexts = new WeakMap<Element, string>();
  /** The table's sorted ids and what they were sorted from (the order holds until one of these changes). */
  private sorted: { from: readonly unknown[]; ids: readonly string[] } | null = null;
  /** What each list was last drawn from; a list is redrawn only when this changes. */
  private listKeys = new Map<Element, string>();

  constructor(
    private readonly env: RealtimeEnv,
    private readonly signal?: AbortSignal,
  ) {
    this.deepLinkTarget = deepLinkTarget(env.location.search);
    // A link to one target opens the analysis layout on it.
    this.state = initialState(this.deepLinkTarget === null ? parseMode(env.location.hash) : "c");
    this.muted = readFlag(env.storage, MUTE_STORAGE_KEY);
    this.mapSwitches = {
      labels: readFlag(env.storage, SWITCH_STORAGE_KEYS.labels),
      trails: readFlag(env.storage, SWITCH_STORAGE_KEYS.trails),
      follow: false,
    };
    this.receiver = new ReceiverPanel(env, () => {});
    this.forward = new ForwardPanel(env);
    this.offlineMaps = new OfflineMapsPanel({
      ...env,
      viewBounds: () => window.ridMap?.bounds?.() ?? null,
      mapElement: () => document.getElementById(MAP_CONTAINER_ID),
      unproject: (x, y) => window.ridMap?.unproject?.(x, y) ?? null,
    }, signal);
    this.ridDetails = new RidDetailsPanel(
      (path) => env.fetch(path),
      () => env.now(),
      (details) => void this.tryMap("operator", operatorPosition(details)),
    );
    signal?.addEventListener("abort", () => this.ridDetails.stop());
    this.site = new SitePanel(
      (path, init) => env.fetch(path, init),
      (site) => {
        this.state.site = sitePoint(site);
        this.tryMap("site", this.state.site);
        this.render();
      },
    );
    this.root = document.createElement("div");
    this.root.className = "rt-page";
    this.root.innerHTML = frameMarkup(this.state.mode);
    this.workspace = this.root.querySelector<HTMLElement>(".mc-workspace")!;
    const options = signal === undefined ? {} : { signal };
    this.root.addEventListener("click", (event) => this.onClick(event), options);
    this.root.addEventListener("input", (event) => this.onInput(event), options);
    this.root.addEventListener("keydown", (event) => this.onKey(event), options);
  }

  /** Inserts the page into `body` and starts the loops and the live channel. */
  start(): void {
    document.body.append(this.root);
    document.documentElement.classList.add("rt-document");
    this.buildLayout();
    this.receiver.start(this.signal);
    this.forward.start(this.signal);
    void this.site.load();
    void this.statusLoop();
    void this.matchLoop();
    void this.ageLoop();
    this.env.registryNotices(() => this.requestMatches("all"), this.signal);
    void this.startLiveChannel();
  }

  // ---- live channel ---------------------------------------------------------------------------------------------

  /** Calls operation `name` of the map target layer; throws when the layer or the operation is missing. */
  callMap(name: string, ...args: unknown[]): unknown {
    const layer = this.env.mapLayer() as Record<string, unknown> | null | undefined;
    const operation = layer?.[name];
    if (typeof operation !== "function") throw new Error(`map operation ${name} unavailable`);
    return (operation as (...a: unknown[]) => unknown).apply(layer, args);
  }

  /** `callMap` for calls whose failure the page ignores (the map script is missing or not ready). */
  private tryMap(name: string, ...args: unknown[]): boolean {
    try {
      this.callMap(name, ...args);
      return true;
    } catch {
      // The page runs without a map; the call has no effect.
      return false;
    }
  }

  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => this.env.setTimeout(resolve, ms));
  }

  /**
   * `create` on the map container, retried while the map script has not defined `ridMap`. A map script that
   * arrives after the last attempt (a slow machine loading the map library) still gets its map: the adapter
   * announces itself with the ready event.
   */
  async createMap(): Promise<boolean> {
    const options = this.signal === undefined ? {} : { signal: this.signal };
    this.env.events.addEventListener(
      RID_MAP_READY_EVENT,
      () => {
        if (!this.mapCreated) this.mapCreated = this.tryMap("create", MAP_CONTAINER_ID);
        if (this.mapCreated) this.applyMapMarks();
      },
      options,
    );
    for (let attempt = 1; attempt <= MAP_CREATE_ATTEMPTS && !this.mapCreated; attempt++) {
      try {
        this.callMap("create", MAP_CONTAINER_ID);
        this.mapCreated = true;
      } catch {
        if (attempt === MAP_CREATE_ATTEMPTS || this.signal?.aborted) break;
        await this.wait(MAP_CREATE_RETRY_MS);
      }
    }
    if (this.mapCreated) this.applyMapMarks();
    return this.mapCreated;
  }

  async startLiveChannel(): Promise<void> {
    await this.createMap();
    const options = this.signal === undefined ? {} : { signal: this.signal };
    this.env.events.addEventListener(
      RID_SELECT_EVENT,
      (event) => {
        const detail = (event as CustomEvent<unknown>).detail;
        if (typeof detail === "string") this.select(detail);
      },
      options,
    );
    this.env.events.addEventListener(
      RID_FOLLOW_EVENT,
      (event) => {
        if ((event as CustomEvent<unknown>).detail === false) {
          this.mapSwitches.follow = false;
          this.render();
        }
      },
      options,
    );
    let worker: WorkerPort;
    try {
      worker = this.env.createWorker();
    } catch {
      this.workerFailed = true;
      this.setConnectionText(WORKER_FAILED_TEXT);
      this.render();
      return;
    }
    this.worker = worker;
    worker.addEventListener("message", (event: MessageEvent) => this.onWorkerMessage(event.data));
    // A hidden page gets no animation frames; the worker then confirms updates itself (see worker_protocol.ts).
    worker.postMessage(visibilityRequest(this.env.pageHidden()));
    this.env.onVisibilityChange(() => worker.postMessage(visibilityRequest(this.env.pageHidden())), this.signal);
    // A worker script that fails to load or throws at start reports here, not at construction.
    worker.addEventListener("error", () => {
      this.workerFailed = true;
      this.setConnectionText(WORKER_FAILED_TEXT);
      this.render();
    });
    this.connect();
  }

  private connect(): void {
    this.worker?.postMessage(connectRequest(streamUrl(this.env.location)));
  }

  /**
   * Handles one message of the telemetry worker. A status the page does not know reads as a connection fault; an
   * update that does not fit the protocol is not passed on (and so not acknowledged: the station ends that stream).
   */
  onWorkerMessage(data: unknown): void {
    if (this.workerFailed || this.signal?.aborted) return;
    const status = isObject(data) ? data.status : undefined;
    const connected = status === "connected";
    this.connected = connected;
    this.tryMap("connection", connected);
    this.setConnectionText(connectionText(status));
    const message = decodeWorkerMessage(data);
    if (message !== null && isUpdateMessage(message)) this.onUpdate(message);
    else if (status === "disconnected") this.scheduleReconnect();
    this.render();
  }

  private onUpdate(message: UpdateMessage): void {
    const state = this.state;
    this.tryMap("workerMemory", message.wasmMemoryBytes);
    const ids =
      message.ids !== undefined && message.ids.length > MAX_TARGETS ? message.ids.slice(0, MAX_TARGETS) : message.ids;
    // The map's instance buffer holds MAX_TARGETS; the worker never sends more, but a larger block must not reach it.
    let positions = message.positions;
    let ages = message.ages;
    if (positions.length > MAX_TARGETS * POSITION_STRIDE) {
      positions = positions.subarray(0, MAX_TARGETS * POSITION_STRIDE);
      ages = ages.subarray(0, MAX_TARGETS);
    }
    const now = this.env.now();
    const before = state.targetIds;
    applyUpdate(state, { ...message, positions, ages, ids }, now);
    if (ids !== undefined) {
      noteDepartures(this.events, before, ids, state.verdicts, now);
      this.raiseUnregistered();
      this.requestMatches("new");
    }
    this.tryMap("update", positions, ids, ages);
    const linked = this.deepLinkTarget;
    if (linked !== null && state.index.has(linked)) {
      this.deepLinkTarget = null;
      this.select(linked);
      this.tryMap("centerSelected");
    }
    state.lastUpdateAt = now;
    state.lastSequence = message.sequence;
    this.reconnectDelay = RECONNECT_FIRST_MS;
    const sequence = message.sequence;
    const worker = this.worker;
    this.env.requestFrame(() => worker?.postMessage(ackRequest(sequence)));
  }

  private scheduleReconnect(): void {
    if (this.reconnectPending || this.worker === null) return;
    this.reconnectPending = true;
    const delay = this.reconnectDelay;
    this.reconnectDelay = Math.min(delay * 2, RECONNECT_MAX_MS);
    this.env.setTimeout(() => {
      this.reconnectPending = false;
      if (!this.signal?.aborted && !this.workerFailed) this.connect();
    }, delay);
  }

  private setConnectionText(text: string): void {
    if (this.state.connectionText === text) return;
    this.state.connectionText = text;
    this.state.connectionChangedAt = this.env.now();
  }

  // ---- status loop ----------------------------------------------------------------------------------------------

  private getJson(path: string): Promise<Record<string, unknown> | null> {
    return fetchJsonObject((p) => this.env.fetch(p), path);
  }

  /** One poll of the realtime and map status; a failed request changes nothing. */
  async pollStatus(): Promise<void> {
    const realtime = await this.getJson("/api/realtime/status");
    if (realtime !== null) this.state.inputModeText = inputModeText(realtime);
    const maps = await this.getJson("/api/maps/status");
    if (maps !== null) {
      const status = mapStatus(maps, this.state.lastMapMode);
      if (status.refresh) this.tryMap("refresh");
      if (status.text !== this.state.mapStatusText || status.mode !== this.state.lastMapMode) {
        this.state.mapChangedAt = this.env.now();
      }
      this.state.mapStatusText = status.text;
      this.state.lastMapMode = status.mode;
    }
    this.render();
  }

  private async statusLoop(): Promise<void> {
    while (!this.signal?.aborted) {
      await this.pollStatus();
      // A site the station did not answer at start is asked for again; until then nothing is drawn around it.
      if (this.site.site === null) await this.site.load();
      await this.wait(STATUS_INTERVAL_MS);
    }
  }

  // ---- registration of the live targets --------------------------------------------------------------------------

  /**
   * Asks the registry which live targets are registered: now, or right after the request on its way (requests never
   * overlap, and any number of changes meanwhile make one more, for all ids when any of them asked for all).
   */
  requestMatches(scope: MatchScope): void {
    if (this.matchPending !== "all") this.matchPending = scope;
    if (!this.matchInFlight) void this.runMatches();
  }

  private async runMatches(): Promise<void> {
    this.matchInFlight = true;
    try {
      while (this.matchPending !== null && !this.signal?.aborted) {
        const scope = this.matchPending;
        this.matchPending = null;
        await this.matchOnce(scope);
      }
    } finally {
      this.matchInFlight = false;
    }
  }

  /**
   * One request. The answer is merged over what is known of the ids that are live by then; a failed request keeps
   * what was known (the next asking tries again).
   */
  private async matchOnce(scope: MatchScope): Promise<void> {
    const known = this.state.verdicts;
    const ids = scope === "all" ? this.state.targetIds : this.state.targetIds.filter((id) => !known.has(id));
    if (scope === "new" && ids.length === 0 && this.state.verdictsKnown) return;
    let answer: Map<string, RegistryMatch | null> | null = new Map();
    if (ids.length > 0) {
      try {
        const response = await this.env.fetch(MATCH_PATH, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ ids }),
        });
        answer = response.ok ? verdictsFromReply(ids, JSON.parse(await response.text())) : null;
      } catch {
        answer = null;
      }
    }
    if (answer === null || this.signal?.aborted) return;
    const verdicts = new Map<string, RegistryMatch | null>();
    // The selected target keeps its verdict after it left the table (it is shown as lost).
    for (const id of [...this.state.targetIds, this.state.selected]) {
      const verdict = answer.has(id) ? answer.get(id) : this.state.verdicts.get(id);
      if (verdict !== undefined) verdicts.set(id, verdict);
    }
    this.state.verdicts = verdicts;
    this.state.verdictsKnown = true;
    this.matchVersion++;
    this.raiseUnregistered();
    this.markUnregisteredOnMap();
    this.render();
  }

  /** Events for live targets newly known to be unregistered, with one tone for them. */
  private raiseUnregistered(): void {
    const raised = noteVerdicts(this.events, this.state.targetIds, this.state.verdicts, this.env.now());
    if (raised.length > 0 && !this.muted && this.env.tone.play() === "blocked" && this.soundHint === "never") {
      this.soundHint = "shown";
    }
  }

  // ---- events ---------------------------------------------------------------------------------------------------

  /** Acknowledges one event (by serial), the newest unacknowledged one ("newest"), or all of them. */
  acknowledge(which: number | "newest" | "all"): void {
    if (which === "all") acknowledge(this.events);
    else if (which === "newest") {
      const newest = newestUnacknowledged(this.events);
      if (newest !== null) acknowledge(this.events, newest.serial);
    } else acknowledge(this.events, which);
    this.render();
  }

  setMapSwitch(name: MapSwitch, on: boolean): void {
    this.mapSwitches[name] = on;
    this.tryMap(name, on);
    if (name === "follow" && on) this.tryMap("centerSelected");
    if (name !== "follow") writeFlag(this.env.storage, SWITCH_STORAGE_KEYS[name], on);
    this.render();
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    writeFlag(this.env.storage, MUTE_STORAGE_KEY, muted);
    this.render();
  }

  private enableSound(): void {
    this.soundHint = "done";
    this.env.tone.unlock();
    this.render();
  }

  private eventTexts(): ViewTexts {
    const n = unacknowledgedCount(this.events);
    const newest = newestUnacknowledged(this.events);
    const texts: ViewTexts = {
      eventCount: n > 0 ? String(n) : "",
      muteText: this.muted ? "🔕 已静音" : "🔔 提示音",
      mutePressed: String(this.muted),
      soundHintClass: this.soundHint === "shown" && !this.muted ? "mc-sound-hint shown" : "mc-sound-hint",
    };
    if (newest !== null) {
      texts.alertMessage = bannerText(newest);
      texts.alertClass = "mc-map-alert-banner bad has-event";
    }
    return texts;
  }

  /** What the map keeps across `create` but may have missed while it was not there yet. */
  private applyMapMarks(): void {
    this.markUnregisteredOnMap();
    if (this.mapSwitches.labels) this.tryMap("labels", true);
    if (this.mapSwitches.trails) this.tryMap("trails", true);
    if (this.state.site !== null) this.tryMap("site", this.state.site);
  }

  private markUnregisteredOnMap(): void {
    this.tryMap("unregistered", unregisteredIds(this.state.targetIds, this.state.verdicts));
  }

  private async ageLoop(): Promise<void> {
    while (!this.signal?.aborted) {
      await this.wait(AGE_REDRAW_MS);
      this.render();
    }
  }

  private async matchLoop(): Promise<void> {
    for (;;) {
      await this.wait(MATCH_REFRESH_MS);
      if (this.signal?.aborted) return;
      this.requestMatches("all");
    }
  }

  // ---- actions --------------------------------------------------------------------------------------------------

  /** Selects `id` from any source: list entry, table row, vehicle card or a map click. */
  select(id: string): void {
    const state = this.state;
    this.ridDetails.select(id);
    let result: unknown;
    try {
      result = this.callMap("select", id);
    } catch {
      // Without a map a live target still has its values; anything else keeps the previous ones.
      if (targetAgeMs(state, id, this.env.now()) === null) {
        state.selected = id;
        this.render();
        return;
      }
    }
    selectTarget(state, id, result);
    this.render();
  }

  setMode(mode: Mode): void {
    if (mode === this.state.mode) return;
    this.state.mode = mode;
    this.buildLayout();
    this.tryMap("create", MAP_CONTAINER_ID);
    if (this.connected !== null) this.tryMap("connection", this.connected);
    this.markUnregisteredOnMap();
  }

  setDockTab(tab: DockTab): void {
    if (tab === this.state.dockTab) return;
    this.state.dockTab = tab;
    const dock = this.workspace.querySelector<HTMLElement>("[data-dock]");
    if (dock === null) return;
    this.receiver.unmount();
    dock.innerHTML = dockMarkup(tab);
    this.bind();
  }

  setQuery(list: ListName, query: string): void {
    this.state[list] = { ...this.state[list], query, page: 0 };
    this.render();
  }

  /** "只看未登记" on or off; the list returns to its first page. */
  toggleUnregisteredOnly(list: ListName): void {
    this.state[list] = { ...this.state[list], unregisteredOnly: this.state[list].unregisteredOnly !== true, page: 0 };
    this.render();
  }

  stepPage(list: ListName, step: 1 | -1): void {
    const view = this.view(list);
    this.state[list] = { ...this.state[list], page: steppedPage(view, step) };
    this.render();
  }

  view(list: ListName): ListView {
    const cursor: ListCursor = this.state[list];
    const size = list === "directory" ? DIRECTORY_PAGE_SIZE : TABLE_PAGE_SIZE;
    const ids = list === "table" ? this.tableOrder() : this.state.targetIds;
    return listView(ids, cursor, size, this.state.verdicts);
  }

  /** The live ids in the table's order, sorted again only when the values or the order changed. */
  private tableOrder(): readonly string[] {
    const state = this.state;
    const sort = state.table.sort;
    if (sort === null || sort === undefined || state.targetIds.length === 0) return state.targetIds;
    // Ages all grow alike between updates, so the order by age changes only with an update.
    const from = [state.targetIds, state.live, state.verdicts, state.site, state.tracks, sort.key, sort.descending];
    if (this.sorted === null || from.some((value, i) => value !== this.sorted!.from[i])) {
      this.sorted = { from, ids: sortedIds(state, state.targetIds, sort, this.env.now()) };
    }
    return this.sorted.ids;
  }

  /** A header click: sorts the table by `key`, the other way round on a second click; back to the first page. */
  sortTable(key: SortKey): void {
    this.state.table = { ...this.state.table, sort: nextSort(this.state.table.sort, key), page: 0 };
    this.render();
  }

  // ---- events ---------------------------------------------------------------------------------------------------

  private onClick(event: Event): void {
    const target = event.target instanceof Element ? event.target : null;
    if (target === null) return;
    if (target.closest(".mc-alert-action") !== null) {
      // The link also sets the address (#c); the mode follows at once instead of on the next page load.
      this.setMode("c");
      return;
    }
    const sortButton = target.closest<HTMLElement>("[data-sort]");
    if (sortButton !== null) {
      this.sortTable(sortButton.dataset.sort as SortKey);
      return;
    }
    const filterButton = target.closest<HTMLElement>("[data-filter]");
    if (filterButton !== null) {
      this.toggleUnregisteredOnly(filterButton.dataset.filter as ListName);
      return;
    }
    const pagerButton = target.closest<HTMLElement>("[data-pager]");
    if (pagerButton !== null) {
      this.stepPage(pagerButton.dataset.pager as ListName, pagerButton.dataset.step === "-1" ? -1 : 1);
      return;
    }
    const actionElement = target.closest<HTMLElement>("[data-action]");
    const action = actionElement?.dataset.action;
    if (actionElement === null || actionElement === undefined) return;
    switch (action) {
      case "mode":
        this.setMode(parseMode(actionElement.dataset.mode ?? ""));
        return;
      case "dock":
        this.setDockTab(actionElement.dataset.tab as DockTab);
        return;
      case "map":
        this.tryMap(actionElement.dataset.op ?? "");
        return;
      case "select":
        this.select(actionElement.dataset.id ?? "");
        return;
      case "toggle": {
        const name = actionElement.dataset.toggle;
        if (MAP_SWITCHES.includes(name as MapSwitch)) this.setMapSwitch(name as MapSwitch, !this.mapSwitches[name as MapSwitch]);
        return;
      }
      case "ack": {
        const serial = Number(actionElement.dataset.serial);
        this.acknowledge(actionElement.dataset.serial === "newest" ? "newest" : actionElement.dataset.serial === "all" ? "all" : serial);
        return;
      }
      case "mute":
        this.setMuted(!this.muted);
        return;
      case "sound":
        this.enableSound();
        return;
      case "locate": {
        this.select(actionElement.dataset.id ?? "");
        this.tryMap("centerSelected");
        return;
      }
    }
  }

  private onKey(event: KeyboardEvent): void {
    if (event.key !== "Enter" && event.key !== " ") return;
    const target = event.target instanceof HTMLElement ? event.target : null;
    if (target === null || target.dataset.action !== "select" || target.tagName === "BUTTON") return;
    event.preventDefault();
    this.select(target.dataset.id ?? "");
  }

  private onInput(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLInputElement)) return;
    const list = target.dataset.query;
    if (list === "directory" || list === "table") this.setQuery(list, target.value);
  }

  // ---- rendering ------------------------------------------------------------------------------------------------

  private buildLayout(): void {
    const mode = this.state.mode;
    this.receiver.unmount();
    this.workspace.className = `mc-workspace mc-workspace-${mode}`;
    this.workspace.innerHTML = layoutMarkup(mode, this.state.dockTab);
    for (const tab of this.root.querySelectorAll<HTMLElement>(".mc-nav-tab[data-mode]")) {
      const active = tab.dataset.mode === mode;
      tab.classList.toggle("active", active);
      if (active) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    this.bind();
  }

  /** Collects the bound elements of the current markup, fills the search fields and mounts the receiver panel. */
  private bind(): void {
    this.textNodes = [...this.root.querySelectorAll<HTMLElement>("[data-t]")];
    this.attrNodes = [...this.root.querySelectorAll("[data-attr]")];
    this.listNodes = [...this.workspace.querySelectorAll<HTMLElement>("[data-list]")];
    this.lastTexts = new WeakMap();
    this.listKeys.clear();
    for (const input of this.workspace.querySelectorAll<HTMLInputElement>("[data-query]")) {
      const list = input.dataset.query;
      if (list === "directory" || list === "table") input.value = this.state[list].query;
    }
    const slot = this.workspace.querySelector<HTMLElement>("[data-slot=receiver]");
    if (slot !== null) this.receiver.mount(slot, slot.classList.contains("mc-pane-receiver"));
    const ridCard = this.workspace.querySelector<HTMLElement>("[data-slot=rid-card]");
    if (ridCard !== null) this.ridDetails.mount(ridCard, true);
    else this.ridDetails.mount(this.workspace.querySelector<HTMLElement>("[data-slot=rid-details]"));
    this.site.mount(this.workspace.querySelector<HTMLElement>("[data-slot=site]"));
    this.forward.mount(this.workspace.querySelector<HTMLElement>("[data-slot=forward]"));
    const mapArea = this.workspace.querySelector<HTMLElement>(".mc-map-status-stack");
    this.offlineMaps.mount(mapArea ?? this.workspace.querySelector<HTMLElement>(".rt-map"));
    this.render();
  }

  /** Brings every bound text, attribute and list of the current layout in line with the state. */
  render(): void {
    const texts: ViewTexts = { ...viewTexts(this.state, this.env.now()), ...this.eventTexts() };
    for (const button of this.workspace.querySelectorAll<HTMLElement>("[data-toggle]")) {
      const on = this.mapSwitches[button.dataset.toggle as MapSwitch] === true;
      button.setAttribute("aria-pressed", String(on));
      button.classList.toggle("active", on);
    }
    const title = titleText(unacknowledgedCount(this.events));
    if (document.title !== title) document.title = title;
    for (const element of this.textNodes) {
      const text = texts[element.dataset.t!] ?? "";
      if (this.lastTexts.get(element) !== text) {
        element.textContent = text;
        this.lastTexts.set(element, text);
      }
    }
    for (const element of this.attrNodes) {
      const [name, key] = element.getAttribute("data-attr")!.split("=") as [string, string];
      const value = texts[key] ?? "";
      if (element.getAttribute(name) !== value) element.setAttribute(name, value);
    }
    for (const container of this.listNodes) {
      if (container.dataset.list === "events") this.renderEvents(container);
      else this.renderList(container, container.dataset.list as ListName);
    }
  }

  private renderEvents(container: HTMLElement): void {
    const key = String(this.events.version);
    if (this.listKeys.get(container) === key) return;
    this.listKeys.set(container, key);
    const rows = this.events.events.map(eventRow);
    if (rows.length === 0) rows.push(element("li", "mc-event-empty", "暂无事件"));
    container.replaceChildren(...rows);
  }

  private renderList(container: HTMLElement, list: ListName): void {
    const state = this.state;
    const view = this.view(list);
    const now = this.env.now();
    const unregisteredOnly = state[list].unregisteredOnly === true;
    const silent = view.entries.map((id) => silentText(targetAgeMs(state, id, now)));
    const key = [
      view.pageText,
      view.offset,
      view.kept,
      view.entries.join("\u0000"),
      state.selected,
      this.matchVersion,
      unregisteredOnly,
    ].join("\u0001");
    // Silence changes every second: it is updated in place, so a list being clicked is not rebuilt under the pointer.
    if (this.listKeys.get(container) === key) {
      updatePresence(container, view.entries, silent);
      if (list === "table") this.updateRowValues(container, view.entries, now);
      return;
    }
    this.listKeys.set(container, key);
    for (const toggle of this.workspace.querySelectorAll<HTMLButtonElement>(`[data-filter="${list}"]`)) {
      toggle.setAttribute("aria-pressed", String(unregisteredOnly));
      toggle.classList.toggle("active", unregisteredOnly);
    }
    for (const button of this.workspace.querySelectorAll<HTMLButtonElement>(`[data-pager="${list}"]`)) {
      button.disabled = button.dataset.step === "-1" ? !view.hasPrevious : !view.hasNext;
    }
    for (const pageText of this.workspace.querySelectorAll(`[data-page-text="${list}"]`)) {
      pageText.textContent = view.pageText;
    }
    const rows = view.entries.map((id, index) => {
      const active = id === state.selected;
      const mark = registrationMark(state.verdicts.get(id));
      const quiet = silent[index]!;
      if (list === "table") return tableRow(id, view.offset + index + 1, active, rowTexts(state, id, now), mark, quiet);
      return state.mode === "a" ? vehicleCard(id, active, mark, quiet) : targetItem(id, active, mark, quiet);
    });
    container.replaceChildren(...rows);
    if (list === "table") this.renderSortHeaders();
  }

  /** The value cells of the drawn rows, in place: values change with every update, rows only with the page. */
  private updateRowValues(container: HTMLElement, ids: readonly string[], now: number): void {
    const rows = container.children;
    for (let i = 0; i < ids.length && i < rows.length; i++) {
      const cells = rows[i]!.querySelectorAll<HTMLElement>(".mc-td-value");
      rowTexts(this.state, ids[i]!, now).forEach((value, c) => {
        const cell = cells[c];
        if (cell !== undefined && cell.textContent !== value) cell.textContent = value;
      });
    }
  }

  private renderSortHeaders(): void {
    const sort = this.state.table.sort;
    for (const th of this.workspace.querySelectorAll<HTMLElement>("[data-sort-col]")) {
      const on = sort?.key === th.dataset.sortCol;
      th.setAttribute("aria-sort", on ? (sort!.descending ? "descending" : "ascending") : "none");
      th.querySelector(".mc-sort-mark")!.textContent = on ? (sort!.descending ? " ▼" : " ▲") : "";
    }
  }
}

// ---- list entries (built with the DOM: ids come from radio broadcasts) ------------------------------------------

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className !== "") node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function selectable(node: HTMLElement, id: string): void {
  node.dataset.action = "select";
  node.dataset.id = id;
  node.tabIndex = 0;
  node.setAttribute("role", "button");
}

/** The registration mark of a list entry; nothing while the target's registration is not known. */
function markElement(mark: RegistrationMark | null): HTMLElement[] {
  if (mark === null) return [];
  const node = element("span", `mc-reg-mark ${mark.tone}`, mark.text);
  node.title = mark.title;
  return [node];
}

/** "● 在线", "● 静默 {n} s" or, for a demo entry, "● 演示"; `quietOnly`: shown only while silent. */
function presenceElement(id: string, silent: string, quietOnly = false): HTMLElement {
  const node = element("span", "mc-presence");
  setPresence(node, id, silent, quietOnly);
  return node;
}

function setPresence(node: HTMLElement, id: string, silent: string, quietOnly: boolean): void {
  const [shown, tone] = isDemoTarget(id) ? ["● 演示", "demo"] : silent === "" ? ["● 在线", "ok"] : [`● ${silent}`, "silent"];
  const hidden = quietOnly && silent === "";
  const text = hidden ? "" : shown;
  if (node.textContent !== text) node.textContent = text;
  node.className = `mc-presence ${tone}`;
  node.hidden = hidden;
}

/** Brings the presence marks of a drawn list (rows in the order of `ids`) in line with `silent`. */
function updatePresence(container: HTMLElement, ids: readonly string[], silent: readonly string[]): void {
  const rows = container.children;
  for (let i = 0; i < ids.length && i < rows.length; i++) {
    const row = rows[i] as HTMLElement;
    const node = row.querySelector<HTMLElement>(".mc-presence");
    if (node === null) continue;
    setPresence(node, ids[i]!, silent[i]!, node.dataset.quietOnly === "true");
    row.classList.toggle("silent", silent[i] !== "");
  }
}

function eventRow(event: LiveEvent): HTMLElement {
  const item = element("li", `mc-event-item ${event.acknowledged ? "acked" : "unacked"}`);
  item.dataset.kind = event.kind;
  // Time and id, then the compact tag: one line where the list is wide, two in a narrow column.
  const tag = element("span", `mc-event-badge ${event.kind === "unregistered" ? "warn" : "info"}`, eventTag(event));
  tag.title = kindText(event.kind);
  item.append(element("span", "mc-event-time", clockText(event.at)), element("span", "mc-event-title mc-id-code", event.id), tag);
  if (!event.acknowledged) {
    const ack = element("button", "mc-event-ack", "确认");
    ack.type = "button";
    ack.dataset.action = "ack";
    ack.dataset.serial = String(event.serial);
    item.append(ack);
  }
  return item;
}

/** The target named by the address's query ("?target={id}", URL-encoded); null when there is none. */
export function deepLinkTarget(search: string): string | null {
  const id = new URLSearchParams(search).get("target");
  return id === null || id === "" ? null : id;
}

/** A switch kept in the browser's storage ("1" on); off when storage is refused. */
function readFlag(storage: Pick<Storage, "getItem">, key: string): boolean {
  try {
    return storage.getItem(key) === "1";
  } catch {
    return false;
  }
}

function writeFlag(storage: Pick<Storage, "setItem">, key: string, on: boolean): void {
  try {
    storage.setItem(key, on ? "1" : "0");
  } catch {
    // Storage refused (private mode): the switch holds for this page only.
  }
}

function vehicleCard(id: string, active: boolean, mark: RegistrationMark | null, silent: string): HTMLElement {
  const card = element("div", `mc-vehicle-card${active ? " active" : ""}${silent === "" ? "" : " silent"}`);
  selectable(card, id);
  card.setAttribute("aria-pressed", String(active));
  const icon = element("span", "mc-vc-icon", "🛸");
  icon.setAttribute("aria-hidden", "true");
  const main = element("div", "mc-vc-main");
  const meta = element("div", "mc-vc-meta");
  meta.append(presenceElement(id, silent), ...markElement(mark));
  main.append(element("span", "mc-vc-name", id), meta);
  const locate = element("button", "mc-vc-btn-locate", "🎯");
  locate.type = "button";
  locate.title = "在地图上居中";
  locate.dataset.action = "locate";
  locate.dataset.id = id;
  card.append(icon, main, locate);
  return card;
}

function targetItem(id: string, active: boolean, mark: RegistrationMark | null, silent: string): HTMLElement {
  const item = element("li", `mc-target-item${active ? " active" : ""}${silent === "" ? "" : " silent"}`);
  selectable(item, id);
  item.setAttribute("aria-pressed", String(active));
  const dot = element("span", "mc-ti-dot");
  dot.setAttribute("aria-hidden", "true");
  const presence = presenceElement(id, silent, true);
  presence.dataset.quietOnly = "true";
  item.append(dot, element("span", "mc-ti-id", id), ...markElement(mark), presence);
  return item;
}

function tableRow(
  id: string,
  position: number,
  active: boolean,
  values: readonly string[],
  mark: RegistrationMark | null,
  silent: string,
): HTMLElement {
  const row = element("tr", `mc-tr${active ? " active" : ""}${silent === "" ? "" : " silent"}`);
  const idCell = element("td", "");
  idCell.append(element("span", "mc-id-code", id));
  const stateCell = element("td", "");
  // The registration mark joins the presence once the target's registration is known.
  stateCell.append(presenceElement(id, silent), ...markElement(mark));
  const focus = element("button", "mc-action-btn", "聚焦");
  focus.type = "button";
  focus.dataset.action = "select";
  focus.dataset.id = id;
  const actionCell = element("td", "");
  actionCell.append(focus);
  row.append(
    element("td", "mc-td-index", String(position)),
    idCell,
    stateCell,
    ...values.map((value) => element("td", "mc-td-value", value)),
    actionCell,
  );
  return row;
}

/** Builds the realtime workspace into `body` and starts it. */
export function startRealtimePage(env: RealtimeEnv = browserEnv(), signal?: AbortSignal): RealtimePage {
  const page = new RealtimePage(env, signal);
  page.start();
  return page;
}
