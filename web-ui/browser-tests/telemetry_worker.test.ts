// The telemetry worker against the built station (started with --simulation-api): it connects to the real stream,
// posts updates for targets ingested over HTTP, and acknowledges what the page confirms (or, after 400 ms, what it
// could not).
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";

import { api, openBrowser, ORIGIN, startStation, watchProblems, type Browser, type Station } from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];

beforeAll(async () => {
  station = await startStation(["--simulation-api"]);
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
});

afterEach(async () => {
  await page?.close();
  expect(problems()).toEqual([]);
  // Every stream of the test has ended on the station's side.
  await expect.poll(async () => (await api("GET", "/api/realtime/status")).json.clients, { timeout: 10_000 }).toBe(0);
});

interface Logged {
  status: string;
  sequence?: number;
  ids?: string[] | null;
  positions?: number[];
  serverAgeMs?: number;
  wasmMemoryBytes?: number;
  transferred?: boolean;
}

/** A page with a worker whose messages are logged in `window.log`; `autoAck` confirms each update at once. */
async function startWorker(autoAck: boolean): Promise<void> {
  page = await browser.context.newPage();
  problems = await watchProblems(page);
  await page.goto(`${ORIGIN}/`);
  await page.evaluate((autoAck) => {
    const w = window as unknown as { log: Logged[]; worker: Worker };
    w.log = [];
    w.worker = new Worker("/workers/entry.js", { type: "module" });
    w.worker.onmessage = (event: MessageEvent) => {
      const m = event.data;
      if (m.status !== "connected") {
        w.log.push({ status: m.status });
        return;
      }
      w.log.push({
        status: m.status,
        sequence: m.sequence,
        ids: m.ids ?? null,
        positions: Array.from(m.positions as Float64Array),
        serverAgeMs: m.serverAgeMs,
        wasmMemoryBytes: m.wasmMemoryBytes,
        transferred: m.positions instanceof Float64Array && m.positions.byteOffset === 0,
      });
      if (autoAck) w.worker.postMessage({ type: "ack", sequence: m.sequence });
    };
    // Posted at once, before the worker module has loaded: the bootstrap keeps it until then.
    w.worker.postMessage({ type: "connect", url: "ws://127.0.0.1:8787/api/realtime/ws" });
  }, autoAck);
}

const log = () => page.evaluate(() => (window as unknown as { log: Logged[] }).log);
const updates = async () => (await log()).filter((m) => m.status === "connected");
const post = (message: unknown) =>
  page.evaluate((m) => (window as unknown as { worker: Worker }).worker.postMessage(m), message);

let nextSequence = 1;
async function ingest(targets: [string, number, number, number][]): Promise<void> {
  const body = targets.map(([id, longitude, latitude, heading]) => ({
    target_id: id,
    receiver_id: "rx-browser",
    source_epoch: 1,
    sequence: nextSequence++,
    longitude,
    latitude,
    altitude_m: 120,
    heading_deg: heading,
  }));
  const reply = await api("POST", "/api/realtime/ingest", body);
  expect(reply.status).toBe(200);
  expect(reply.json.accepted).toBe(targets.length);
}

test("the worker streams ingested targets in byte order of their ids, with ids only when the set changes", async () => {
  await startWorker(true);
  await ingest([
    ["T-B", 120.2, 30.3, 10],
    ["T-A", 120.1, 30.2, 20],
    ["T-10", 120.0, 30.1, 30],
  ]);
  await expect.poll(async () => (await updates()).some((u) => u.ids?.includes("T-10")), { timeout: 20_000 }).toBe(true);
  let all = await updates();
  const withIds = all.filter((u) => u.ids !== null).at(-1)!;
  expect(withIds.ids).toEqual(["T-10", "T-A", "T-B"]);
  expect((await log())[0]).toEqual({ status: "connecting" });
  const seen = all.length;

  await ingest([["T-A", 121.5, 31.5, 90]]);
  await expect
    .poll(async () => (await updates()).at(-1)?.positions?.slice(4, 8), { timeout: 20_000 })
    .toEqual([121.5, 31.5, 120, 90]);
  all = await updates();
  const last = all.at(-1)!;
  expect(last.positions).toEqual([120.0, 30.1, 120, 30, 121.5, 31.5, 120, 90, 120.2, 30.3, 120, 10]);
  // Moving a known target does not resend the ids.
  expect(all.slice(seen).every((u) => u.ids === null)).toBe(true);
  expect(last.transferred).toBe(true);
  expect(last.wasmMemoryBytes).toBeGreaterThan(0);
  expect(last.serverAgeMs).toBeGreaterThanOrEqual(0);
  // The heartbeats between changes keep coming while the page confirms, and sequences never go back.
  await expect.poll(async () => (await updates()).length, { timeout: 20_000 }).toBeGreaterThan(seen + 1);
  all = await updates();
  const sequences = all.map((u) => u.sequence!);
  expect([...sequences].sort((a, b) => a - b)).toEqual(sequences);
});

test("the stream is paced by the page, and by the worker itself 400 ms after an unconfirmed update", async () => {
  await startWorker(false);
  await expect.poll(async () => (await updates()).length, { timeout: 20_000 }).toBe(1);
  const last = (await updates()).at(-1)!;
  await post({ type: "ack", sequence: last.sequence });
  await expect.poll(async () => (await updates()).length, { timeout: 20_000 }).toBeGreaterThan(1);
  // Unconfirmed by the page, updates still come, one at a time, and the station keeps the stream past its 1 s wait.
  const before = (await updates()).length;
  await expect.poll(async () => (await updates()).length, { timeout: 20_000 }).toBeGreaterThan(before + 5);
  expect((await log()).map((m) => m.status)).not.toContain("disconnected");
});

test("a wrong confirmation closes the stream, and the right one after it is not sent", async () => {
  await startWorker(false);
  await expect.poll(async () => (await updates()).length, { timeout: 20_000 }).toBe(1);
  const { sequence } = (await updates())[0]!;
  await page.evaluate((sequence) => {
    const w = (window as unknown as { worker: Worker }).worker;
    w.postMessage({ type: "ack", sequence: sequence + 1 });
    w.postMessage({ type: "ack", sequence });
  }, sequence!);
  await expect.poll(async () => (await log()).at(-1)?.status, { timeout: 20_000 }).toBe("disconnected");
  expect((await log()).map((m) => m.status)).toEqual(["connecting", "connected", "disconnected"]);
});

test("a new connect request starts over with a snapshot and ends the previous stream", async () => {
  await startWorker(true);
  await ingest([["R-1", 120.3, 30.3, 0]]);
  await expect.poll(async () => (await updates()).some((u) => u.ids?.includes("R-1")), { timeout: 20_000 }).toBe(true);
  await post({ type: "connect", url: "ws://127.0.0.1:8787/api/realtime/ws" });
  await expect.poll(async () => (await log()).filter((m) => m.status === "connecting").length).toBe(2);
  const restart = (await log()).map((m) => m.status).lastIndexOf("connecting");
  await expect
    .poll(async () => (await log()).slice(restart).some((m) => m.ids?.includes("R-1")), { timeout: 20_000 })
    .toBe(true);
  // The old socket's close posted nothing, and only one stream is open.
  expect((await log()).map((m) => m.status)).not.toContain("disconnected");
  await expect.poll(async () => (await api("GET", "/api/realtime/status")).json.clients, { timeout: 10_000 }).toBe(1);
  await post({ type: "connect", url: "not a url" });
  await expect.poll(async () => (await log()).slice(-2).map((m) => m.status)).toEqual(["connection-error", "disconnected"]);
});
