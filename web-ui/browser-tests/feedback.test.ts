// The outcome of each action is where the operator looks: inside the viewport, clear of the sticky top strip, with
// focus where the next step starts. Checked at a 1366 × 768 desk screen and a half-screen window of 683 × 657; the
// phone width of 390 px is photographed only. With VANTOR_SCREENSHOT_DIR set, each outcome is also photographed.
import { mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import type { Page, Request } from "playwright-core";
import { beforeAll, describe, expect, test } from "vitest";

import { allRecords, makePng, openRegistry, pageSuite, registerRecord } from "./support";

const serial = (i: number) => `FEED-${String(i).padStart(6, "0")}`;
const SEEDED = 45;

const suite = pageSuite({
  openPage: false,
  async seed() {
    for (let i = 0; i < SEEDED; i++) await registerRecord({ serialNo: serial(i), modelName: "穿越机" });
  },
});

const SIZES = [
  { name: "1366x768", width: 1366, height: 768, checked: true },
  { name: "683x657", width: 683, height: 657, checked: true },
  { name: "390x844", width: 390, height: 844, checked: false },
] as const;

const screenshots = process.env.VANTOR_SCREENSHOT_DIR;

/**
 * Whether the element's box lies inside the viewport and below the sticky top strip (elements of the strip itself
 * only need to be inside the viewport).
 */
function inView(page: Page, selector: string): Promise<boolean> {
  return page.locator(selector).first().evaluate((element) => {
    const box = element.getBoundingClientRect();
    const strip = document.getElementById("topbar-stack")!.getBoundingClientRect();
    const top = element.closest("#topbar-stack") === null ? strip.bottom : 0;
    return (
      box.height > 0 && box.top >= top - 1 && box.bottom <= innerHeight + 1 && box.left >= -1 &&
      box.right <= innerWidth + 1
    );
  });
}

/** `inView` once it holds, or its last answer after a few seconds (scrolling follows the outcome it shows). */
async function pollInView(page: Page, selector: string): Promise<boolean> {
  const deadline = Date.now() + 15_000;
  for (;;) {
    const seen = await inView(page, selector);
    if (seen || Date.now() > deadline) return seen;
    await page.waitForTimeout(50);
  }
}

const activeElement = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    return { id: active?.id ?? "", action: active?.dataset.action ?? "", card: active?.closest("article")?.dataset.id ?? "" };
  });

const scrollToBottom = (page: Page) => page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));

/** The archive folder replaced by a plain file, so every archive write fails; `restore` undoes it. */
function breakArchive(dataRoot: string): { restore(): void } {
  const archive = join(dataRoot, "档案库");
  const aside = join(dataRoot, "档案库.aside");
  mkdirSync(archive, { recursive: true });
  renameSync(archive, aside);
  writeFileSync(archive, "not a folder");
  return {
    restore() {
      rmSync(archive);
      renameSync(aside, archive);
    },
  };
}

describe.each(SIZES)("at $name", ({ name, width, height, checked }) => {
  let page: Page;
  const shot = async (state: string) => {
    if (screenshots) await page.screenshot({ path: join(screenshots, `registry-${state}-${name}.png`) });
  };
  /** Fails at the checked sizes; at the photographed-only size it only records the state. */
  const expectInView = async (selector: string) => {
    if (checked) await expect(await pollInView(page, selector), `${selector} in view at ${name}`).toBe(true);
  };
  const card = (serialNo: string) => page.locator(`article:has(h3:text-is("${serialNo}"))`);
  /** The serial number of the card `fromEnd` places before the end of the current page (0: the last card). */
  const farSerial = async (fromEnd: number) => {
    const cards = page.locator("#history-cards > article h3");
    return (await cards.nth((await cards.count()) - 1 - fromEnd).textContent()) ?? "";
  };
  const sn = (what: string) => `FB${width}-${what}`;

  beforeAll(async () => {
    page = await suite.newPage();
    await page.setViewportSize({ width, height });
    await openRegistry(page);
  });

  test("a registration shows its message and QR code; the photos are not carried to the next one", async () => {
    await page.fill("#serial-no", sn("REG-01"));
    await page.setInputFiles("#photo-1", { name: "a.png", mimeType: "image/png", buffer: makePng(16, [56, 189, 248, 255]) });
    await page.click("#register-button");
    await expect.poll(() => suite.text("#form-message")).toBe("登记成功，二维码已生成。");
    await expectInView("#form-message");
    await expectInView("#qr-stage");
    expect([await page.inputValue("#photo-1"), await page.inputValue("#photo-2")]).toEqual(["", ""]);
    await shot("register-ok");

    const bodies: unknown[] = [];
    const listener = (request: Request) => {
      if (request.method() === "POST" && new URL(request.url()).pathname === "/api/records") {
        bodies.push(request.postDataJSON());
      }
    };
    page.on("request", listener);
    await page.fill("#serial-no", sn("REG-02"));
    await page.click("#register-button");
    await expect.poll(() => suite.text("#display-sn")).toBe(sn("REG-02"));
    page.off("request", listener);
    expect(bodies).toEqual([{ serialNo: sn("REG-02"), modelName: "", ownerName: "", uasCode: "" }]);
  });

  test("a failed registration shows its error and marks the panel's record as the previous one", async () => {
    await page.fill("#serial-no", sn("REG-03"));
    await page.setInputFiles("#photo-1", { name: "fake.png", mimeType: "image/png", buffer: Buffer.from("not a png") });
    await page.click("#register-button");
    await expect.poll(() => suite.text("#form-message")).toBe("照片内容与格式不符");
    await expectInView("#form-message");
    expect(await page.isVisible("#previous-result")).toBe(true);
    expect(await suite.text("#previous-result")).toBe("上一条登记结果 · 本次登记未保存");
    expect(await page.getAttribute("#record-result", "class")).toBe("record-result is-previous");
    expect(await suite.text("#display-sn")).toBe(sn("REG-02"));
    expect(suite.takeProblems()).toEqual([
      "console: Failed to load resource: the server responded with a status of 400 (Bad Request)",
    ]);
    await shot("register-failed");
    await page.setInputFiles("#photo-1", []);
  });

  test("a refused field is scrolled clear of the sticky top strip", async () => {
    await page.fill("#serial-no", "AB");
    await scrollToBottom(page);
    await page.click("#register-button");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("serial-no");
    await expectInView("#serial-no");
    await shot("register-refused");
    await page.fill("#serial-no", "");
  });

  test("查看二维码 on a card far down brings the result panel into view", async () => {
    const target = await farSerial(0);
    const far = card(target);
    await far.scrollIntoViewIfNeeded();
    await far.locator("button[data-action=qr]").click();
    await expect.poll(() => suite.text("#display-sn")).toBe(target);
    await expectInView("#qr-stage");
    expect(await page.isHidden("#previous-result")).toBe(true);
    expect((await activeElement(page)).id).toBe("download-qr");
    await shot("card-qr");
  });

  test("a saved edit highlights its card, in view, with focus back on its edit button", async () => {
    const target = await farSerial(1);
    const [record] = (await allRecords()).filter((r) => r.serialNo === target);
    const far = card(target);
    await far.scrollIntoViewIfNeeded();
    await far.locator("button[data-action=edit]").click();
    await page.fill("#edit-model", `改于 ${name}`);
    await page.click("#edit-save");
    await expect.poll(() => suite.text("#history-message")).toBe("档案修改已保存。");
    await expect.poll(() => far.getAttribute("class")).toBe("archive-card just-saved");
    await expectInView(`article[data-id="${record!.id}"]`);
    await expectInView("#history-message");
    expect(await activeElement(page)).toEqual({ id: "", action: "edit", card: record!.id });
    await shot("edit-saved");
  });

  test("deleting a card far down says so where the operator looks", async () => {
    const gone = await farSerial(2);
    const far = card(gone);
    await far.scrollIntoViewIfNeeded();
    page.once("dialog", (dialog) => void dialog.accept());
    await far.locator("button[data-action=delete]").click();
    await expect.poll(() => suite.text("#history-message")).toBe(`已删除 ${gone} 的登记档案`);
    expect(await page.getAttribute("#history-message", "class")).toBe("form-message");
    await expect.poll(() => far.count()).toBe(0);
    await expectInView("#history-message");
    await shot("deleted");
  });

  test("paging brings the top of the new page into view", async () => {
    await scrollToBottom(page);
    await page.click("#next-page");
    await expect.poll(() => suite.text("#page-status")).toMatch(/^第 2 \//);
    await expectInView("#history-cards > article:first-child");
    expect(await suite.text("#history-message")).toBe("");
    await shot("next-page");
    await scrollToBottom(page);
    await page.click("#previous-page");
    await expect.poll(() => suite.text("#page-status")).toMatch(/^第 1 \//);
    await expectInView("#history-cards > article:first-child");
  });

  test("the archive warning stays in view with its retry; a failed retry says why, a good one confirms", async () => {
    const archive = breakArchive(suite.station.dataRoot);
    await page.fill("#serial-no", sn("ARCH-01"));
    await page.click("#register-button");
    await expect.poll(() => page.isVisible("#archive-warning")).toBe(true);
    await scrollToBottom(page);
    await expectInView("#archive-warning");
    await expectInView("#retry-archive");
    await shot("archive-warning");

    await page.click("#retry-archive");
    await expect.poll(() => page.isVisible("#archive-retry-message")).toBe(true);
    expect(await suite.text("#archive-retry-message")).toBe("重试失败：服务内部错误，请检查日志后重试");
    expect(await suite.text("#history-message")).not.toContain("服务内部错误");
    await expectInView("#archive-retry-message");
    expect(suite.takeProblems()).toEqual([
      "console: Failed to load resource: the server responded with a status of 500 (Internal Server Error)",
    ]);
    await shot("archive-retry-failed");

    archive.restore();
    await page.click("#retry-archive");
    await expect.poll(() => page.isHidden("#archive-warning")).toBe(true);
    expect(await page.isVisible("#archive-synced")).toBe(true);
    expect(await suite.text("#archive-synced")).toBe("档案已同步。");
    await expectInView("#archive-synced");
    await shot("archive-synced");
    await expect.poll(() => page.isHidden("#archive-synced")).toBe(true);
  });
});

describe("rules before refusal", () => {
  beforeAll(async () => {
    await suite.newPage();
    await openRegistry(suite.page);
  });

  test("pasted codes are cleaned before the browser's check", async () => {
    const page = suite.page;
    for (const [field, pasted, value] of [
      ["#serial-no", "  RID-PASTE-0001 \n", "RID-PASTE-0001"],
      ["#uas-code", "FPV12345678", "12345678"],
      ["#uas-code", " fpv 1234 5678 ", "12345678"],
    ] as const) {
      await page.fill(field, "");
      await page.evaluate((text) => navigator.clipboard.writeText(text), pasted);
      await page.focus(field);
      await page.keyboard.press("ControlOrMeta+V");
      expect(await page.inputValue(field), pasted).toBe(value);
      expect(await page.locator(field).evaluate((input: HTMLInputElement) => input.validity.valid), pasted).toBe(true);
    }
    expect(await page.getAttribute("#serial-no", "title")).toBe("6–40 位字母、数字或连字符");
    expect(await page.getAttribute("#uas-code", "title")).toBe("8 位数字");
  });

  test("small secondary texts reach 4.5:1 against what they are drawn on", async () => {
    const page = suite.page;
    await page.fill("#serial-no", "RID-CONTRAST-01");
    await page.click("#register-button");
    await expect.poll(() => suite.text("#form-message")).toBe("登记成功，二维码已生成。");
    // Text colour against the background colours of the element and its ancestors, composited over the page's
    // base colour (gradients and blur left out: they only lighten the base by a little).
    const ratios = await page.evaluate(() => {
      const rgba = (css: string) => (css.match(/[\d.]+/g) ?? []).map(Number) as number[];
      const over = (top: number[], under: number[]) => {
        const a = top[3] ?? 1;
        return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a));
      };
      const luminance = (rgb: number[]) => {
        const [r, g, b] = rgb.map((v) => {
          const c = v / 255;
          return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
      };
      const baseRgb = [6, 11, 20]; // --mc-bg
      const result: Record<string, number> = {};
      for (const selector of [
        ".hint", ".panel-note", ".pager-note", ".record-fields dt", ".qr-content-label", ".tip", ".footer",
        ".archive-thumbs > div", ".archive-identity p", ".edit-help", ".brand-subtitle", ".select-all",
        ".archive-select", ".page-status", ".saved-photo", ".field-label",
      ]) {
        const element = document.querySelector(selector);
        if (element === null) {
          result[selector] = 0;
          continue;
        }
        const layers: number[][] = [];
        for (let e: Element | null = element; e !== null; e = e.parentElement) {
          const background = rgba(getComputedStyle(e).backgroundColor);
          if ((background[3] ?? 1) > 0) layers.push(background);
        }
        let backdrop = baseRgb;
        for (const layer of layers.reverse()) backdrop = over(layer, backdrop);
        const text = over(rgba(getComputedStyle(element).color), backdrop);
        const [light, dark] = [luminance(text), luminance(backdrop)].sort((a, b) => b - a);
        result[selector] = Math.round(((light! + 0.05) / (dark! + 0.05)) * 100) / 100;
      }
      return result;
    });
    for (const [selector, ratio] of Object.entries(ratios)) expect(ratio, selector).toBeGreaterThanOrEqual(4.5);
  });

  test("card actions are named with their SN", async () => {
    // Read from one element in one step: the list may be drawn again between two reads.
    const [sn, names] = await suite.page
      .locator("#history-cards > article")
      .first()
      .evaluate((article): [string, (string | null)[]] => [
        article.querySelector("h3")?.textContent ?? "",
        [...article.querySelectorAll(".archive-actions > *")].map((e) => e.getAttribute("aria-label")),
      ]);
    expect(names).toEqual([
      `编辑资料 / 照片 ${sn}`,
      `打开档案卡 ${sn}`,
      `下载离线档案卡 ${sn}`,
      `在实时态势中查看 ${sn}`,
      `查看二维码 ${sn}`,
      `删除档案 ${sn}`,
    ]);
    expect(await suite.page.getByRole("button", { name: `删除档案 ${sn}` }).count()).toBe(1);
  });
});
