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

  constructor(
    private readonly core: CoreExports,
    private readonly post: PostToPage,
    private readonly openSocket: OpenSocket,
  ) {}

  handleRequest(data: unknown): void {
    const request = decodeWorkerRequest(data);
    if (request === null) return;
    if (request.type === "connect") this.connect(request.url);
    else this.acknowledge(request.sequence);
  }

  connect(url: string): void {
    const previous = this.socket;
    this.socket = null;
    previous?.close();
    this.core.vw_connect();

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

  acknowledge(sequence: number): void {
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

    const memory = core.memory.buffer;
    const positions = new Float64Array(memory, core.vw_positions(), core.vw_position_count()).slice();
    const message: UpdateMessage = {
      status: "connected",
      positions,
      sequence: core.vw_sequence(),
      serverAgeMs: core.vw_server_age_ms(),
      wasmMemoryBytes: memory.byteLength,
    };
    if (core.vw_ids_changed() !== 0) message.ids = this.readIds();
    this.ackSocket = socket;
    this.post(message, [positions.buffer]);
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
