// Latency of the record list, the archive status and a registration while ZIP exports run against the built
// station: N records with two photos of random bytes each (they do not compress), then E clients each export all of
// them while a probe asks for the first page of the list, for the archive status and saves a small registration, one
// after the other. Reports the median, the 99th percentile, the maximum and the count over 100 ms of each, and the
// exports' wall time.
//
// Usage (the station binds 127.0.0.1:8787, so run it alone or in a network namespace of its own):
//   node bench/export_latency.mjs --exe build/vantor-registry [--records 40] [--photo-mb 4] [--exports 2]

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    exe: { type: "string" },
    records: { type: "string", default: "40" },
    "photo-mb": { type: "string", default: "4" },
    exports: { type: "string", default: "2" },
  },
});
if (!options.exe) throw new Error("--exe names the built vantor-registry");

// One request on a fresh connection; resolves with the status, the body length and the milliseconds it took.
function call(method, path, body) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = request(
      {
        host: "127.0.0.1",
        port: 8787,
        method,
        path,
        agent: false,
        headers: payload ? { "content-type": "application/json", "content-length": payload.length } : {},
      },
      (res) => {
        let bytes = 0;
        const chunks = [];
        res.on("data", (c) => {
          bytes += c.length;
          if (!path.startsWith("/api/export/")) chunks.push(c);
        });
        res.on("end", () =>
          resolve({ status: res.statusCode, bytes, text: Buffer.concat(chunks).toString(), ms: performance.now() - started }),
        );
      },
    );
    req.on("error", reject);
    if (payload) req.write(payload);
    req.end();
  });
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))].toFixed(1);
  const over = sorted.filter((ms) => ms > 100).length;
  return `median ${at(0.5)} ms, p99 ${at(0.99)} ms, max ${at(1)} ms, ${over} over 100 ms (${sorted.length} requests)`;
}

async function waitForStation() {
  for (let i = 0; i < 600; i++) {
    try {
      if ((await call("GET", "/api/archive/status")).status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the station did not start");
}

const root = mkdtempSync(join(tmpdir(), "export-latency-"));
const station = spawn(options.exe, ["--data-root", root], { stdio: ["ignore", "ignore", "inherit"] });
try {
  await waitForStation();
  const photoBytes = Number(options["photo-mb"]) * 1_000_000;
  const ids = [];
  for (let i = 0; i < Number(options.records); i++) {
    const photo = () => "data:image/jpeg;base64," + Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), randomBytes(photoBytes)]).toString("base64");
    const res = await call("POST", "/api/records", { serialNo: `SN-LATENCY-${i}`, photo1: photo(), photo2: photo() });
    if (res.status !== 200) throw new Error(`registration ${i}: ${res.status} ${res.text}`);
    ids.push(/"id":"([0-9a-f]{36})"/.exec(res.text)[1]);
  }

  // A registration with a small photo: the write a station takes while an export runs.
  let written = 0;
  const write = async () => {
    const photo = "data:image/jpeg;base64," + Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), randomBytes(1000)]).toString("base64");
    const res = await call("POST", "/api/records", { serialNo: `SN-WRITE-${written++}`, photo1: photo });
    if (res.status !== 200) throw new Error(`write: ${res.status} ${res.text}`);
    return res.ms;
  };
  const idle = { list: [], status: [], write: [] };
  for (let i = 0; i < 20; i++) {
    idle.list.push((await call("GET", "/api/records?page=1&pageSize=20")).ms);
    idle.status.push((await call("GET", "/api/archive/status")).ms);
    idle.write.push(await write());
  }

  let running = Number(options.exports);
  const exportsStarted = performance.now();
  const exportTimes = [];
  const exports = Array.from({ length: running }, async () => {
    try {
      const res = await call("POST", "/api/export/archive", { ids });
      if (res.status !== 200) throw new Error(`export: ${res.status}`);
      exportTimes.push(res.ms);
    } finally {
      running--;
    }
  });
  const busy = { list: [], status: [], write: [] };
  while (running > 0) {
    busy.list.push((await call("GET", "/api/records?page=1&pageSize=20")).ms);
    busy.status.push((await call("GET", "/api/archive/status")).ms);
    busy.write.push(await write());
  }
  await Promise.all(exports);

  console.log(`records=${ids.length}, two ${options["photo-mb"]} MB photos each, exports=${options.exports}`);
  console.log(`idle    list:   ${summary(idle.list)}`);
  console.log(`idle    status: ${summary(idle.status)}`);
  console.log(`idle    write:  ${summary(idle.write)}`);
  console.log(`exports list:   ${summary(busy.list)}`);
  console.log(`exports status: ${summary(busy.status)}`);
  console.log(`exports write:  ${summary(busy.write)}`);
  console.log(`exports took ${exportTimes.map((t) => (t / 1000).toFixed(1)).join(", ")} s (all ended after ${((performance.now() - exportsStarted) / 1000).toFixed(1)} s)`);
} finally {
  station.kill("SIGINT");
  await new Promise((r) => station.on("exit", r));
  rmSync(root, { recursive: true, force: true });
}
