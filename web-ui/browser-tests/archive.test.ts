// The archive warning when the archive folder cannot be written, and the retry once it can.
import { mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { expect, test } from "vitest";

import { api, openRegistry, pageSuite } from "./support";

const suite = pageSuite();
const { text } = suite;

test("an unwritable archive folder shows the warning in the operator's words; a failed retry says why beside its button, a later success clears it", async () => {
  // Tests run as root, for whom permission bits do not stop a write: a plain file where the archive folder
  // should be makes every write into it fail instead.
  const archive = join(suite.station.dataRoot, "档案库");
  const aside = join(suite.station.dataRoot, "档案库.aside");
  mkdirSync(archive, { recursive: true });
  renameSync(archive, aside);
  writeFileSync(archive, "not a folder");

  expect(await suite.page.isHidden("#archive-warning")).toBe(true);
  await suite.page.fill("#serial-no", "ARCH-000001");
  await suite.page.click("#register-button");
  await expect.poll(() => text("#form-message")).toBe("登记成功，二维码已生成。");
  expect(await suite.page.isVisible("#archive-warning")).toBe(true);
  expect(await text("#archive-warning-text")).toBe("数据已保存，但档案或备份同步失败，请点“重试同步”。");

  // A fresh page learns the state from the status endpoint.
  await openRegistry(suite.page);
  await expect.poll(() => suite.page.isVisible("#archive-warning")).toBe(true);
  expect(await text("#archive-warning-text")).toBe("档案或备份待同步，请重试。");
  expect(await text("#archive-warning")).not.toContain("/api/");

  const listMessage = await text("#history-message");
  await suite.page.click("#retry-archive");
  await expect.poll(() => text("#archive-retry-message")).toBe("重试失败：服务内部错误，请检查日志后重试");
  expect(await suite.page.isVisible("#archive-retry-message")).toBe(true);
  expect(await text("#history-message")).toBe(listMessage);
  expect(suite.takeProblems()).toEqual([
    "console: Failed to load resource: the server responded with a status of 500 (Internal Server Error)",
  ]);

  rmSync(archive);
  renameSync(aside, archive);
  await suite.page.click("#retry-archive");
  await expect.poll(() => suite.page.isHidden("#archive-warning")).toBe(true);
  expect(await suite.page.isHidden("#archive-retry-message")).toBe(true);
  expect(await suite.page.isEnabled("#retry-archive")).toBe(true);
  expect((await api("GET", "/api/archive/status")).json).toEqual({ archiveStatus: "synced" });
  expect(suite.station.stderr()).toContain("档案同步失败：");
});
