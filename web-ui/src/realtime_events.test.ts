import { describe, expect, test } from "vitest";

import {
  acknowledge,
  bannerText,
  EVENT_LIMIT,
  emptyEventLog,
  eventTag,
  newestUnacknowledged,
  noteDepartures,
  noteVerdicts,
  titleText,
  unacknowledgedCount,
} from "./realtime_events";
import type { RegistryMatch } from "./realtime_model";

const match = (serialNo: string): RegistryMatch => ({ id: "r", serialNo, uasCode: "", modelName: "", ownerName: "" });
const T = new Date(2026, 11, 14, 9, 5, 7).getTime();

describe("event rules", () => {
  test("an unregistered target is raised once, when first known as such; registration flips", () => {
    const log = emptyEventLog();
    // Not known yet: nothing.
    expect(noteVerdicts(log, ["A", "B"], new Map(), T)).toEqual([]);
    const raised = noteVerdicts(log, ["A", "B"], new Map([["A", null], ["B", match("B")]]), T);
    expect(raised.map((e) => [e.id, e.kind, e.registered])).toEqual([["A", "unregistered", false]]);
    // Still unregistered at the next answer, or after leaving and coming back: not again.
    expect(noteVerdicts(log, ["A", "B"], new Map([["A", null], ["B", match("B")]]), T + 1)).toEqual([]);
    // B's record went away: B is unmarked for the first time. A registered later changes nothing.
    const flipped = noteVerdicts(log, ["A", "B"], new Map([["A", match("A")], ["B", null]]), T + 2);
    expect(flipped.map((e) => e.id)).toEqual(["B"]);
    expect(noteVerdicts(log, ["A", "B"], new Map([["A", null], ["B", null]]), T + 3)).toEqual([]);
    expect(log.events.map((e) => e.id)).toEqual(["B", "A"]);
  });

  test("a registered target that leaves the table is lost; an unregistered or unknown one is not", () => {
    const log = emptyEventLog();
    const verdicts = new Map([["R", match("R")], ["U", null]]);
    const lost = noteDepartures(log, ["R", "U", "X", "S"], ["S"], verdicts, T);
    expect(lost.map((e) => [e.id, e.kind, e.registered])).toEqual([["R", "lost", true]]);
    expect(bannerText(lost[0]!)).toBe("⚠ 已登记目标 R 丢失 · 09:05:07");
    expect(eventTag(lost[0]!)).toBe("✔ 已登记 · 丢失");
  });

  test("acknowledge one, then all; the title and the banner follow", () => {
    const log = emptyEventLog();
    noteVerdicts(log, ["A", "B", "C"], new Map([["A", null], ["B", null], ["C", null]]), T);
    expect(unacknowledgedCount(log)).toBe(3);
    expect(titleText(3)).toBe("(3⚠) 实时态势 · Vantor");
    expect(bannerText(newestUnacknowledged(log)!)).toBe("⚠ 未登记目标 C 出现 · 09:05:07");
    acknowledge(log, newestUnacknowledged(log)!.serial);
    expect(newestUnacknowledged(log)!.id).toBe("B");
    expect(unacknowledgedCount(log)).toBe(2);
    const version = log.version;
    acknowledge(log, 999);
    expect(log.version).toBe(version);
    acknowledge(log);
    expect(unacknowledgedCount(log)).toBe(0);
    expect(newestUnacknowledged(log)).toBeNull();
    expect(titleText(0)).toBe("实时态势 · Vantor");
  });

  test(`the list keeps the newest ${EVENT_LIMIT}`, () => {
    const log = emptyEventLog();
    const ids = Array.from({ length: EVENT_LIMIT + 1 }, (_, i) => `T${i}`);
    noteVerdicts(log, ids, new Map(ids.map((id) => [id, null])), T);
    expect(log.events).toHaveLength(EVENT_LIMIT);
    expect(log.events[0]!.id).toBe(`T${EVENT_LIMIT}`);
    expect(log.events.at(-1)!.id).toBe("T1");
  });
});
