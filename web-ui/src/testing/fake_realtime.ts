// Stand-ins for what the realtime workspace takes from the browser: the station's status endpoints, the telemetry
// worker, the map target layer, animation frames and the clipboard. Timers are the global ones, so tests drive
// them with vitest's fake timers.

import { vi } from "vitest";

import type { RealtimeEnv, WorkerPort } from "../realtime_ui";
import type { WorkerRequest } from "../worker_protocol";

export interface FakeReply {
  status?: number;
  /** A JSON value, or a string sent as it is. */
  body?: unknown;
}

/** A fetch that answers from a table of path → reply (or a function of the request), and records every request. */
export class FakeFetch {
  readonly requests: { method: string; path: string; body: string | undefined }[] = [];
  readonly routes = new Map<string, FakeReply | ((body: string | undefined) => FakeReply | Promise<FakeReply>)>();

  readonly fetch = async (path: string, init?: RequestInit): Promise<Response> => {
    const method = init?.method ?? "GET";
    const body = typeof init?.body === "string" ? init.body : undefined;
    this.requests.push({ method, path, body });
    const route = this.routes.get(`${method} ${path}`);
    if (route === undefined) throw new TypeError("Failed to fetch");
    const reply = typeof route === "function" ? await route(body) : route;
    const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body ?? null);
    return new Response(text, { status: reply.status ?? 200 });
  };

  count(method: string, path: string): number {
    return this.requests.filter((r) => r.method === method && r.path === path).length;
  }
}

export class FakeWorker implements WorkerPort {
  readonly posted: WorkerRequest[] = [];
  private readonly listeners = new Map<string, ((event: never) => void)[]>();

  postMessage(message: WorkerRequest): void {
    this.posted.push(message);
  }

  addEventListener(type: string, listener: (event: never) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  /** Delivers a message from the worker to the page. */
  emit(data: unknown): void {
    for (const listener of this.listeners.get("message") ?? []) listener({ data } as never);
  }

  fail(): void {
    for (const listener of this.listeners.get("error") ?? []) listener(new Event("error") as never);
  }

  acks(): unknown[] {
    return this.posted.filter((m) => m.type === "ack").map((m) => (m as { sequence: unknown }).sequence);
  }

  connects(): number {
    return this.posted.filter((m) => m.type === "connect").length;
  }
}

/** The map target layer's operations as spies; `select` answers from `known`. */
export function fakeMap(known: Record<string, number[]> = {}) {
  return {
    create: vi.fn(() => true),
    update: vi.fn(),
    select: vi.fn((id: string) => known[id] ?? []),
    connection: vi.fn(),
    workerMemory: vi.fn(),
    refresh: vi.fn(),
    zoomIn: vi.fn(),
    zoomOut: vi.fn(),
    resetBearing: vi.fn(),
    toggle3d: vi.fn(),
    centerSelected: vi.fn(),
    unregistered: vi.fn(),
    site: vi.fn(),
    labels: vi.fn(),
    trails: vi.fn(),
    follow: vi.fn(),
  };
}
export type FakeMap = ReturnType<typeof fakeMap>;

export interface FakeEnv {
  env: RealtimeEnv;
  station: FakeFetch;
  worker: FakeWorker;
  /** The current `ridMap`; set to undefined to act as if the map script is missing. */
  map: { current: unknown };
  events: EventTarget;
  clipboard: string[];
  /** Runs the pending animation-frame callbacks (those requested during the run wait for the next call). */
  frame(): void;
  /** Delivers a notice that another page of the station changed the register. */
  notifyRegistryChange(): void;
  pendingFrames(): number;
  /** Sets `document.visibilityState` as the page reads it and reports the change. */
  setHidden(hidden: boolean): void;
  /** Tones the page asked for, with what the fake browser answered; `toneResult` is the next answer. */
  tones: string[];
  toneResult: { current: "played" | "blocked" | "unavailable" };
  unlocks: () => number;
  storage: Map<string, string>;
}

/** Station replies for a page that has just been opened: every status endpoint answers. */
export function defaultRoutes(station: FakeFetch): void {
  station.routes.set("GET /api/realtime/status", { body: { mode: "synthetic-input-enabled" } });
  station.routes.set("GET /api/maps/status", { body: { keyConfigured: false, mode: "offline", missingTiles: 0 } });
  station.routes.set("GET /api/receiver/config", {
    body: { enabled: false, transport: "serial", format: "raw", serialPort: "", baudRate: 115200, bindIp: "127.0.0.1", port: 8788 },
  });
  station.routes.set("GET /api/site", { body: { name: "", latitude: null, longitude: null } });
  station.routes.set("GET /api/receiver/ports", { body: { ports: ["COM3", "COM7"] } });
  station.routes.set("GET /api/receiver/status", {
    body: {
      state: "stopped",
      endpoint: "",
      receivedBytes: 0,
      decodedFrames: 0,
      rejectedFrames: 0,
      acceptedObservations: 0,
      lastDataMs: null,
      lastError: null,
      captureHex: "",
    },
  });
}

export function fakeEnv(
  options: { map?: unknown; hash?: string; search?: string; workerThrows?: boolean; storage?: Map<string, string> } = {},
): FakeEnv {
  const station = new FakeFetch();
  defaultRoutes(station);
  const worker = new FakeWorker();
  const map = { current: "map" in options ? options.map : fakeMap() };
  const events = new EventTarget();
  const clipboard: string[] = [];
  let frames: (() => void)[] = [];
  const noticeListeners: (() => void)[] = [];
  const visibilityListeners: (() => void)[] = [];
  let hidden = false;
  const tones: string[] = [];
  const toneResult: FakeEnv["toneResult"] = { current: "played" };
  let unlocks = 0;
  const storage = options.storage ?? new Map<string, string>();
  const env: RealtimeEnv = {
    fetch: station.fetch,
    writeClipboard: async (text) => {
      clipboard.push(text);
    },
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    mapLayer: () => map.current,
    createWorker: () => {
      if (options.workerThrows) throw new Error("SecurityError");
      return worker;
    },
    requestFrame: (callback) => {
      frames.push(callback);
    },
    events,
    location: { hash: options.hash ?? "", search: options.search ?? "", protocol: "http:", host: "127.0.0.1:8787" },
    now: () => Date.now(),
    registryNotices: (listener) => {
      noticeListeners.push(listener);
    },
    pageHidden: () => hidden,
    onVisibilityChange: (listener) => {
      visibilityListeners.push(listener);
    },
    tone: {
      play: () => {
        tones.push(toneResult.current);
        return toneResult.current;
      },
      unlock: () => {
        unlocks++;
      },
    },
    storage: {
      getItem: (key) => storage.get(key) ?? null,
      setItem: (key, value) => void storage.set(key, value),
    },
  };
  return {
    env,
    station,
    worker,
    map,
    events,
    clipboard,
    frame() {
      const run = frames;
      frames = [];
      for (const callback of run) callback();
    },
    pendingFrames: () => frames.length,
    notifyRegistryChange() {
      for (const listener of noticeListeners) listener();
    },
    tones,
    toneResult,
    unlocks: () => unlocks,
    storage,
    setHidden(value) {
      hidden = value;
      for (const listener of visibilityListeners) listener();
    },
  };
}

/** The first element matching `selector` in the document (the test knows it is there). */
export const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
/** The text of the first element matching `selector`. */
export const text = (selector: string) => q(selector).textContent;

/** An empty slot in a fresh document body for a panel to mount into. */
export function freshSlot(): HTMLElement {
  document.body.innerHTML = `<div id="slot"></div>`;
  return document.getElementById("slot")!;
}
