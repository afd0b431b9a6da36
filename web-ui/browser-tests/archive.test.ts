// The archive warning when the archive folder cannot be written, and the retry once it can.
import { mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";

import { api, openBrowser, openRegistry, startStation, watchProblems, type Browser, type Station } from "./support";

let station: Station;
let browser: Browser;
let page: Page;
let problems: () => string[];

beforeAll(async () => {
  station = await startStation();
  browser = await openBrowser();
  page = await browser.context.newPage();
  problems = await watchProblems(page);
  await openRegistry(page);
});

afterAll(async () => {
  await browser?.close();
  await station?.stop();
});

afterEach(() => {
  expect(problems()).toEqual([]);
});

const text = (selector: string) => page.locator(selector).textContent();

test("an unwritable archive folder shows the warning; retry clears it once the folder is writable", async () => {
  // Tests run as root, for whom permission bits do not stop a write: a plain file where the archive folder
  // should be makes every write into it fail instead.
  const archive = join(station.dataRoot, "档案库");
  const aside = join(station.dataRoot, "档案库.aside");
  mkdirSync(archive, { recursive: true });
  renameSync(archive, aside);
  writeFileSync(archive, "not a folder");

  expect(await page.isHidden("#archive-warning")).toBe(true);
  await page.fill("#serial-no", "ARCH-000001");
  await page.click("#register-button");
  await expect.poll(() => text("#form-message")).toBe("登记成功，二维码已生成。");
  expect(await page.isVisible("#archive-warning")).toBe(true);
  expect(await text("#archive-warning-text")).toBe("数据已保存，档案或备份同步失败，请重试 /api/archive/retry");

  // A fresh page learns the state from the status endpoint.
  await openRegistry(page);
  await expect.poll(() => page.isVisible("#archive-warning")).toBe(true);
  expect(await text("#archive-warning-text")).toBe("档案或备份待同步，请重试。");

  rmSync(archive);
  renameSync(aside, archive);
  await page.click("#retry-archive");
  await expect.poll(() => page.isHidden("#archive-warning")).toBe(true);
  expect(await page.isEnabled("#retry-archive")).toBe(true);
  expect((await api("GET", "/api/archive/status")).json).toEqual({ archiveStatus: "synced" });
  expect(station.stderr()).toContain("档案同步失败：");
});
