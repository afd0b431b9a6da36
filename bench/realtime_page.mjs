// End-to-end measurement of the realtime workspace in headless Chromium: the built station with --simulation-api,
// N moving targets ingested at 50 batches per second (compact binary batches; every target moves five times a
// second), the page open in each layout. Reports the updates per second the page acknowledges, the main thread's
// busy share, the page's JavaScript heap and the worker's linear memory, then, with the largest N, the time from a
// mode switch or a keystroke in the directory search to the next frame.
//
// Usage (the station binds 127.0.0.1:8787, so run it alone or in a network namespace of its own):
//   node bench/realtime_page.mjs --exe build/vantor-registry [--targets 100,1000,10000] [--seconds 10] [--trails]
// --trails: the map's trails switch is on (every target's last 60 s drawn).

import { CHROMIUM_FLAGS } from "./chromium_flags.mjs";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

const require = createRequire(new URL("../web-ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const { values: options } = parseArgs({
  options: {
    exe: { type: "string" },
    targets: { type: "string", default: "100,1000,10000" },
    seconds: { type: "string", default: "10" },
    trails: { type: "boolean", default: false },
  },
});
if (!options.exe) throw new Error("--exe names the built vantor-registry");
const ORIGIN = "http://127.0.0.1:8787";
const SECONDS = Number(options.seconds);
const BATCHES_PER_SECOND = 50;

// ---- compact binary observations --------------------------------------------------------------------------------

function varint(out, value) {
  let v = BigInt(value);
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v !== 0n) byte |= 0x80;
    out.push(byte);
  } while (v !== 0n);
}

function text(out, s) {
  const bytes = Buffer.from(s, "utf8");
  varint(out, bytes.length);
  for (const b of bytes) out.push(b);
}

function binaryBatch(first, count, total, round) {
  const out = [];
  varint(out, count);
  const scratch = Buffer.alloc(8);
  for (let k = 0; k < count; k++) {
    const i = (first + k) % total;
    const angle = (i * 137.5 + round * 0.5) * (Math.PI / 180);
    const radius = 0.01 + (i % 97) * 0.0009;
    text(out, `RID-${String(i).padStart(5, "0")}`);
    text(out, "bench");
    varint(out, 1);
    varint(out, round);
    scratch.writeDoubleLE(120.1538 + radius * Math.cos(angle));
    out.push(...scratch);
    scratch.writeDoubleLE(30.2874 + radius * 0.8 * Math.sin(angle));
    out.push(...scratch);
    scratch.writeFloatLE(40 + (i % 50) * 2.5);
    out.push(...scratch.subarray(0, 4));
    scratch.writeFloatLE((i * 37 + round) % 360);
    out.push(...scratch.subarray(0, 4));
  }
  return Buffer.from(out);
}

/** Sends 50 batches a second, each a tenth of the targets, until stopped. */
function feed(total) {
  const perBatch = Math.max(1, Math.min(4096, Math.ceil(total / 10)));
  let first = 0;
  // Sequences must keep rising across runs with different target counts, or the table refuses them as stale.
  let round = Date.now();
  let running = true;
  let sent = 0;
  const loop = (async () => {
    const start = performance.now();
    while (running) {
      const body = binaryBatch(first, perBatch, total, round);
      first += perBatch;
      if (first >= total) {
        first = 0;
        round++;
      }
      await fetch(`${ORIGIN}/api/realtime/ingest`, {
        method: "POST",
        headers: { "content-type": "application/octet-stream" },
        body,
      }).then((r) => r.arrayBuffer()).catch(() => {});
      sent++;
      const due = start + (sent * 1000) / BATCHES_PER_SECOND;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    }
  })();
  return async () => {
    running = false;
    await loop;
    return sent;
  };
}

// ---- station and browser ----------------------------------------------------------------------------------------

async function startStation() {
  const dataRoot = mkdtempSync(join(tmpdir(), "vantor-bench-"));
  const child = spawn(options.exe, ["--data-root", dataRoot, "--simulation-api"], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    child.stdout.once("data", resolve);
    child.once("exit", (code) => reject(new Error(`station exited with ${code}`)));
  });
  return async () => {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGINT");
    await exited;
    rmSync(dataRoot, { recursive: true, force: true });
  };
}

const profile = mkdtempSync(join(tmpdir(), "vantor-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: CHROMIUM_FLAGS,
  viewport: { width: 1366, height: 768 },
});

if (options.trails) await context.addInitScript(() => localStorage.setItem("vantor.realtime.trails", "1"));

// Counts the acknowledgements the page posts to its worker.
await context.addInitScript(() => {
  const post = Worker.prototype.postMessage;
  window.__acks = 0;
  Worker.prototype.postMessage = function (message, ...rest) {
    if (message && message.type === "ack") window.__acks++;
    return post.call(this, message, ...rest);
  };
});

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

const MB = 1024 * 1024;

async function measureLayout(page, cdp, mode, total) {
  await page.goto("about:blank");
  await page.goto(`${ORIGIN}/realtime#${mode}`);
  await page.waitForFunction((n) => window.ridMap?.metrics().targets === n, total, { timeout: 60_000 });
  await page.waitForTimeout(3000);
  const before = await metrics(cdp);
  const acksBefore = await page.evaluate(() => window.__acks);
  const t0 = performance.now();
  await page.waitForTimeout(SECONDS * 1000);
  const seconds = (performance.now() - t0) / 1000;
  const after = await metrics(cdp);
  const acks = (await page.evaluate(() => window.__acks)) - acksBefore;
  const map = await page.evaluate(() => window.ridMap.metrics());
  return {
    targets: total,
    layout: mode,
    acksPerSecond: +(acks / seconds).toFixed(1),
    mainThreadBusy: `${((100 * (after.TaskDuration - before.TaskDuration)) / seconds).toFixed(1)}%`,
    jsHeapMB: +(after.JSHeapUsedSize / MB).toFixed(1),
    workerWasmMB: +(map.workerWasmBytes / MB).toFixed(1),
    drawP95Ms: +map.drawSubmissionIntervalP95Ms.toFixed(1),
    trailLines: map.trailLines,
  };
}

/** Time from an action in the page to the next animation frame, in ms; `runs` repetitions. */
async function timeToFrame(page, action, runs) {
  return page.evaluate(
    async ({ action, runs }) => {
      const times = [];
      for (let r = 0; r < runs; r++) {
        const modes = ["a", "b", "c"];
        const start = performance.now();
        if (action === "mode") {
          document.querySelector(`.mc-nav-tab[data-mode="${modes[(r + 1) % 3]}"]`).click();
        } else {
          const input = document.querySelector("[data-query=directory]");
          input.value = r % 2 === 0 ? `RID-0${r % 10}` : "";
          input.dispatchEvent(new Event("input", { bubbles: true }));
        }
        await new Promise((resolve) => requestAnimationFrame(() => resolve()));
        times.push(performance.now() - start);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      times.sort((x, y) => x - y);
      return { median: +times[Math.floor(times.length / 2)].toFixed(1), max: +times[times.length - 1].toFixed(1) };
    },
    { action, runs },
  );
}

const stopStation = await startStation();
const page = await context.newPage();
const cdp = await context.newCDPSession(page);
await cdp.send("Performance.enable");
const rows = [];
try {
  for (const total of options.targets.split(",").map(Number)) {
    const stopFeed = feed(total);
    for (const mode of ["a", "b", "c"]) rows.push(await measureLayout(page, cdp, mode, total));
    if (total === Math.max(...options.targets.split(",").map(Number))) {
      await page.goto("about:blank");
      await page.goto(`${ORIGIN}/realtime#c`);
      await page.waitForFunction((n) => window.ridMap?.metrics().targets === n, total, { timeout: 60_000 });
      console.log(`mode switch to next frame (${total} targets):`, await timeToFrame(page, "mode", 15));
      await page.goto("about:blank");
      await page.goto(`${ORIGIN}/realtime#c`);
      await page.waitForFunction((n) => window.ridMap?.metrics().targets === n, total, { timeout: 60_000 });
      console.log(`directory filtering to next frame (${total} targets):`, await timeToFrame(page, "filter", 20));
    }
    const batches = await stopFeed();
    console.error(`fed ${batches} batches for ${total} targets`);
  }
} finally {
  console.table(rows);
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await stopStation();
}
