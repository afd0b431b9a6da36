// Messages between the realtime workspace (the page) and the telemetry worker. Shared by both sides; the worker's
// bootstrap "/workers/entry.js" and its script glue are built from the same definitions.
//
// Flow: the page posts `connect`; the worker posts `status` messages and one `update` per stream update. The page
// draws the update and then posts `ack` with that update's `sequence`; only then does the worker acknowledge the
// update to the station, which paces the stream. A page never has two unconfirmed updates.
//
// The station ends a stream whose update is not acknowledged within a second, and a page gets no animation frame
// while it is hidden or busy. So the worker acknowledges by itself an update the page has not confirmed within
// PAGE_ACK_WAIT_MS, and, while the page says it is hidden, every update as soon as it is applied, without posting
// it; when the page is shown again it gets the whole current table once (with every id).

/** Where the page starts the worker, as a module worker: `new Worker(WORKER_ENTRY_URL, { type: "module" })`. */
export const WORKER_ENTRY_URL = "/workers/entry.js";

/** The stream's path on the station; the page builds the ws:// URL from its own origin. */
export const STREAM_PATH = "/api/realtime/ws";

/** Values per target in `UpdateMessage.positions`: longitude, latitude, altitude in m, heading in degrees. */
export const POSITION_STRIDE = 4;

/** Most targets the worker keeps (and the map layer draws). */
export const MAX_TARGETS = 10_000;

// ---- page → worker ----

/** Opens the stream at `url`, closing the worker's previous stream first; the worker's table starts empty. */
export interface ConnectRequest {
  type: "connect";
  url: string;
}

/**
 * Confirms that the page has taken the update with this `sequence` (the number from `UpdateMessage.sequence`).
 * A number other than the last posted update's closes the stream; a second confirmation of the same update does
 * nothing. Confirmations of updates posted before the page's last `connect` are ignored.
 */
export interface AckRequest {
  type: "ack";
  sequence: number;
}

/** The page's `document.visibilityState` is (or is no longer) "hidden"; sent at start and on every change. */
export interface VisibilityRequest {
  type: "visibility";
  hidden: boolean;
}

/**
 * Decodes a reply of "/api/history/replay" (varint-length-prefixed updates, the first a snapshot) into one frame per
 * update, answered by one `ReplayMessage` with the same `part`. Used on a worker of its own: it resets the table
 * that a stream would use.
 */
export interface ReplayRequest {
  type: "replay";
  part: number;
  bytes: ArrayBuffer;
}

export type WorkerRequest = ConnectRequest | AckRequest | VisibilityRequest | ReplayRequest;

/** How long the worker waits for the page's confirmation of a posted update before it confirms it itself. */
export const PAGE_ACK_WAIT_MS = 400;

export function connectRequest(url: string): ConnectRequest {
  return { type: "connect", url };
}

export function ackRequest(sequence: number): AckRequest {
  return { type: "ack", sequence };
}

export function visibilityRequest(hidden: boolean): VisibilityRequest {
  return { type: "visibility", hidden };
}

// ---- worker → page ----

/**
 * "connecting": a stream is being opened. "connection-error": the socket failed (or could not be created); a
 * "disconnected" follows. "disconnected": the stream ended; the worker does not reconnect by itself.
 * The other four are protocol errors of the station's data; each closes the stream ("disconnected" follows).
 */
export type WorkerStatus =
  | "connecting"
  | "connection-error"
  | "disconnected"
  | "invalid-frame"
  | "unsupported protocol version"
  | "snapshot required"
  | "target capacity exceeded";

export const WORKER_STATUSES: readonly WorkerStatus[] = [
  "connecting",
  "connection-error",
  "disconnected",
  "invalid-frame",
  "unsupported protocol version",
  "snapshot required",
  "target capacity exceeded",
];

export interface StatusMessage {
  status: WorkerStatus;
}

/** One applied stream update: every target of the worker's table, ordered by the bytes of their ids. */
export interface UpdateMessage {
  status: "connected";
  /** POSITION_STRIDE values per target; target i at 4i..4i+3. Its buffer is transferred to the page. */
  positions: Float64Array;
  /** Each target's age in ms (station time minus the time the station received it), in the order of `positions`. */
  ages: Float64Array;
  /** The station's clock (Unix ms) when it built the update. */
  serverTimeMs: number;
  /** The update's sequence number, to be confirmed with `ackRequest(sequence)`. */
  sequence: number;
  /** Largest age (station time minus time received) over all targets in ms; 0 with no targets. */
  serverAgeMs: number;
  /** Byte length of the worker module's linear memory. */
  wasmMemoryBytes: number;
  /** The target ids in the order of `positions`; present only when the set of ids changed. Keep the last list. */
  ids?: string[];
}

/** The frames of one replay part: frame i shows `ids[i]` at `positions[i]` (POSITION_STRIDE values each). */
export interface ReplayMessage {
  status: "replay";
  part: number;
  /** The station time of each frame (Unix ms). */
  times: number[];
  positions: Float64Array[];
  ids: string[][];
  /** Empty when every update decoded; else the first failure (`WorkerStatus` text) and the frames before it. */
  error: string;
}

export type WorkerMessage = StatusMessage | UpdateMessage | ReplayMessage;

export function replayRequest(part: number, bytes: ArrayBuffer): ReplayRequest {
  return { type: "replay", part, bytes };
}

export function isUpdateMessage(message: WorkerMessage): message is UpdateMessage {
  return message.status === "connected";
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** The page's check of a message from the worker: the typed message, or null for anything else. */
export function decodeWorkerMessage(data: unknown): WorkerMessage | null {
  if (!isRecord(data)) return null;
  const status = data["status"];
  if (status === "connected") {
    const { positions, ages, serverTimeMs, sequence, serverAgeMs, wasmMemoryBytes, ids } = data;
    if (!(positions instanceof Float64Array) || positions.length % POSITION_STRIDE !== 0) return null;
    if (!(ages instanceof Float64Array) || ages.length * POSITION_STRIDE !== positions.length) return null;
    if (
      typeof sequence !== "number" ||
      typeof serverAgeMs !== "number" ||
      typeof serverTimeMs !== "number" ||
      typeof wasmMemoryBytes !== "number"
    ) {
      return null;
    }
    const message: UpdateMessage = { status, positions, ages, serverTimeMs, sequence, serverAgeMs, wasmMemoryBytes };
    if (ids !== undefined) {
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === "string")) return null;
      message.ids = ids as string[];
    }
    return message;
  }
  if (status === "replay") {
    const { part, times, positions, ids, error } = data;
    if (typeof part !== "number" || typeof error !== "string" || !Array.isArray(times) || !Array.isArray(positions)) {
      return null;
    }
    if (!Array.isArray(ids) || ids.length !== times.length || positions.length !== times.length) return null;
    if (!positions.every((p) => p instanceof Float64Array)) return null;
    return { status, part, times: times as number[], positions: positions as Float64Array[], ids: ids as string[][], error };
  }
  if (typeof status === "string" && (WORKER_STATUSES as readonly string[]).includes(status)) {
    return { status: status as WorkerStatus };
  }
  return null;
}

/** The worker's check of a message from the page: the typed request, or null (ignored). */
export function decodeWorkerRequest(data: unknown): WorkerRequest | null {
  if (!isRecord(data)) return null;
  if (data["type"] === "connect" && typeof data["url"] === "string") return connectRequest(data["url"]);
  if (data["type"] === "ack" && typeof data["sequence"] === "number") return ackRequest(data["sequence"]);
  if (data["type"] === "visibility" && typeof data["hidden"] === "boolean") return visibilityRequest(data["hidden"]);
  if (data["type"] === "replay" && typeof data["part"] === "number" && data["bytes"] instanceof ArrayBuffer) {
    return replayRequest(data["part"], data["bytes"]);
  }
  return null;
}
