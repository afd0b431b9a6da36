// Script glue of the telemetry worker's module "/workers/vantor_web_worker_bg.wasm": loads the module, owns the
// stream's WebSocket, moves each message into the module's linear memory and posts the module's results to the
// page. Runs in the worker only; "/workers/entry.js" calls `initialise` once and hands every page message to
// `handleRequest`.
//
// A connect request closes the previous socket first, and events of a socket that is no longer the current one post
// nothing: an old stream would otherwise hold one of the station's four stream slots, and its late "disconnected"
// would overwrite the new connection's state.

import {
  decodeWorkerRequest,
  PAGE_ACK_WAIT_MS,
  POSITION_STRIDE,
  type ReplayMessage,
  type UpdateMessage,
  type WorkerMessage,
  type WorkerStatus,
} from "../worker_protocol";

export const WASM_PATH = "/workers/vantor_web_worker_bg.wasm";

/** The module's exports (see web-worker/src/exports.cpp); pointers and sizes are byte offsets and counts. */
export interface CoreExports {
  memory: WebAssembly.Memory;
  _initialize(): void;
  vw_connect(): void;
  vw_input(bytes: number): number;
  vw_apply(bytes: number): number;
  vw_positions(): number;
  vw_position_count(): number;
  vw_sequence(): number;
  vw_server_age_ms(): number;
  vw_ages(): number;
  vw_server_time_ms(): number;
  vw_describe_all_ids(): void;
  vw_ids_changed(): number;
  vw_ids_text(): number;
  vw_ids_text_bytes(): number;
  vw_ids_ends(): number;
  vw_id_count(): number;
  vw_acknowledge(sequence: number): number;
  vw_ack_text(): number;
  vw_ack_text_bytes(): number;
}

/** Results of vw_apply, by value (the core's ApplyResult). */
const APPLY_STATUS: readonly (WorkerStatus | "posted" | "ignored")[] = [
  "posted",
  "invalid-frame",
  "unsupported protocol version",
  "snapshot required",
  "target capacity exceeded",
  "ignored",
];
const ACK_SEND = 1;
const ACK_CLOSE = 2;

export type PostToPage = (message: WorkerMessage, transfer: Transferable[]) => void;

/** The part of a WebSocket the worker uses, so tests can drive it. */
export interface StreamSocket {
  binaryType: BinaryType;
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  addEventListener(type: "close" | "error", listener: () => void): void;
}
export type OpenSocket = (url: string) => StreamSocket;

/** The timer the worker waits for the page's confirmations with; tests pass fakes. */
export interface WorkerTimers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const GLOBAL_TIMERS: WorkerTimers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const OPEN = 1;

/** Instantiates the worker module. WASI imports, if any, are stubbed: the core needs no system calls. */
export async function instantiateCore(bytes: BufferSource): Promise<CoreExports> {
  const module = await WebAssembly.compile(bytes);
  const imports: Record<string, Record<string, () => number>> = {};
  for (const entry of WebAssembly.Module.imports(module)) {
    if (entry.kind !== "function") continue;
    const table = (imports[entry.module] ??= {});
    table[entry.name] =
      entry.name === "proc_exit"
        ? () => {
            throw new Error("worker module exited");
          }
        : () => 52; // ENOSYS
  }
  const instance = await WebAssembly.instantiate(module, imports);
  const core = instance.exports as unknown as CoreExports;
  core._initialize();
  return core;
}

export class TelemetryWorker {
  private socket: StreamSocket | null = null;
  /** The socket the pending confirmation belongs to (the core keeps its sequence). */
  private ackSocket: StreamSocket | null = null;
  private readonly textDecoder = new TextDecoder();
  /** The update posted to the page and not yet confirmed (by the page or, after the wait, by the worker). */
  private pageSequence: number | null = null;
  private pageTimer: unknown = null;
  private hidden = false;
  /** Updates were applied while the page was hidden: it has not seen the current table. */
  private pageBehind = false;

  constructor(
    private readonly core: CoreExports,
    private readonly post: PostToPage,
    private readonly openSocket: OpenSocket,
    private readonly timers: WorkerTimers = GLOBAL_TIMERS,
  ) {}

  handleRequest(data: unknown): void {
    const request = decodeWorkerRequest(data);
    if (request === null) return;
    if (request.type === "connect") this.connect(request.url);
    else if (request.type === "ack") this.acknowledge(request.sequence);
    else if (request.type === "replay") this.replay(request.part, new Uint8Array(request.bytes));
    else this.setHidden(request.hidden);
  }

  /** Applies every update of a replay reply to a fresh table and posts the frames together. */
  replay(part: number, bytes: Uint8Array): void {
    const core = this.core;
    core.vw_connect();
    const message: ReplayMessage = { status: "replay", part, times: [], positions: [], ids: [], error: "" };
    let ids: string[] = [];
    let at = 0;
    while (at < bytes.length && message.error === "") {
      // The length prefix: an unsigned LEB128 varint.
      let size = 0;
      let shift = 1;
      let byte = 0x80;
      while ((byte & 0x80) !== 0 && at < bytes.length) {
        byte = bytes[at++] ?? 0;
        size += (byte & 0x7f) * shift;
        shift *= 128;
      }
      if ((byte & 0x80) !== 0 || at + size > bytes.length) {
        message.error = "invalid-frame";
        break;
      }
      const input = core.vw_input(size);
      new Uint8Array(core.memory.buffer, input, size).set(bytes.subarray(at, at + size));
      at += size;
      const result = APPLY_STATUS[core.vw_apply(size)] ?? "invalid-frame";
      if (result === "ignored") continue;
      if (result !== "posted") {
        message.error = result;
        break;
      }
      const count = core.vw_position_count();
      message.positions.push(new Float64Array(core.memory.buffer, core.vw_positions(), count).slice());
      message.times.push(core.vw_server_time_ms());
      if (core.vw_ids_changed() !== 0) ids = this.readIds();
      message.ids.push(ids);
      core.vw_acknowledge(core.vw_sequence());
    }
    this.post(message, message.positions.map((p) => p.buffer));
  }

  connect(url: string): void {
    const previous = this.socket;
    this.socket = null;
    previous?.close();
    this.core.vw_connect();
    this.settlePage();
    this.pageBehind = false;

    let socket: StreamSocket;
    try {
      socket = this.openSocket(url);
    } catch {
      // An unusable URL: the page sees what a socket that failed at once would have shown.
      this.status("connection-error");
      this.status("disconnected");
      return;
    }
    this.socket = socket;
    socket.binaryType = "arraybuffer";
    socket.addEventListener("message", (event) => {
      if (this.socket === socket) this.receive(socket, event.data);
    });
    socket.addEventListener("error", () => {
      if (this.socket === socket) this.status("connection-error");
    });
    socket.addEventListener("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.status("disconnected");
    });
    this.status("connecting");
  }

  /**
   * The page's confirmation. One of an update the worker has confirmed itself meanwhile (the page was hidden or
   * slow) is late, not wrong: it is dropped. Any other number than the pending update's closes the stream.
   */
  acknowledge(sequence: number): void {
    const pending = this.pageSequence;
    if (pending === null || sequence < pending) return;
    this.settlePage();
    this.sendAck(sequence);
  }

  /** While hidden, updates are confirmed as they are applied; on being shown the page gets the current table. */
  setHidden(hidden: boolean): void {
    if (hidden === this.hidden) return;
    this.hidden = hidden;
    if (hidden) {
      const pending = this.pageSequence;
      this.settlePage();
      if (pending !== null) this.sendAck(pending);
    } else if (this.pageBehind && this.socket !== null && this.ackSocket === this.socket) {
      this.pageBehind = false;
      this.core.vw_describe_all_ids();
      this.postUpdate(false);
    }
  }

  /** Forgets the page's pending confirmation and its timer. */
  private settlePage(): void {
    if (this.pageTimer !== null) this.timers.clear(this.pageTimer);
    this.pageTimer = null;
    this.pageSequence = null;
  }

  private sendAck(sequence: number): void {
    const kind = this.core.vw_acknowledge(sequence);
    const socket = this.ackSocket;
    if (socket === null) return;
    if (kind === ACK_SEND) {
      const text = this.readText(this.core.vw_ack_text(), this.core.vw_ack_text_bytes());
      if (socket.readyState === OPEN) socket.send(text);
    } else if (kind === ACK_CLOSE) {
      socket.close();
    }
  }

  private receive(socket: StreamSocket, data: unknown): void {
    const core = this.core;
    // The station sends binary messages only; anything else cannot be decoded.
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : null;
    let result: (typeof APPLY_STATUS)[number] = "invalid-frame";
    if (bytes !== null) {
      const at = core.vw_input(bytes.length);
      new Uint8Array(core.memory.buffer, at, bytes.length).set(bytes);
      result = APPLY_STATUS[core.vw_apply(bytes.length)] ?? "invalid-frame";
    }
    if (result === "ignored") return;
    if (result !== "posted") {
      this.status(result);
      socket.close();
      return;
    }

    this.ackSocket = socket;
    if (this.hidden) {
      // The ids may have changed meanwhile: the page is sent every id when it is shown again.
      this.pageBehind = true;
      this.sendAck(core.vw_sequence());
      return;
    }
    this.postUpdate(true);
  }

  /**
   * Posts the last applied update. `awaitPage`: the page's confirmation paces the stream, and the worker confirms
   * the update itself after PAGE_ACK_WAIT_MS; otherwise the update is already confirmed.
   */
  private postUpdate(awaitPage: boolean): void {
    const core = this.core;
    const memory = core.memory.buffer;
    const count = core.vw_position_count();
    const positions = new Float64Array(memory, core.vw_positions(), count).slice();
    const ages = new Float64Array(memory, core.vw_ages(), count / POSITION_STRIDE).slice();
    const sequence = core.vw_sequence();
    const message: UpdateMessage = {
      status: "connected",
      positions,
      ages,
      serverTimeMs: core.vw_server_time_ms(),
      sequence,
      serverAgeMs: core.vw_server_age_ms(),
      wasmMemoryBytes: memory.byteLength,
    };
    if (core.vw_ids_changed() !== 0) message.ids = this.readIds();
    if (awaitPage) {
      this.settlePage();
      this.pageSequence = sequence;
      this.pageTimer = this.timers.set(() => {
        if (this.pageSequence !== sequence) return;
        this.settlePage();
        this.sendAck(sequence);
      }, PAGE_ACK_WAIT_MS);
    }
    this.post(message, [positions.buffer, ages.buffer]);
  }

  /** The ids of the last update: one decode of the joined text, cut at the UTF-16 ends the core computed. */
  private readIds(): string[] {
    const core = this.core;
    const text = this.readText(core.vw_ids_text(), core.vw_ids_text_bytes());
    const count = core.vw_id_count();
    const ends = new Uint32Array(core.memory.buffer, core.vw_ids_ends(), count);
    const ids = new Array<string>(count);
    let start = 0;
    for (let i = 0; i < count; i++) {
      const end = ends[i] ?? start;
      ids[i] = text.slice(start, end);
      start = end;
    }
    return ids;
  }

  private readText(at: number, bytes: number): string {
    return bytes === 0 ? "" : this.textDecoder.decode(new Uint8Array(this.core.memory.buffer, at, bytes));
  }

  private status(status: WorkerStatus): void {
    this.post({ status }, []);
  }
}

/** The worker's scope, typed here because the page's DOM typings describe a window. */
interface WorkerScope {
  postMessage(message: unknown, transfer: Transferable[]): void;
}

let worker: TelemetryWorker | null = null;
let failed = false;

function postToPage(message: WorkerMessage, transfer: Transferable[]): void {
  (globalThis as unknown as WorkerScope).postMessage(message, transfer);
}

/** Loads the module once. A failure is reported to the console; connect requests then fail as connection errors. */
export async function initialise(): Promise<void> {
  try {
    const response = await fetch(WASM_PATH);
    if (!response.ok) throw new Error(`${WASM_PATH}: ${response.status}`);
    const core = await instantiateCore(await response.arrayBuffer());
    worker = new TelemetryWorker(core, postToPage, (url) => new WebSocket(url));
  } catch (error) {
    failed = true;
    console.error("worker:", error);
  }
}

/** One message from the page. Before `initialise` has settled it must not be called (entry.js queues). */
export function handleRequest(data: unknown): void {
  if (worker !== null) {
    worker.handleRequest(data);
  } else if (failed && decodeWorkerRequest(data)?.type === "connect") {
    postToPage({ status: "connection-error" }, []);
    postToPage({ status: "disconnected" }, []);
  }
}
