// Browser-test support: the built station on its fixed port with a fresh data root, Debian's Chromium driven by
// playwright-core (never a downloaded browser), a watch for console errors and policy violations, and small readers
// for the files the page downloads.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync, inflateSync } from "node:zlib";

import { chromium, type BrowserContext, type ConsoleMessage, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

export const ORIGIN = "http://127.0.0.1:8787";
const BANNER = "Vantor Kivo 登记站：http://127.0.0.1:8787";
/** How long to wait for the fixed port while another station (another test run) still holds it. */
const PORT_WAIT_MS = 180_000;
const STOP_WAIT_MS = 15_000;

export interface Station {
  readonly dataRoot: string;
  /** Standard error of the station so far. */
  stderr(): string;
  stop(): Promise<void>;
}

function stationExecutable(): string {
  const exe = process.env.VANTOR_REGISTRY_EXE;
  if (!exe) throw new Error("VANTOR_REGISTRY_EXE must name the built vantor-registry executable");
  return exe;
}

/** Runs one station process; resolves once its banner is out, rejects with its standard error if it exits first. */
function launch(
  exe: string,
  dataRoot: string,
  args: readonly string[],
  env: NodeJS.ProcessEnv,
): Promise<{ child: ChildProcess; stderr: () => string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, ["--data-root", dataRoot, ...args], { stdio: ["ignore", "pipe", "pipe"], env });
    let out = "";
    let err = "";
    child.stderr!.setEncoding("utf8").on("data", (chunk: string) => (err += chunk));
    child.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
      out += chunk;
      if (out.includes(BANNER)) resolve({ child, stderr: () => err });
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`station exited with ${code}: ${err}`)));
  });
}

/**
 * Starts the built station on 127.0.0.1:8787 with a new, empty data root and `args` (e.g. "--simulation-api"), in
 * the time zone `timeZone` (an IANA name) when one is given.
 */
export async function startStation(args: readonly string[] = [], timeZone?: string): Promise<Station> {
  const env = timeZone === undefined ? process.env : { ...process.env, TZ: timeZone };
  const exe = stationExecutable();
  const dataRoot = mkdtempSync(join(tmpdir(), "vantor-browser-"));
  const deadline = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      const { child, stderr } = await launch(exe, dataRoot, args, env);
      return {
        dataRoot,
        stderr,
        async stop() {
          const exited = new Promise<void>((resolve) => {
            if (child.exitCode !== null) resolve();
            else child.once("exit", () => resolve());
          });
          child.kill("SIGINT");
          const timer = setTimeout(() => child.kill("SIGKILL"), STOP_WAIT_MS);
          await exited;
          clearTimeout(timer);
          rmSync(dataRoot, { recursive: true, force: true });
        },
      };
    } catch (failure) {
      const portBusy = failure instanceof Error && failure.message.includes("8787");
      if (!portBusy || Date.now() > deadline) {
        rmSync(dataRoot, { recursive: true, force: true });
        throw failure;
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

const CHROMIUM_FLAGS = [
  // The operator's browser speaks Chinese: the browser's own texts (validation bubbles) follow this.
  "--lang=zh-CN",
  "--no-sandbox",
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Browser {
  readonly context: BrowserContext;
  /** An empty folder for saved downloads, removed with the browser. */
  readonly downloads: string;
  close(): Promise<void>;
}

/** Debian's Chromium, headless, with a fresh profile; its pages read local time in `timeZone` when given. */
export async function openBrowser(timeZone?: string): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "vantor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    // On Linux the browser takes its own language from the environment rather than from --lang.
    env: { ...process.env, LANGUAGE: "zh_CN" },
    acceptDownloads: true,
    viewport: { width: 1360, height: 900 },
    locale: "zh-CN",
    ...(timeZone === undefined ? {} : { timezoneId: timeZone }),
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  const downloads = join(profile, "downloads");
  mkdirSync(downloads);
  return {
    context,
    downloads,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Collects everything that would show up as a problem in the browser's console: console errors (the browser
 * reports refused loads and policy violations there), uncaught exceptions, failed requests and
 * securitypolicyviolation events. The returned function hands over what was collected since its last call.
 */
export async function watchProblems(
  page: Page,
  /** Console errors this page expects: `url` is the resource a load error names. */
  expected: (text: string, url: string) => boolean = () => false,
): Promise<() => string[]> {
  const problems: string[] = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  page.on("console", (message) => {
    if (message.type() !== "error" || isDesignedAbsenceLog(message)) return;
    if (!expected(message.text(), message.location().url)) problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    // Aborted requests are the browser's own doing (a download handed off, a navigation cutting a load short).
    const reason = request.failure()?.errorText ?? "";
    if (reason !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()} ${reason}`);
  });
  return () => problems.splice(0);
}

/**
 * The browser's own network log line for a 404 that is a route's designed answer: a map tile no source has, or a
 * target the station holds no Remote-ID details for. Page code cannot keep the browser from logging a 404.
 */
export function isDesignedAbsenceLog(message: ConsoleMessage): boolean {
  const path = new URL(message.location().url, ORIGIN).pathname;
  return (
    message.text().startsWith("Failed to load resource: the server responded with a status of 404") &&
    (path.startsWith("/api/maps/tile/") || path.startsWith("/api/realtime/targets/"))
  );
}

/** Opens the registry page and waits until its first list load has been applied. */
export async function openRegistry(page: Page, path = "/"): Promise<void> {
  await page.goto(ORIGIN + path);
  await page.locator("#page-status").filter({ hasText: "页" }).waitFor();
}

export interface PageSuite {
  readonly station: Station;
  readonly browser: Browser;
  /** The page the tests drive; replaced by `newPage()`. */
  readonly page: Page;
  /** Opens a new watched page and makes it the suite's page. */
  newPage(): Promise<Page>;
  text(selector: string): Promise<string | null>;
  /** The history card of the record with this serial number. */
  card(serialNo: string): Locator;
  /** Hands over the problems the page showed so far, for a test that provokes one on purpose. */
  takeProblems(): string[];
}

/**
 * The hooks a file of page tests shares: a station (`seed` fills it before the browser starts), a browser, and,
 * unless `openPage` is false, a watched page on the registry. After every test the page must have shown no problem.
 */
/** What a test file's suite holds while its tests run. */
export interface SuiteParts {
  station?: Station;
  browser?: Browser;
  page?: Page;
  problems: () => string[];
}

/**
 * The members every suite shares, over `parts`, and the hooks that end it: the page's problems are checked after
 * each test; after the last, `tearDown` runs, then the browser and the station close.
 */
export function suiteOver(parts: SuiteParts, tearDown?: () => Promise<void>) {
  afterAll(async () => {
    await tearDown?.();
    await parts.browser?.close();
    await parts.station?.stop();
  });
  afterEach(() => {
    expect(parts.problems()).toEqual([]);
  });
  return {
    get station() {
      return parts.station!;
    },
    get browser() {
      return parts.browser!;
    },
    get page() {
      return parts.page!;
    },
    takeProblems: () => parts.problems(),
  };
}

export function pageSuite(
  options: { seed?: () => Promise<void>; openPage?: boolean; /** station's and browser's zone */ timeZone?: string } = {},
): PageSuite {
  const parts: SuiteParts = { problems: () => [] };
  // Object.assign keeps the getters of its target.
  const suite: PageSuite = Object.assign(suiteOver(parts), {
    async newPage() {
      parts.page = await parts.browser!.context.newPage();
      parts.problems = await watchProblems(parts.page);
      return parts.page;
    },
    text: (selector: string) => parts.page!.locator(selector).textContent(),
    card: (serialNo: string) => parts.page!.locator(`article:has(h3:text-is("${serialNo}"))`),
  });
  beforeAll(async () => {
    parts.station = await startStation([], options.timeZone);
    await options.seed?.();
    parts.browser = await openBrowser(options.timeZone);
    if (options.openPage ?? true) await openRegistry(await suite.newPage());
  });
  return suite;
}

// ---- data -----------------------------------------------------------------------------------------------------

export type StationRecord = Record<string, unknown> & { id: string; serialNo: string; uasCode: string; qrUrl: string };

export async function api(method: string, path: string, body?: unknown): Promise<{ status: number; json: any }> {
  const response = await fetch(ORIGIN + path, {
    method,
    ...(body === undefined ? {} : { headers: { "content-type": "application/json" }, body: JSON.stringify(body) }),
  });
  const text = await response.text();
  return { status: response.status, json: text === "" ? undefined : JSON.parse(text) };
}

export async function registerRecord(fields: Record<string, unknown>): Promise<StationRecord> {
  const reply = await api("POST", "/api/records", { modelName: "", ownerName: "", uasCode: "", ...fields });
  if (reply.status !== 200) throw new Error(`register failed: ${JSON.stringify(reply.json)}`);
  return reply.json.record as StationRecord;
}

export async function allRecords(): Promise<StationRecord[]> {
  return (await api("GET", "/api/records")).json.records as StationRecord[];
}

// ---- images ---------------------------------------------------------------------------------------------------

/** A small valid PNG of the given colour, `side` × `side` RGBA pixels. */
export function makePng(side: number, rgba: [number, number, number, number]): Buffer {
  const row = Buffer.alloc(1 + side * 4);
  for (let x = 0; x < side; x++) row.set(rgba, 1 + x * 4);
  const raw = Buffer.concat(Array.from({ length: side }, () => row));
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(raw)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

/** `makePng` as a data URL, the form the registry API takes photos in. */
export function pngDataUrl(side: number, rgba: [number, number, number, number]): string {
  return `data:image/png;base64,${makePng(side, rgba).toString("base64")}`;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function pngChunk(type: string, data: Buffer): Buffer {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  let crc = 0xffffffff;
  for (const byte of body) crc = CRC_TABLE[(crc ^ byte) & 0xff]! ^ (crc >>> 8);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE((crc ^ 0xffffffff) >>> 0, 8 + data.length);
  return out;
}

export interface DecodedPng {
  width: number;
  height: number;
  /** RGBA, 4 bytes per pixel, row by row. */
  pixels: Uint8Array;
}

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium's canvas writes). */
export function decodePng(png: Buffer): DecodedPng {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("ascii", offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("only 8-bit non-interlaced PNG");
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      if (channels === 0) throw new Error(`colour type ${body[9]} not supported`);
    } else if (type === "IDAT") {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = new Uint8Array(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? rows[y * stride + i - channels]! : 0;
      const up = y > 0 ? rows[(y - 1) * stride + i]! : 0;
      const upLeft = y > 0 && i >= channels ? rows[(y - 1) * stride + i - channels]! : 0;
      let predictor = 0;
      if (filter === 1) predictor = left;
      else if (filter === 2) predictor = up;
      else if (filter === 3) predictor = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      rows[y * stride + i] = (line[i]! + predictor) & 0xff;
    }
  }
  const pixels = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    for (let c = 0; c < 3; c++) pixels[p * 4 + c] = rows[p * channels + c]!;
    pixels[p * 4 + 3] = channels === 4 ? rows[p * channels + 3]! : 255;
  }
  return { width, height, pixels };
}

/** Runs a command and returns its standard output; throws with its standard error when it fails. */
export function run(command: string, args: string[]): string {
  const result = spawnSync(command, args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command} failed (${result.status}): ${result.stderr}`);
  return result.stdout;
}
