#!/usr/bin/env node
// Browser benchmark of the telemetry worker and the map target layer, in Debian's Chromium (SwiftShader WebGL2)
// against the built station. Prints medians and ratios; asserts nothing.
//
//   ip netns exec NAME env VANTOR_REGISTRY_EXE=build/vantor-registry node bench/browser/worker_map_perf.mjs
//
// (The station binds 127.0.0.1:8787, hence a network namespace of one's own.) Measures:
//  1. worker: the worker module's script glue with the real module, fed a 10,000-target snapshot and 200-target
//     deltas as binary stream messages (decode, apply, position block, ids, message built), beside JSON.parse of
//     the same 10,000 targets in the snapshot endpoint's JSON form;
//  2. map: main-thread time (Chromium's TaskDuration) per update of 10,000 moving targets, `ridMap.update` and its
//     flush until drawn, beside a MapLibre GeoJSON source with `setData` of the same points as a circle layer;
//  3. frames: 10,000 targets moving at 50 updates/s for 10 s: drawSubmissionIntervalP95Ms and updates drawn per s.
import { CHROMIUM_FLAGS } from "../chromium_flags.mjs";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../../web-ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const ORIGIN = "http://127.0.0.1:8787";
const exe = process.env.VANTOR_REGISTRY_EXE;
if (!exe) throw new Error("VANTOR_REGISTRY_EXE must name the built vantor-registry executable");

const dataRoot = mkdtempSync(join(tmpdir(), "vantor-bench-"));
const station = spawn(exe, ["--data-root", dataRoot], { stdio: ["ignore", "pipe", "inherit"] });
await new Promise((resolve, reject) => {
  station.stdout.on("data", (chunk) => chunk.toString().includes("8787") && resolve());
  station.once("exit", (code) => reject(new Error(`station exited with ${code}`)));
});

const profile = mkdtempSync(join(tmpdir(), "vantor-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: CHROMIUM_FLAGS,
  viewport: { width: 1366, height: 768 },
});

try {
  // ---- 1. worker ----
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.evaluate("import('/workers/vantor_web_worker.js').then((m) => { window.glue = m; })");
  const worker = await page.evaluate(async () => {
    const { instantiateCore, TelemetryWorker } = window.glue;
    const N = 10_000;
    const ids = Array.from({ length: N }, (_, i) => `SIM-${String(i).padStart(5, "0")}`);
    // Encoder of the stream's binary form (varints, strings, little-endian floats).
    function encode(sequence, snapshot, indices, t) {
      const bytes = [];
      const varint = (v) => {
        let x = BigInt(v);
        while (x >= 0x80n) { bytes.push(Number((x & 0x7fn) | 0x80n)); x >>= 7n; }
        bytes.push(Number(x));
      };
      const str = (s) => { const u = new TextEncoder().encode(s); varint(u.length); for (const b of u) bytes.push(b); };
      const view = new DataView(new ArrayBuffer(8));
      const f64 = (v) => { view.setFloat64(0, v, true); for (let i = 0; i < 8; i++) bytes.push(view.getUint8(i)); };
      const f32 = (v) => { view.setFloat32(0, v, true); for (let i = 0; i < 4; i++) bytes.push(view.getUint8(i)); };
      varint(1); varint(77); varint(sequence); bytes.push(snapshot ? 1 : 0); varint(1_800_000_000_000 + sequence);
      varint(indices.length);
      for (const i of indices) {
        str(ids[i]); str("rx-1"); varint(1); varint(sequence);
        f64(120.1538 + Math.sin(i + t) * 0.2); f64(30.2874 + Math.cos(i + t) * 0.2); f32(150); f32((i * 7 + t) % 360);
        varint(1_800_000_000_000 + sequence - 5);
      }
      varint(0);
      return new Uint8Array(bytes).buffer;
    }
    const all = ids.map((_, i) => i);
    const snapshot = encode(1, true, all, 0);
    const deltas = Array.from({ length: 40 }, (_, k) => encode(2 + k, false, all.slice(k * 200, k * 200 + 200), k));
    const json = JSON.stringify({
      version: 1, epoch: 77, sequence: 1, snapshot: true, server_time_ms: 1_800_000_000_001,
      targets: all.map((i) => ({
        observation: {
          target_id: ids[i], receiver_id: "rx-1", source_epoch: 1, sequence: 1,
          longitude: 120.1538 + Math.sin(i) * 0.2, latitude: 30.2874 + Math.cos(i) * 0.2, altitude_m: 150,
          heading_deg: (i * 7) % 360,
        },
        received_at_ms: 1_799_999_999_996,
      })),
      removed: [],
    });

    const core = await instantiateCore(await (await fetch("/workers/vantor_web_worker_bg.wasm")).arrayBuffer());
    let socket;
    let posted = 0;
    const glue = new TelemetryWorker(core, () => posted++, () => {
      const listeners = {};
      socket = {
        binaryType: "blob", readyState: 1, send() {}, close() {},
        addEventListener(type, fn) { listeners[type] = fn; },
        emit(data) { listeners.message({ data }); },
      };
      return socket;
    });
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const snapshotTimes = [];
    const deltaTimes = [];
    const parseTimes = [];
    // Interleaved, so that both sides see the same load on a shared machine; the first rounds warm up.
    for (let round = 0; round < 45; round++) {
      glue.connect("ws://bench");
      let t = performance.now();
      socket.emit(snapshot);
      const snapshotMs = performance.now() - t;
      glue.acknowledge(1);
      t = performance.now();
      JSON.parse(json);
      const parseMs = performance.now() - t;
      if (round < 5) continue;
      snapshotTimes.push(snapshotMs);
      parseTimes.push(parseMs);
      for (const [k, d] of deltas.slice(0, 8).entries()) {
        t = performance.now();
        socket.emit(d);
        deltaTimes.push(performance.now() - t);
        glue.acknowledge(2 + k);
      }
    }
    return {
      posted,
      snapshotBytes: snapshot.byteLength,
      jsonBytes: json.length,
      snapshotMs: median(snapshotTimes),
      snapshotMinMs: Math.min(...snapshotTimes),
      deltaMs: median(deltaTimes),
      jsonParseMs: median(parseTimes),
      jsonParseMinMs: Math.min(...parseTimes),
      wasmMemoryBytes: core.memory.buffer.byteLength,
    };
  });
  console.log("worker, 10,000-target snapshot (binary %d bytes): median %s ms, min %s ms", worker.snapshotBytes,
    worker.snapshotMs.toFixed(2), worker.snapshotMinMs.toFixed(2));
  console.log("worker, 200-target delta: median %s ms", worker.deltaMs.toFixed(3));
  console.log("JSON.parse of the same 10,000 targets (%d bytes): median %s ms, min %s ms", worker.jsonBytes,
    worker.jsonParseMs.toFixed(2), worker.jsonParseMinMs.toFixed(2));
  console.log("ratio snapshot / JSON.parse: medians %s, minima %s", (worker.snapshotMs / worker.jsonParseMs).toFixed(3),
    (worker.snapshotMinMs / worker.jsonParseMinMs).toFixed(3));
  console.log("worker module linear memory after the runs: %d bytes", worker.wasmMemoryBytes);
  await page.close();

  // ---- 2. map: main-thread time per update ----
  async function mapPage() {
    const p = await context.newPage();
    // Times the animation-frame callback that an update() asks for (the layer's flush).
    await p.addInitScript(() => {
      const original = window.requestAnimationFrame.bind(window);
      window.flushTimes = [];
      window.track = null;
      window.requestAnimationFrame = (callback) => {
        const wrapped = (time) => {
          const start = performance.now();
          callback(time);
          if (window.track === wrapped) {
            window.flushTimes.push(performance.now() - start);
            window.track = null;
          }
        };
        window.lastFrameRequest = wrapped;
        return original(wrapped);
      };
    });
    await p.goto(`${ORIGIN}/`);
    await p.evaluate("import('/map-adapter.js')");
    await p.evaluate(() => {
      const box = document.createElement("div");
      box.id = "bench-map";
      Object.assign(box.style, { position: "fixed", inset: "0", zIndex: "9999" });
      document.body.append(box);
      window.moving = (n, t) => {
        const block = new Float64Array(n * 4);
        for (let i = 0; i < n; i++) {
          block[i * 4] = 120.1538 + Math.sin(i * 0.37 + t * 0.01) * 0.15;
          block[i * 4 + 1] = 30.2874 + Math.cos(i * 0.61 + t * 0.01) * 0.12;
          block[i * 4 + 2] = 150;
          block[i * 4 + 3] = (i * 7 + t) % 360;
        }
        return block;
      };
      window.ids = Array.from({ length: 10_000 }, (_, i) => `SIM-${i}`);
    });
    return p;
  }
  const cdpTask = async (p) => {
    const session = await context.newCDPSession(p);
    await session.send("Performance.enable");
    return async () => {
      const { metrics } = await session.send("Performance.getMetrics");
      return metrics.find((m) => m.name === "TaskDuration").value * 1000;
    };
  };
  const UPDATES = 40;

  const layerPage = await mapPage();
  await layerPage.evaluate(() => window.ridMap.create("bench-map"));
  await layerPage.waitForFunction(() => window.ridMap.metrics().renderer !== "unavailable", null, { timeout: 60_000 });
  await layerPage.evaluate(() => window.ridMap.update(window.moving(10_000, 0), window.ids));
  await layerPage.waitForTimeout(1000);
  const layerTask = await cdpTask(layerPage);
  let before = await layerTask();
  const layerSync = await layerPage.evaluate(async (n) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const times = [];
    window.flushTimes = [];
    for (let k = 1; k <= n; k++) {
      const block = window.moving(10_000, k);
      const requested = window.lastFrameRequest;
      const t = performance.now();
      window.ridMap.update(block);
      times.push(performance.now() - t);
      if (window.lastFrameRequest !== requested) window.track = window.lastFrameRequest;
      await frame(); // the flush
      await frame(); // the draw
    }
    return { update: median(times), flush: median(window.flushTimes), flushes: window.flushTimes.length };
  }, UPDATES);
  const layerMs = ((await layerTask()) - before) / UPDATES;
  const layerOwnMs = layerSync.update + layerSync.flush;
  console.log(
    "map layer: update() median %s ms + flush median %s ms (%d flushes) = %s ms; main-thread time per update " +
      "including the map's frame %s ms",
    layerSync.update.toFixed(3), layerSync.flush.toFixed(3), layerSync.flushes, layerOwnMs.toFixed(3), layerMs.toFixed(2),
  );

  // ---- 3. frames at 50 updates/s ----
  // Offers blocks of `n` moving targets every 20 ms for `ms`; counts the page's animation frames and the layer's
  // draws (each draw shows the newest block). n = 0 is the map's own frame rate, the baseline.
  const run = (n, ms) =>
    layerPage.evaluate(
      async ({ n, ms }) => {
        const ids = window.ids.slice(0, n);
        window.ridMap.update(window.moving(n, 0), ids);
        await new Promise((resolve) => setTimeout(resolve, 500));
        let k = 1;
        const timer = setInterval(() => window.ridMap.update(window.moving(n, k++)), 20);
        let frames = 0;
        let running = true;
        const count = () => { if (running) { frames++; requestAnimationFrame(count); } };
        requestAnimationFrame(count);
        const samplesBefore = window.ridMap.metrics().samples;
        const start = performance.now();
        await new Promise((resolve) => setTimeout(resolve, ms));
        running = false;
        clearInterval(timer);
        const seconds = (performance.now() - start) / 1000;
        const m = window.ridMap.metrics();
        return { seconds, offered: k - 1, framesPerSecond: frames / seconds, draws: m.samples - samplesBefore, metrics: m };
      },
      { n, ms },
    );
  const baseline = await run(0, 5000);
  const moving = await run(10_000, 10_000);
  console.log("frames, map alone (no targets): %s animation frames/s", baseline.framesPerSecond.toFixed(2));
  console.log(
    "frames, 10,000 targets offered at 50 updates/s for %s s (%d offered): %s animation frames/s, %s layer draws/s " +
      "(updates shown per s), drawSubmissionIntervalP95Ms %s (renderer %s)",
    moving.seconds.toFixed(1), moving.offered, moving.framesPerSecond.toFixed(2),
    (moving.draws / moving.seconds).toFixed(2), moving.metrics.drawSubmissionIntervalP95Ms.toFixed(1),
    moving.metrics.renderer,
  );
  await layerPage.close();

  const geoPage = await mapPage();
  await geoPage.evaluate(`import('/vendor/maplibre-gl.mjs').then((m) => { window.maplibregl = m; })`);
  await geoPage.evaluate(() => {
    const ml = window.maplibregl;
    ml.setWorkerUrl("/vendor/maplibre-gl-worker.mjs");
    const map = new ml.Map({
      container: "bench-map",
      style: { version: 8, sources: {}, layers: [{ id: "background", type: "background", paint: { "background-color": "#060c18" } }] },
      center: [120.1538, 30.2874], zoom: 11, pitch: 35, attributionControl: false,
    });
    window.geoMap = map;
    window.points = (block) => ({
      type: "FeatureCollection",
      features: window.ids.map((id, i) => ({
        type: "Feature", properties: { id, heading: block[i * 4 + 3] },
        geometry: { type: "Point", coordinates: [block[i * 4], block[i * 4 + 1]] },
      })),
    });
    map.on("style.load", () => {
      map.addSource("targets", { type: "geojson", data: window.points(window.moving(10_000, 0)) });
      map.addLayer({ id: "targets", type: "circle", source: "targets", paint: { "circle-radius": 4, "circle-color": "#38bdf8" } });
    });
  });
  await geoPage.waitForFunction(() => window.geoMap.getSource("targets") && window.geoMap.loaded(), null, { timeout: 60_000 });
  await geoPage.waitForTimeout(1000);
  const geoTask = await cdpTask(geoPage);
  before = await geoTask();
  const geoSync = await geoPage.evaluate(async (n) => {
    const map = window.geoMap;
    const times = [];
    for (let k = 1; k <= n; k++) {
      const block = window.moving(10_000, k);
      const t = performance.now();
      map.getSource("targets").setData(window.points(block));
      times.push(performance.now() - t);
      // Drawn: the source has its new tiles and the map has rendered them.
      await new Promise((resolve) => map.once("idle", resolve));
    }
    return times.sort((a, b) => a - b)[Math.floor(n / 2)];
  }, UPDATES);
  const geoMs = ((await geoTask()) - before) / UPDATES;
  console.log("GeoJSON source: feature building + setData() median %s ms; main-thread time per update %s ms", geoSync.toFixed(3), geoMs.toFixed(2));
  console.log("ratio map layer update + flush / GeoJSON main-thread time per update: %s", (layerOwnMs / geoMs).toFixed(4));
  console.log("ratio of main-thread time per update, both including the map's frame: %s", (layerMs / geoMs).toFixed(3));
  await geoPage.close();
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  station.kill("SIGINT");
  await new Promise((resolve) => station.once("exit", resolve));
  rmSync(dataRoot, { recursive: true, force: true });
}
