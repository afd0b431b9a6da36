// Registering through the page: the QR code on screen and as a PNG, re-registration, copy link, "?q=" links.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, test } from "vitest";

import { allRecords, decodePng, makePng, openRegistry, pageSuite, run } from "./support";

const SN = "RID-TEST-000001";
const suite = pageSuite();
const { text } = suite;

describe("registration", () => {
  test("register with a photo and see the QR code", async () => {
    await suite.page.fill("#serial-no", SN);
    await suite.page.fill("#model-name", " 5 寸穿越机 ");
    await suite.page.fill("#owner-name", "张三");
    await suite.page.fill("#uas-code", "12345678");
    await suite.page.setInputFiles("#photo-1", { name: "red.png", mimeType: "image/png", buffer: makePng(32, [220, 30, 30, 255]) });
    await suite.page.click("#register-button");
    await expect.poll(() => text("#form-message")).toBe("登记成功，二维码已生成。");

    const [record] = await allRecords();
    expect(record).toMatchObject({ serialNo: SN, uasCode: "FPV12345678", modelName: "5 寸穿越机", ownerName: "张三" });
    expect(await suite.page.isHidden("#empty-result")).toBe(true);
    expect(await suite.page.isVisible("#record-result")).toBe(true);
    expect(await text("#display-url")).toBe(record!.qrUrl);
    expect(await text("#display-sn")).toBe(SN);
    expect(await suite.page.locator("#qr-stage svg rect").count()).toBeGreaterThan(100);
    await expect.poll(() => suite.page.locator("#photo-1-preview").evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(32);
    expect(await suite.page.isHidden("#photo-2-link")).toBe(true);
    await expect.poll(() => suite.page.locator("#history-cards article").count()).toBe(1);
    expect(await text("#page-status")).toBe("第 1 / 1 页 · 共 1 条");
  });

  test("the downloaded QR PNG is 640 × 640 with a white border and decodes to the record's link", async () => {
    const [record] = await allRecords();
    const [download] = await Promise.all([suite.page.waitForEvent("download"), suite.page.click("#download-qr")]);
    expect(download.suggestedFilename()).toBe(`${SN}-FPV12345678-LOCAL.png`);
    const file = join(suite.browser.downloads, "qr.png");
    await download.saveAs(file);

    expect(run("zbarimg", ["--raw", "-q", file]).trim()).toBe(record!.qrUrl);

    const png = decodePng(readFileSync(file));
    expect([png.width, png.height]).toEqual([640, 640]);
    const side = Number((await suite.page.getAttribute("#qr-stage svg", "viewBox"))!.split(" ")[2]);
    const scale = 640 / side;
    const border = Math.floor(4 * scale);
    const isWhite = (x: number, y: number) => [0, 1, 2].every((c) => png.pixels[(y * 640 + x) * 4 + c] === 255);
    for (let i = 0; i < 640; i++) {
      for (let d = 0; d < border; d++) {
        expect(isWhite(i, d) && isWhite(d, i) && isWhite(i, 639 - d) && isWhite(639 - d, i)).toBe(true);
      }
    }
    // The finder pattern's corner module is dark.
    const corner = Math.ceil(4 * scale) + 1;
    expect(isWhite(corner, corner)).toBe(false);
  });

  test("registering the same SN again keeps one record and says so", async () => {
    await suite.page.fill("#uas-code", "");
    await suite.page.fill("#owner-name", "李四");
    await suite.page.click("#register-button");
    await expect.poll(() => text("#form-message")).toBe("该 SN 已登记，照片和填写的信息已保存。");
    const records = await allRecords();
    expect(records).toHaveLength(1);
    expect(records[0]).toMatchObject({ ownerName: "李四", uasCode: "FPV12345678" });
    expect(await text("#display-owner")).toBe("李四");
    expect(await suite.page.isVisible("#photo-1-link")).toBe(true);
    expect(await suite.page.locator("#history-cards article").count()).toBe(1);
  });

  test("a photo over 5 MB is refused before any request", async () => {
    const requests: string[] = [];
    const listener = (request: { method(): string; url(): string }) => {
      if (request.method() === "POST") requests.push(request.url());
    };
    suite.page.on("request", listener);
    await suite.page.setInputFiles("#photo-2", {
      name: "big.jpg",
      mimeType: "image/jpeg",
      buffer: Buffer.alloc(5 * 1024 * 1024 + 1, 1),
    });
    await suite.page.click("#register-button");
    await expect.poll(() => text("#form-message")).toBe("照片仅支持 5 MB 以内的 JPG、PNG 或 WebP");
    expect(await suite.page.getAttribute("#form-message", "class")).toBe("form-message error");
    suite.page.off("request", listener);
    expect(requests).toEqual([]);
    await suite.page.setInputFiles("#photo-2", []);
  });

  test("copy link puts the QR link on the clipboard", async () => {
    const [record] = await allRecords();
    await suite.page.click("#copy-url");
    await expect.poll(() => text("#form-message")).toBe("本地二维码链接已复制。");
    expect(await suite.page.evaluate(() => navigator.clipboard.readText())).toBe(record!.qrUrl);
  });

  test('"/?q=" fills the search box and lists the matching record', async () => {
    await openRegistry(suite.page, `/?q=${encodeURIComponent("test-0000")}`);
    expect(await suite.page.inputValue("#history-query")).toBe("test-0000");
    expect(await text("#search-count")).toBe("1 条");
    expect(await suite.page.locator("#history-cards h3").allTextContents()).toEqual([SN]);
  });
});
