// Editing a record in the dialog (replace one photo, delete the other) and deleting the record on show.
import { describe, expect, test } from "vitest";

import {
  allRecords, api, makePng, ORIGIN, pageSuite, pngDataUrl, registerRecord, type StationRecord,
} from "./support";

let record: StationRecord;
const replacement = makePng(24, [40, 200, 90, 255]);

const suite = pageSuite({
  async seed() {
    await registerRecord({ serialNo: "EDIT-OTHER-01" });
    record = await registerRecord({
      serialNo: "EDIT-000001",
      modelName: "旧机型",
      ownerName: "王五",
      photo1: pngDataUrl(16, [200, 40, 40, 255]),
      photo2: pngDataUrl(16, [40, 40, 200, 255]),
    });
  },
});
const { text, card } = suite;

describe("edit", () => {
  test("the dialog opens with the record's values and photos", async () => {
    await card("EDIT-000001").locator("button[data-action=edit]").click();
    expect(await suite.page.isVisible("#edit-dialog")).toBe(true);
    expect(await text("#edit-identity")).toBe(`EDIT-000001 · ${record.uasCode}`);
    expect(await suite.page.inputValue("#edit-model")).toBe("旧机型");
    expect(await suite.page.inputValue("#edit-owner")).toBe("王五");
    expect(await suite.page.isVisible("#edit-preview-1")).toBe(true);
    expect(await suite.page.isVisible("#edit-preview-2")).toBe(true);
    expect(await suite.page.isEnabled("#edit-delete-2")).toBe(true);
    expect(await suite.page.evaluate(() => document.activeElement?.id)).toBe("edit-model");
  });

  test("replacing photo 1 and deleting photo 2 saves both and closes the dialog", async () => {
    await suite.page.fill("#edit-model", "新机型");
    await suite.page.fill("#edit-owner", "");
    await suite.page.check("#edit-delete-1");
    await suite.page.setInputFiles("#edit-photo-1", { name: "green.png", mimeType: "image/png", buffer: replacement });
    expect(await suite.page.isChecked("#edit-delete-1")).toBe(false);
    await suite.page.check("#edit-delete-2");
    await suite.page.click("#edit-save");
    await expect.poll(() => text("#history-message")).toBe("档案修改已保存。");
    expect(await suite.page.isHidden("#edit-dialog")).toBe(true);

    const saved = (await allRecords()).find((r) => r.id === record.id)!;
    expect(saved).toMatchObject({ modelName: "新机型", ownerName: "", photo2Url: null });
    const photo = await fetch(`${ORIGIN}${saved.photo1Url as string}`);
    expect(Buffer.from(await photo.arrayBuffer()).equals(replacement)).toBe(true);
    await expect.poll(() => card("EDIT-000001").locator(".archive-thumbs").textContent()).toBe("照片 2 未上传");
  });

  test("reopened, the slot without a photo cannot be deleted; Escape closes the dialog", async () => {
    await card("EDIT-000001").locator("button[data-action=edit]").click();
    expect(await suite.page.isHidden("#edit-preview-2")).toBe(true);
    expect(await suite.page.isDisabled("#edit-delete-2")).toBe(true);
    await suite.page.keyboard.press("Escape");
    expect(await suite.page.isHidden("#edit-dialog")).toBe(true);
  });
});

describe("delete", () => {
  test("deleting the record on show asks, then returns the panel to 等待登记", async () => {
    await card("EDIT-000001").locator("button[data-action=qr]").click();
    expect(await text("#display-sn")).toBe("EDIT-000001");
    expect(await suite.page.isHidden("#empty-result")).toBe(true);

    const asked: string[] = [];
    suite.page.once("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await card("EDIT-000001").locator("button[data-action=delete]").click();
    await expect.poll(() => suite.page.locator("#history-cards h3").allTextContents()).toEqual(["EDIT-OTHER-01"]);
    expect(asked).toEqual(["确定删除 EDIT-000001 的登记档案和照片吗？"]);
    expect(await suite.page.isVisible("#empty-result")).toBe(true);
    expect(await text("#empty-result strong")).toBe("等待登记");
    expect(await suite.page.isHidden("#record-result")).toBe(true);
    expect((await api("GET", `/api/records/${record.id}/archive`)).status).toBe(404);
  });

  test("a dismissed confirmation deletes nothing", async () => {
    suite.page.once("dialog", (dialog) => void dialog.dismiss());
    await card("EDIT-OTHER-01").locator("button[data-action=delete]").click();
    expect(await allRecords()).toHaveLength(1);
    expect(await suite.page.locator("#history-cards article").count()).toBe(1);
  });
});
