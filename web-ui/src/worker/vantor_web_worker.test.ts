// The worker's script glue with the real worker module (built by CMake, named by VANTOR_WORKER_WASM) and a
// scripted socket.
import { readFileSync } from "node:fs";

import { beforeAll, describe, expect, test } from "vitest";

import { encodeUpdate } from "../testing/wire";
import type { UpdateMessage, WorkerMessage } from "../worker_protocol";
import { instantiateCore, TelemetryWorker, type CoreExports, type StreamSocket } from "./vantor_web_worker";

const wasmPath = process.env.VANTOR_WORKER_WASM;

class FakeSocket implements StreamSocket {
  binaryType: BinaryType = "blob";
  readyState = 1;
  sent: string[] = [];
  closed = false;
  private listeners = new Map<string, ((event: MessageEvent) => void)[]>();

  constructor(readonly url: string) {}
  send(data: string): void {
    this.sent.push(data);
  }
  close(): void {
    this.closed = true;
    this.readyState = 3;
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: "message" | "close" | "error", data?: unknown): void {
    for (const listener of this.listeners.get(type) ?? []) listener({ data } as MessageEvent);
  }
}

describe.skipIf(!wasmPath)("telemetry worker glue", () => {
  let core: CoreExports;
  beforeAll(async () => {
    core = await instantiateCore(readFileSync(wasmPath!));
  });

  function setup() {
    const posted: { message: WorkerMessage; transfer: Transferable[] }[] = [];
    const sockets: FakeSocket[] = [];
    const worker = new TelemetryWorker(
      core,
      (message, transfer) => posted.push({ message, transfer }),
      (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        return socket;
      },
    );
    const statuses = () => posted.map((p) => p.message.status);
    const updates = () => posted.map((p) => p.message).filter((m): m is UpdateMessage => m.status === "connected");
    return { worker, posted, sockets, statuses, updates };
  }

  test("an update is posted with its block transferred, ids sliced from one text, and paces the acknowledgement", () => {
    const { worker, posted, sockets, statuses } = setup();
    worker.handleRequest({ type: "connect", url: "ws://station/api/realtime/ws" });
    const socket = sockets[0]!;
    expect(socket.binaryType).toBe("arraybuffer");
    expect(statuses()).toEqual(["connecting"]);

    socket.emit(
      "message",
      encodeUpdate({
        epoch: 9,
        sequence: 41,
        snapshot: true,
        serverTimeMs: 5000,
        targets: [
          { id: "A9", lng: 120.5, lat: 30.25, alt: 12, heading: 90, receivedAtMs: 4000 },
          { id: "A10", lng: 121, lat: 31, heading: 45.5, receivedAtMs: 4900 },
          { id: "é😀x", lng: 1, lat: 2 },
        ],
      }),
    );
    const { message, transfer } = posted[1]!;
    expect(message).toEqual({
      status: "connected",
      positions: new Float64Array([121, 31, 0, 45.5, 120.5, 30.25, 12, 90, 1, 2, 0, 0]),
      sequence: 41,
      serverAgeMs: 4000,
      wasmMemoryBytes: core.memory.buffer.byteLength,
      ids: ["A10", "A9", "é😀x"],
    });
    expect(transfer).toEqual([(message as UpdateMessage).positions.buffer]);

    expect(socket.sent).toEqual([]);
    worker.handleRequest({ type: "ack", sequence: 41 });
    worker.handleRequest({ type: "ack", sequence: 41 });
    expect(socket.sent).toEqual(["41"]);

    socket.emit("message", encodeUpdate({ epoch: 9, sequence: 42, snapshot: false, targets: [{ id: "A9", lng: 3, lat: 4 }] }));
    expect("ids" in posted[2]!.message).toBe(false);
    worker.handleRequest({ type: "ack", sequence: 40 });
    expect(socket.closed).toBe(true);
    expect(socket.sent).toEqual(["41"]);
  });

  test("protocol errors post their status and close the socket; its close posts disconnected", () => {
    const cases: [string, ArrayBuffer | string, string][] = [
      ["undecodable", new Uint8Array([1, 5]).buffer, "invalid-frame"],
      ["text message", "41", "invalid-frame"],
      ["version 2", encodeUpdate({ version: 2, epoch: 1, sequence: 1, snapshot: true }), "unsupported protocol version"],
      ["delta first", encodeUpdate({ epoch: 1, sequence: 1, snapshot: false }), "snapshot required"],
    ];
    for (const [name, data, status] of cases) {
      const { worker, sockets, statuses } = setup();
      worker.connect("ws://station/api/realtime/ws");
      const socket = sockets[0]!;
      socket.emit("message", data);
      expect(statuses(), name).toEqual(["connecting", status]);
      expect(socket.closed, name).toBe(true);
      socket.emit("close");
      expect(statuses(), name).toEqual(["connecting", status, "disconnected"]);
    }
  });

  test("a new connect closes the old socket, whose events then post nothing", () => {
    const { worker, sockets, statuses, updates } = setup();
    worker.connect("ws://station/api/realtime/ws");
    const old = sockets[0]!;
    old.emit("message", encodeUpdate({ epoch: 1, sequence: 5, snapshot: true, targets: [{ id: "OLD", lng: 1, lat: 1 }] }));
    worker.connect("ws://station/api/realtime/ws");
    const current = sockets[1]!;
    expect(old.closed).toBe(true);
    old.emit("error");
    old.emit("close");
    old.emit("message", encodeUpdate({ epoch: 1, sequence: 6, snapshot: true }));
    expect(statuses()).toEqual(["connecting", "connected", "connecting"]);

    // The old update's confirmation reaches neither socket.
    worker.acknowledge(5);
    expect(old.sent).toEqual([]);
    expect(current.closed).toBe(false);

    current.emit("message", encodeUpdate({ epoch: 2, sequence: 1, snapshot: true, targets: [{ id: "NEW", lng: 2, lat: 2 }] }));
    expect(updates().at(-1)?.ids).toEqual(["NEW"]);
    current.emit("error");
    current.emit("close");
    expect(statuses().slice(-2)).toEqual(["connection-error", "disconnected"]);
  });

  test("a socket that cannot be created reports a connection error", () => {
    const posted: WorkerMessage[] = [];
    const worker = new TelemetryWorker(
      core,
      (message) => posted.push(message),
      () => {
        throw new SyntaxError("bad url");
      },
    );
    worker.handleRequest({ type: "connect", url: "not a url" });
    expect(posted).toEqual([{ status: "connection-error" }, { status: "disconnected" }]);
    worker.handleRequest({ type: "bogus" });
    worker.handleRequest(null);
    expect(posted.length).toBe(2);
  });
});
