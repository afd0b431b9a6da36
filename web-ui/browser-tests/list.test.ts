// The record list: debounced search, paging, selection and both exports.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Page, Request } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";

import {
  makePng, openBrowser, openRegistry, registerRecord, run, startStation, watchProblems,
  type Browser, type Station,
} from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];
let downloads: string;

const serial = (i: number) => `LIST-${String(i).padStart(6, "0")}`;

beforeAll(async () => {
  station = await startStation();
  const photo = `data:image/png;base64,${makePng(8, [20, 120, 220, 255]).toString("base64")}`;
  for (let i = 0; i < 25; i++) {
    await registerRecord({ serialNo: serial(i), modelName: i % 2 ? "穿越机" : "航拍机", ...(i >= 22 ? { photo1: photo } : {}) });
  }
  browser = await openBrowser();
  downloads = mkdtempSync(join(tmpdir(), "vantor-downloads-"));
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

afterEach(() => {
  expect(problems()).toEqual([]);
});

async function newPage(): Promise<Page> {
  page = await browser.context.newPage();
  problems = await watchProblems(page);
  return page;
}

const text = (selector: string) => page.locator(selector).textContent();
const serials = () => page.locator("#history-cards h3").allTextContents();

describe("search", () => {
  test("spaces around the text are trimmed and a second keystroke within the pause sends one request", async () => {
    await newPage();
    // A fake clock that stands still between runFor() calls, so the debounce is observed without real waiting.
    const start = new Date("2024-05-01T08:00:00Z");
    await page.clock.install({ time: start });
    await openRegistry(page);
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    const lists: URL[] = [];
    page.on("request", (request: Request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/records") lists.push(url);
    });
    await page.locator("#history-query").pressSequentially("  list-000012  ");
    await page.clock.runFor(179);
    expect(lists).toHaveLength(0);
    await page.clock.runFor(1);
    await expect.poll(() => text("#search-count")).toBe("1 条");
    expect(lists).toHaveLength(1);
    expect(lists[0]!.searchParams.get("q")).toBe("list-000012");
    expect(lists[0]!.searchParams.get("page")).toBe("1");
    expect(lists[0]!.searchParams.get("pageSize")).toBe("20");
    expect(await serials()).toEqual([serial(12)]);

    await page.fill("#history-query", "没有这个");
    await page.clock.runFor(180);
    // The empty-result text is already in place (hidden) from the previous search: wait for the new list.
    await expect.poll(() => page.isVisible("#history-empty")).toBe(true);
    expect(await text("#history-empty")).toBe("没有找到匹配的档案。");
    expect(await text("#page-status")).toBe("第 1 / 0 页 · 共 0 条");
    await page.close();
  });
});

describe("paging, selection and export", () => {
  beforeAll(async () => {
    await newPage();
    await openRegistry(page);
  });

  test("twenty records a page; previous and next follow the page", async () => {
    expect(await text("#page-status")).toBe("第 1 / 2 页 · 共 25 条");
    expect(await serials()).toHaveLength(20);
    expect(await page.isDisabled("#previous-page")).toBe(true);
    expect(await page.isEnabled("#next-page")).toBe(true);
    await page.click("#next-page");
    await expect.poll(() => text("#page-status")).toBe("第 2 / 2 页 · 共 25 条");
    expect(await serials()).toHaveLength(5);
    expect(await page.isDisabled("#next-page")).toBe(true);
    await page.click("#previous-page");
    await expect.poll(() => text("#page-status")).toBe("第 1 / 2 页 · 共 25 条");
  });

  test("select-all ticks the page and enables the exports; unticking clears", async () => {
    expect(await page.isDisabled("#export-archive")).toBe(true);
    await page.check("#select-all");
    expect(await text("#selected-count")).toBe("(20)");
    expect(await page.locator("article.archive-card.selected").count()).toBe(20);
    expect(await page.isEnabled("#export-archive")).toBe(true);
    expect(await page.isEnabled("#export-excel")).toBe(true);
    await page.uncheck("#select-all");
    expect(await text("#selected-count")).toBe("(0)");
    expect(await page.isDisabled("#export-excel")).toBe(true);
  });

  test("the archive package holds the selected records' cards, photos and listing", async () => {
    await page.locator(`article:has(h3:text-is("${serial(23)}")) input[data-action=select]`).check();
    await page.locator(`article:has(h3:text-is("${serial(24)}")) input[data-action=select]`).check();
    expect(await text("#selected-count")).toBe("(2)");
    expect(await page.evaluate(() => (document.getElementById("select-all") as HTMLInputElement).indeterminate)).toBe(true);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-archive")]);
    expect(download.suggestedFilename()).toBe("Vantor-档案库.zip");
    const file = join(downloads, "package.zip");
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
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-excel")]);
    expect(download.suggestedFilename()).toBe("Vantor-登记记录.xlsx");
    const file = join(downloads, "register.xlsx");
    await download.saveAs(file);
    const rows = JSON.parse(
      run("/usr/bin/python3", [
        "-c",
        "import json,sys,openpyxl; ws=openpyxl.load_workbook(sys.argv[1]).active; " +
          "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))",
        file,
      ]),
    ) as string[][];
    expect(rows[0]).toEqual(["模块 SN", "FPV 编号", "机型", "登记人 / 备注", "登记时间", "照片 1", "照片 2", "档案 ID"]);
    expect(rows.slice(1).map((row) => [row[0], row[5]]).sort()).toEqual([
      [serial(23), "有"],
      [serial(24), "有"],
    ]);
    expect(readFileSync(file).subarray(0, 2).toString("latin1")).toBe("PK");
  });

  test("refresh keeps the selection; changing the page clears it", async () => {
    await page.click("#refresh-list");
    await expect.poll(() => page.isEnabled("#next-page")).toBe(true);
    expect(await text("#selected-count")).toBe("(2)");
    await page.click("#next-page");
    await expect.poll(() => text("#page-status")).toBe("第 2 / 2 页 · 共 25 条");
    expect(await text("#selected-count")).toBe("(0)");
  });
});
