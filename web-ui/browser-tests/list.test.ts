// The record list: debounced search, paging, selection and both exports.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import type { Request } from "playwright-core";
import { beforeAll, describe, expect, test } from "vitest";

import { openRegistry, pageSuite, pngDataUrl, registerRecord, run } from "./support";

const serial = (i: number) => `LIST-${String(i).padStart(6, "0")}`;

const suite = pageSuite({
  openPage: false,
  async seed() {
    const photo = pngDataUrl(8, [20, 120, 220, 255]);
    for (let i = 0; i < 25; i++) {
      await registerRecord({ serialNo: serial(i), modelName: i % 2 ? "穿越机" : "航拍机", ...(i >= 22 ? { photo1: photo } : {}) });
    }
  },
});
const { text, card, newPage } = suite;
const serials = () => suite.page.locator("#history-cards h3").allTextContents();

describe("search", () => {
  test("spaces around the text are trimmed and a second keystroke within the pause sends one request", async () => {
    await newPage();
    // A fake clock that stands still between runFor() calls, so the debounce is observed without real waiting.
    const start = new Date("2024-05-01T08:00:00Z");
    await suite.page.clock.install({ time: start });
    await openRegistry(suite.page);
    await suite.page.clock.pauseAt(new Date(start.getTime() + 60_000));
    const lists: URL[] = [];
    suite.page.on("request", (request: Request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/records") lists.push(url);
    });
    await suite.page.locator("#history-query").pressSequentially("  list-000012  ");
    await suite.page.clock.runFor(179);
    expect(lists).toHaveLength(0);
    await suite.page.clock.runFor(1);
    await expect.poll(() => text("#search-count")).toBe("1 条");
    expect(lists).toHaveLength(1);
    expect(lists[0]!.searchParams.get("q")).toBe("list-000012");
    expect(lists[0]!.searchParams.get("page")).toBe("1");
    expect(lists[0]!.searchParams.get("pageSize")).toBe("20");
    expect(await serials()).toEqual([serial(12)]);

    await suite.page.fill("#history-query", "没有这个");
    await suite.page.clock.runFor(180);
    // The empty-result text is already in place (hidden) from the previous search: wait for the new list.
    await expect.poll(() => suite.page.isVisible("#history-empty")).toBe(true);
    expect(await text("#history-empty")).toBe("没有找到匹配的档案。");
    expect(await text("#page-status")).toBe("第 1 / 1 页 · 共 0 条");
    await suite.page.close();
  });
});

describe("paging, selection and export", () => {
  beforeAll(async () => {
    await newPage();
    await openRegistry(suite.page);
  });

  test("twenty records a page; previous and next follow the page", async () => {
    expect(await text("#page-status")).toBe("第 1 / 2 页 · 共 25 条");
    expect(await serials()).toHaveLength(20);
    expect(await suite.page.isDisabled("#previous-page")).toBe(true);
    expect(await suite.page.isEnabled("#next-page")).toBe(true);
    await suite.page.click("#next-page");
    await expect.poll(() => text("#page-status")).toBe("第 2 / 2 页 · 共 25 条");
    expect(await serials()).toHaveLength(5);
    expect(await suite.page.isDisabled("#next-page")).toBe(true);
    await suite.page.click("#previous-page");
    await expect.poll(() => text("#page-status")).toBe("第 1 / 2 页 · 共 25 条");
  });

  test("select-all ticks the page and enables the exports; unticking clears", async () => {
    expect(await suite.page.isDisabled("#export-archive")).toBe(true);
    await suite.page.check("#select-all");
    expect(await text("#selected-count")).toBe("(20)");
    expect(await suite.page.locator("article.archive-card.selected").count()).toBe(20);
    expect(await suite.page.isEnabled("#export-archive")).toBe(true);
    expect(await suite.page.isEnabled("#export-excel")).toBe(true);
    await suite.page.uncheck("#select-all");
    expect(await text("#selected-count")).toBe("(0)");
    expect(await suite.page.isDisabled("#export-excel")).toBe(true);
  });

  test("the archive package holds the selected records' cards, photos and listing", async () => {
    await card(serial(23)).locator("input[data-action=select]").check();
    await card(serial(24)).locator("input[data-action=select]").check();
    expect(await text("#selected-count")).toBe("(2)");
    expect(await suite.page.evaluate(() => (document.getElementById("select-all") as HTMLInputElement).indeterminate)).toBe(true);
    const [download] = await Promise.all([suite.page.waitForEvent("download"), suite.page.click("#export-archive")]);
    // The station names the file with its local date and the count.
    expect(download.suggestedFilename()).toMatch(/^Vantor-档案库-\d{8}-2条\.zip$/);
    const file = join(suite.browser.downloads, "package.zip");
    await download.saveAs(file);
    await expect.poll(() => text("#history-message")).toBe("已导出 2 条档案。");
    run("unzip", ["-tq", file]);
    const names = run("unzip", ["-Z1", file]).trim().split("\n").sort();
    expect(names).toEqual([
      "档案库/records.json",
      "档案库/使用说明.txt",
      `档案库/档案卡/${serial(23)}.html`,
      `档案库/档案卡/${serial(24)}.html`,
      `档案库/照片/${serial(23)}-1.png`,
      `档案库/照片/${serial(24)}-1.png`,
    ]);
  });

  test("the spreadsheet lists the selected records under its header", async () => {
    const [download] = await Promise.all([suite.page.waitForEvent("download"), suite.page.click("#export-excel")]);
    expect(download.suggestedFilename()).toMatch(/^Vantor-.+-\d{8}-2条\.xlsx$/);
    const file = join(suite.browser.downloads, "register.xlsx");
    await download.saveAs(file);
    const rows = JSON.parse(
      run("/usr/bin/python3", [
        "-c",
        "import json,sys,openpyxl; ws=openpyxl.load_workbook(sys.argv[1]).active; " +
          "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()], default=lambda t: 'datetime ' + str(t)))",
        file,
      ]),
    ) as string[][];
    expect(rows[0]).toEqual(["模块 SN", "FPV 编号", "机型", "登记人 / 备注", "登记时间", "照片 1", "照片 2", "档案 ID"]);
    // The time column holds date-time values, not text.
    expect(rows.slice(1).every((row) => /^datetime \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(row[4]!))).toBe(true);
    expect(rows.slice(1).map((row) => [row[0], row[5]]).sort()).toEqual([
      [serial(23), "有"],
      [serial(24), "有"],
    ]);
    expect(readFileSync(file).subarray(0, 2).toString("latin1")).toBe("PK");
  });

  test("refresh and paging keep the selection; the note counts what is on other pages", async () => {
    await suite.page.click("#refresh-list");
    await expect.poll(() => suite.page.isEnabled("#next-page")).toBe(true);
    expect(await text("#selected-count")).toBe("(2)");
    await suite.page.click("#next-page");
    await expect.poll(() => text("#page-status")).toBe("第 2 / 2 页 · 共 25 条");
    expect(await text("#selected-count")).toBe("(2)");
    expect(await text("#selection-note")).toBe("已选择 2 条记录，其中 2 条在其他页");
  });
});
