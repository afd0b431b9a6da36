// Selecting every record that matches the search and exporting it by the search; times in the station's local
// zone on the page and on the record card. Station and browser run in Asia/Shanghai, eight hours from UTC. With
// VANTOR_SCREENSHOT_DIR set, the page with an all-matches selection is photographed at 1366 × 768 and in a
// half-screen window.
import { join } from "node:path";

import type { Request } from "playwright-core";
import { describe, expect, test } from "vitest";

import { allRecords, ORIGIN, openRegistry, pageSuite, registerRecord, run } from "./support";

const MATCHES = 26;
const ZONE = "Asia/Shanghai";
const serial = (i: number) => `MATCH-${String(i).padStart(6, "0")}`;

const suite = pageSuite({
  timeZone: ZONE,
  async seed() {
    for (let i = 0; i < MATCHES; i++) await registerRecord({ serialNo: serial(i), modelName: "穿越机", ownerName: "王工" });
    await registerRecord({ serialNo: "OTHER-000001" });
  },
});
const { text } = suite;

/** A stored RFC 3339 time as Shanghai's wall clock reads it, worked out here independently of the page. */
function shanghai(stored: string): string {
  const parts = new Intl.DateTimeFormat("en-CA", {
    timeZone: ZONE,
    hourCycle: "h23",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  }).formatToParts(new Date(stored));
  const part = (type: string) => parts.find((p) => p.type === type)!.value;
  return `${part("year")}-${part("month")}-${part("day")} ${part("hour")}:${part("minute")}:${part("second")}`;
}

describe("local time", () => {
  test("cards and the record card show the registration time in the station's zone; empty fields read —", async () => {
    const [newest] = await allRecords();
    const local = shanghai(newest!.createdAt as string);
    expect(local).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    expect(await suite.card("OTHER-000001").locator("p").textContent()).toBe(`— · — · ${local}`);

    const card = await suite.browser.context.newPage();
    await card.goto(`${ORIGIN}/r/${newest!.id}`);
    expect(await card.locator("dt:text-is('登记时间') + dd").textContent()).toBe(local);
    expect(await card.locator("dt:text-is('机型') + dd").textContent()).toBe("—");
    await card.close();
  });
});

describe("all matches", () => {
  test("全选 n 条符合条件的记录 exports every match by its search under the station's file name", async () => {
    await openRegistry(suite.page);
    await suite.page.fill("#history-query", "match");
    await expect.poll(() => text("#search-count")).toBe(`${MATCHES} 条`);
    expect(await text("#page-status")).toBe(`第 1 / 2 页 · 共 ${MATCHES} 条`);
    await suite.page.click("#select-matches");
    expect(await text("#selected-count")).toBe(`(${MATCHES})`);
    expect(await text("#selection-note")).toBe(`已选择 搜索“match”的全部 ${MATCHES} 条记录（所有页）`);
    expect(await suite.page.locator("#history-cards input:checked:disabled").count()).toBe(20);

    await suite.page.click("#next-page");
    await expect.poll(() => text("#page-status")).toBe(`第 2 / 2 页 · 共 ${MATCHES} 条`);
    expect(await text("#selected-count")).toBe(`(${MATCHES})`);

    const exported = suite.page.waitForRequest((r: Request) => r.url().endsWith("/api/export/archive"));
    const [download] = await Promise.all([suite.page.waitForEvent("download"), suite.page.click("#export-archive")]);
    expect((await exported).postDataJSON()).toEqual({ query: "match" });
    expect(download.suggestedFilename()).toMatch(new RegExp(`^Vantor-档案库-\\d{8}-${MATCHES}条\\.zip$`));
    await expect.poll(() => text("#history-message")).toBe(`已导出 ${MATCHES} 条档案。`);
    const file = join(suite.browser.downloads, "matches.zip");
    await download.saveAs(file);
    const cards = run("unzip", ["-Z1", file]).split("\n").filter((name) => name.startsWith("档案库/档案卡/"));
    expect(cards).toHaveLength(MATCHES);
    expect(cards).not.toContain("档案库/档案卡/OTHER-000001.html");
  });

  test.skipIf(!process.env.VANTOR_SCREENSHOT_DIR)("screenshots: an all-matches selection in local time", async () => {
    const dir = process.env.VANTOR_SCREENSHOT_DIR!;
    for (const [width, height] of [[1366, 768], [683, 657]] as const) {
      await suite.page.setViewportSize({ width, height });
      await openRegistry(suite.page);
      await suite.page.fill("#history-query", "match");
      await expect.poll(() => text("#search-count")).toBe(`${MATCHES} 条`);
      await suite.page.click("#select-matches");
      expect(await text("#selected-count")).toBe(`(${MATCHES})`);
      expect(await suite.page.isEnabled("#export-archive")).toBe(true);
      // The buttons fade in as they turn enabled: photograph them once they have.
      await suite.page.waitForFunction(() => getComputedStyle(document.getElementById("export-excel")!).opacity === "1");
      // Panel 03 just below the sticky top strip, where the operator works with the list.
      await suite.page.evaluate(() => {
        const strip = document.getElementById("topbar-stack")!.getBoundingClientRect().bottom;
        const title = document.getElementById("history-title")!.getBoundingClientRect().top;
        window.scrollBy(0, title - strip - 12);
      });
      await suite.page.screenshot({ path: join(dir, `registry-all-matches-${width}x${height}.png`) });
    }
  });

  test("a changed search ends the all-matches selection and says so", async () => {
    await openRegistry(suite.page);
    await suite.page.fill("#history-query", "match");
    await expect.poll(() => text("#search-count")).toBe(`${MATCHES} 条`);
    await suite.page.click("#select-matches");
    await suite.page.fill("#history-query", "match-00001");
    await expect.poll(() => text("#selection-note")).toBe(`搜索已更改，已取消全选的 ${MATCHES} 条记录`);
    expect(await text("#selected-count")).toBe("(0)");
    expect(await suite.page.isDisabled("#export-archive")).toBe(true);
  });
});
