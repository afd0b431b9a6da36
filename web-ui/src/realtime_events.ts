// The duty officer's events: an unregistered target appearing and a registered target being lost, kept newest
// first for this page's life, with acknowledgement, and the texts derived from them. Pure functions only.

import { clockText, type Verdicts } from "./realtime_model";

export type EventKind = "unregistered" | "lost";

export interface LiveEvent {
  /** Raised in this order (1, 2, ...): identifies the event for acknowledgement. */
  serial: number;
  /** Wall-clock time (Unix ms) it was raised. */
  at: number;
  id: string;
  kind: EventKind;
  /** The target's registration when the event was raised. */
  registered: boolean;
  acknowledged: boolean;
}

/** Events kept; older ones are dropped. */
export const EVENT_LIMIT = 200;

export interface EventLog {
  /** Newest first, at most EVENT_LIMIT. */
  events: LiveEvent[];
  nextSerial: number;
  /** Ids already raised as unregistered in this page's life: each is raised once. */
  announced: Set<string>;
  /** Changes whenever the events or their acknowledgement change. */
  version: number;
}

export function emptyEventLog(): EventLog {
  return { events: [], nextSerial: 1, announced: new Set(), version: 0 };
}

function raise(log: EventLog, id: string, kind: EventKind, registered: boolean, now: number): LiveEvent {
  const event: LiveEvent = { serial: log.nextSerial++, at: now, id, kind, registered, acknowledged: false };
  log.events.unshift(event);
  if (log.events.length > EVENT_LIMIT) log.events.length = EVENT_LIMIT;
  log.version++;
  return event;
}

/**
 * Raises an "unregistered" event for every live id the registry is now known to lack and that was never raised
 * before in this page's life (a target registered earlier whose record went counts the first time it is unmarked).
 * Returns the new events, in list order.
 */
export function noteVerdicts(log: EventLog, liveIds: readonly string[], verdicts: Verdicts, now: number): LiveEvent[] {
  const raised: LiveEvent[] = [];
  for (const id of liveIds) {
    if (verdicts.get(id) !== null || log.announced.has(id)) continue;
    log.announced.add(id);
    raised.push(raise(log, id, "unregistered", false, now));
  }
  return raised;
}

/** Raises a "lost" event for every registered id of `before` that is not in `after` (the station expired it). */
export function noteDepartures(
  log: EventLog,
  before: readonly string[],
  after: readonly string[],
  verdicts: Verdicts,
  now: number,
): LiveEvent[] {
  const still = new Set(after);
  const raised: LiveEvent[] = [];
  for (const id of before) {
    const verdict = verdicts.get(id);
    if (still.has(id) || verdict === undefined || verdict === null) continue;
    raised.push(raise(log, id, "lost", true, now));
  }
  return raised;
}

/** Acknowledges one event (by serial), or all of them when `serial` is omitted. */
export function acknowledge(log: EventLog, serial?: number): void {
  let changed = false;
  for (const event of log.events) {
    if (event.acknowledged || (serial !== undefined && event.serial !== serial)) continue;
    event.acknowledged = true;
    changed = true;
  }
  if (changed) log.version++;
}

export function unacknowledgedCount(log: EventLog): number {
  let n = 0;
  for (const event of log.events) if (!event.acknowledged) n++;
  return n;
}

export function newestUnacknowledged(log: EventLog): LiveEvent | null {
  return log.events.find((event) => !event.acknowledged) ?? null;
}

export const PAGE_TITLE = "实时态势 · Vantor";

/** The document title: the number of unacknowledged events in front while there are any. */
export function titleText(unacknowledged: number): string {
  return unacknowledged > 0 ? `(${unacknowledged}⚠) ${PAGE_TITLE}` : PAGE_TITLE;
}

export function kindText(kind: EventKind): string {
  return kind === "unregistered" ? "未登记目标出现" : "已登记目标丢失";
}

/** The event's compact tag: its registration and what happened, e.g. "⚠ 未登记 · 出现". */
export function eventTag(event: LiveEvent): string {
  return `${event.registered ? "✔ 已登记" : "⚠ 未登记"} · ${event.kind === "unregistered" ? "出现" : "丢失"}`;
}

/** The alert banner's line for an event. */
export function bannerText(event: LiveEvent): string {
  return event.kind === "unregistered"
    ? `⚠ 未登记目标 ${event.id} 出现 · ${clockText(event.at)}`
    : `⚠ 已登记目标 ${event.id} 丢失 · ${clockText(event.at)}`;
}
