// Live-picture fixtures for browser tests and measurements: synthetic observations, ingest over HTTP (the station
// must run with --simulation-api), and opening the realtime workspace in a given layout.

import type { Page } from "playwright-core";
import { beforeAll } from "vitest";

import {
  openBrowser,
  ORIGIN,
  startStation,
  suiteOver,
  watchProblems,
  type Browser,
  type Station,
  type SuiteParts,
} from "./support";

/**
 * `watchProblems` for the realtime workspace. A station without a map key and without offline tiles answers every
 * tile with 404 (the map shows its background and grid there), and the browser reports each such load in the
 * console; those reports are expected, and so are the error replies a test provokes on purpose (`provoked`: status
 * and path).
 */
export function watchLivePage(page: Page, provoked: readonly (readonly [number, string])[] = []): Promise<() => string[]> {
  const refused = (text: string, path: string, status: number, prefix: string) =>
    text.includes(`status of ${status} `) && path.startsWith(prefix);
  return watchProblems(page, (text, url) => {
    const path = new URL(url, ORIGIN).pathname;
    return refused(text, path, 404, "/api/maps/tile/") || provoked.some(([status, p]) => refused(text, path, status, p));
  });
}

export interface LiveSuite {
  readonly station: Station;
  readonly browser: Browser;
  /** One page for every test of the file, watched by `watchLivePage`. */
  readonly page: Page;
  /** The text of the first element `selector` finds on the page. */
  text(selector: string): Promise<string | null>;
  /** Hands over the problems the page showed so far, for a test that provokes some on purpose. */
  takeProblems(): string[];
  /** Starts a new station with the suite's arguments, for a test that stopped the suite's station. */
  startAgain(): Promise<void>;
}

/**
 * A test file's station (started with `args`), browser and watched page, opened before its first test and closed
 * after its last; the page's problems are checked after each test. `setUp` runs once the page is open, `tearDown`
 * before the browser and station close.
 */
export function liveSuite(
  options: {
    args?: readonly string[];
    provoked?: readonly (readonly [number, string])[];
    setUp?: () => Promise<void>;
    tearDown?: () => Promise<void>;
  } = {},
): LiveSuite {
  const parts: SuiteParts = { problems: () => [] };
  beforeAll(async () => {
    parts.station = await startStation(options.args ?? []);
    parts.browser = await openBrowser();
    parts.page = await parts.browser.context.newPage();
    parts.problems = await watchLivePage(parts.page, options.provoked);
    await options.setUp?.();
  });
  // Object.assign keeps the getters of its target.
  return Object.assign(suiteOver(parts, options.tearDown), {
    text: (selector: string) => parts.page!.locator(selector).first().textContent(),
    async startAgain() {
      parts.station = await startStation(options.args ?? []);
    },
  });
}

export interface Observation {
  target_id: string;
  receiver_id: string;
  source_epoch: number;
  sequence: number;
  longitude: number;
  latitude: number;
  altitude_m: number;
  heading_deg: number;
}

export const targetId = (i: number) => `RID-${String(i).padStart(5, "0")}`;

/** Every observation this process makes carries a new sequence, so the station never refuses one as stale. */
let nextSequence = 1;

/**
 * `count` targets (ids from `first` on) circling the map's home position, at the positions of step `phase`.
 * Altitude and heading are exact in 32 bits, so pages show them as sent.
 */
export function observations(count: number, phase: number, first = 0): Observation[] {
  const sequence = nextSequence++;
  return Array.from({ length: count }, (_, k) => {
    const i = first + k;
    const angle = (i * 137.5 + phase * 0.8) * (Math.PI / 180);
    const radius = 0.01 + (i % 97) * 0.0009;
    return {
      target_id: targetId(i),
      receiver_id: "sim-1",
      source_epoch: 1,
      sequence,
      longitude: 120.1538 + radius * Math.cos(angle),
      latitude: 30.2874 + radius * 0.8 * Math.sin(angle),
      altitude_m: 40 + (i % 50) * 2.5,
      heading_deg: (i * 37 + phase * 2) % 360,
    };
  });
}

/** One observation of target `id` (an id outside the numbered ones) at the place of numbered target `place`. */
export function observationOf(id: string, place = 0): Observation {
  return { ...observations(1, 0, place)[0]!, target_id: id };
}

/** Sends one synthetic batch (at most 4096 observations) and returns the number the table accepted. */
export async function ingest(batch: Observation[]): Promise<number> {
  const response = await fetch(`${ORIGIN}/api/realtime/ingest`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(batch),
  });
  if (response.status !== 200) throw new Error(`ingest answered ${response.status}: ${await response.text()}`);
  return ((await response.json()) as { accepted: number }).accepted;
}

/** Ingests `count` targets in batches of at most 4096. */
export async function ingestAll(count: number, phase: number): Promise<void> {
  for (let first = 0; first < count; first += 4096) {
    await ingest(observations(Math.min(4096, count - first), phase, first));
  }
}

/**
 * Re-sends `count` targets every `everyMs` until the returned function is called, so they never expire: moving
 * them one step each time, or, with `phase`, always at that step's positions. Failures (a stopped station) are
 * ignored; the loop goes on.
 */
export function keepAlive(count: number, options: { phase?: number; everyMs?: number } = {}): () => Promise<void> {
  let step = 100;
  let running = true;
  const loop = (async () => {
    while (running) {
      await ingestAll(count, options.phase ?? step++).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, options.everyMs ?? 250));
    }
  })();
  return async () => {
    running = false;
    await loop;
  };
}

/** Opens the workspace in `mode` (a fresh document, so the fragment is read) and waits for the map layer. */
export async function openWorkspace(page: Page, mode: "a" | "b" | "c"): Promise<void> {
  // From another document: a fragment change on the same page would not reload it.
  await page.goto("about:blank");
  await page.goto(`${ORIGIN}/realtime#${mode}`);
  await page.locator(`.mc-layout-${mode}`).waitFor();
  await page.waitForFunction(() => typeof window.ridMap?.metrics === "function");
}

/** The number of targets the map layer holds. */
export function mapTargets(page: Page): Promise<number> {
  return page.evaluate(() => window.ridMap?.metrics().targets ?? -1);
}
