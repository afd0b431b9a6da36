// The worker's script glue with the real worker module (built by CMake, named by VANTOR_WORKER_WASM) and a
// scripted socket.
import { readFileSync } from "node:fs";

import { beforeAll, describe, expect, test } from "vitest";

import { encodeUpdate } from "../testing/wire";
import { replayRequest, type ReplayMessage, type UpdateMessage, type WorkerMessage } from "../worker_protocol";
import { instantiateCore, TelemetryWorker, type CoreExports, type StreamSocket, type WorkerTimers } from "./vantor_web_worker";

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
    // Pending timers by handle; `elapse` fires those due within `ms`.
    const timers = new Map<number, { at: number; callback: () => void }>();
    let now = 0;
    let nextHandle = 1;
    const fakeTimers: WorkerTimers = {
      set: (callback, ms) => {
        timers.set(nextHandle, { at: now + ms, callback });
        return nextHandle++;
      },
      clear: (handle) => timers.delete(handle as number),
    };
    const elapse = (ms: number) => {
      now += ms;
      for (const [handle, timer] of [...timers]) {
        if (timer.at > now) continue;
        timers.delete(handle);
        timer.callback();
      }
    };
    const worker = new TelemetryWorker(
      core,
      (message, transfer) => posted.push({ message, transfer }),
      (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        return socket;
      },
      fakeTimers,
    );
    const statuses = () => posted.map((p) => p.message.status);
    const updates = () => posted.map((p) => p.message).filter((m): m is UpdateMessage => m.status === "connected");
    return { worker, posted, sockets, statuses, updates, elapse };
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
      ages: new Float64Array([100, 1000, 4000]),
      serverTimeMs: 5000,
      sequence: 41,
      serverAgeMs: 4000,
      wasmMemoryBytes: core.memory.buffer.byteLength,
      ids: ["A10", "A9", "é😀x"],
    });
    expect(transfer).toEqual([(message as UpdateMessage).positions.buffer, (message as UpdateMessage).ages.buffer]);

    expect(socket.sent).toEqual([]);
    worker.handleRequest({ type: "ack", sequence: 41 });
    worker.handleRequest({ type: "ack", sequence: 41 });
    expect(socket.sent).toEqual(["41"]);

    socket.emit("message", encodeUpdate({ epoch: 9, sequence: 42, snapshot: false, targets: [{ id: "A9", lng: 3, lat: 4 }] }));
    expect("ids" in posted[2]!.message).toBe(false);
    worker.handleRequest({ type: "ack", sequence: 41 }); // late: dropped
    expect(socket.closed).toBe(false);
    worker.handleRequest({ type: "ack", sequence: 43 });
    expect(socket.closed).toBe(true);
    expect(socket.sent).toEqual(["41"]);
  });

  test("the worker confirms what a slow or hidden page cannot, and shows a hidden page the table once", () => {
    const { worker, sockets, updates, elapse } = setup();
    worker.connect("ws://station/api/realtime/ws");
    const socket = sockets[0]!;
    const send = (sequence: number, targets: { id: string; lng: number; lat: number }[], snapshot = false) =>
      socket.emit("message", encodeUpdate({ epoch: 3, sequence, snapshot, targets }));

    // Visible but without a frame: confirmed after 400 ms, not before; the page's late confirmation is dropped.
    send(1, [{ id: "A", lng: 1, lat: 1 }], true);
    elapse(399);
    expect(socket.sent).toEqual([]);
    elapse(1);
    expect(socket.sent).toEqual(["1"]);
    send(2, [{ id: "A", lng: 2, lat: 2 }]);
    worker.handleRequest({ type: "ack", sequence: 1 });
    worker.handleRequest({ type: "ack", sequence: 2 });
    elapse(1000);
    expect(socket.sent).toEqual(["1", "2"]);
    expect(socket.closed).toBe(false);

    // Hidden: the pending update is confirmed at once, later ones as they arrive, none posted.
    send(3, [{ id: "A", lng: 3, lat: 3 }]);
    worker.handleRequest({ type: "visibility", hidden: true });
    expect(socket.sent).toEqual(["1", "2", "3"]);
    const posted = updates().length;
    send(4, [{ id: "A", lng: 4, lat: 4 }, { id: "B", lng: 5, lat: 5 }]);
    send(5, [{ id: "A", lng: 6, lat: 6 }]);
    expect(socket.sent).toEqual(["1", "2", "3", "4", "5"]);
    expect(updates().length).toBe(posted);

    // Shown again: the current table with every id, already confirmed; the next update is paced by the page.
    worker.handleRequest({ type: "visibility", hidden: false });
    const shown = updates().at(-1)!;
    expect(shown.sequence).toBe(5);
    expect(shown.ids).toEqual(["A", "B"]);
    expect(Array.from(shown.positions)).toEqual([6, 6, 0, 0, 5, 5, 0, 0]);
    worker.handleRequest({ type: "ack", sequence: 5 });
    send(6, [{ id: "A", lng: 7, lat: 7 }]);
    expect(socket.sent).toEqual(["1", "2", "3", "4", "5"]);
    worker.handleRequest({ type: "ack", sequence: 6 });
    expect(socket.sent.at(-1)).toBe("6");
    expect(socket.closed).toBe(false);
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

  test("a replay reply becomes one frame per update, with the ids of each, and stops at a damaged update", () => {
    /** Varint-length-prefixed updates, as the station answers a replay. */
    const framed = (updates: ArrayBuffer[], tail: number[] = []) => {
      const out: number[] = [];
      for (const u of updates) {
        const bytes = [...new Uint8Array(u)];
        for (let n = bytes.length; ; n >>= 7) {
          out.push(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
          if (n < 0x80) break;
        }
        out.push(...bytes);
      }
      return new Uint8Array([...out, ...tail]).buffer;
    };
    const updates = [
      encodeUpdate({ epoch: 1, sequence: 1, snapshot: true, serverTimeMs: 1999, targets: [{ id: "B", lng: 1, lat: 2 }] }),
      encodeUpdate({ epoch: 1, sequence: 2, snapshot: false, serverTimeMs: 2999, targets: [{ id: "A", lng: 3, lat: 4 }] }),
      encodeUpdate({ epoch: 1, sequence: 3, snapshot: false, serverTimeMs: 3999, removed: ["B"] }),
    ];
    const { worker, posted } = setup();
    worker.handleRequest(replayRequest(7, framed(updates)));
    worker.handleRequest(replayRequest(8, framed(updates.slice(0, 1), [0x05, 0x01])));
    const replies = posted.map((p) => p.message as ReplayMessage);
    expect(replies.map((r) => [r.part, r.error, r.times])).toEqual([
      [7, "", [1999, 2999, 3999]],
      [8, "invalid-frame", [1999]],
    ]);
    expect(replies[0]!.ids).toEqual([["B"], ["A", "B"], ["A"]]);
    expect([...replies[0]!.positions[1]!].filter((_, i) => i % 4 < 2)).toEqual([3, 4, 1, 2]);
    expect(posted[0]!.transfer.length).toBe(3);
  });
});
