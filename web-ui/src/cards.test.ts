import { describe, expect, test } from "vitest";

import { cardsHtml } from "./cards";
import { decodeRecord, localTimeText, type RecordView } from "./record";
import { makeRecord } from "./testing/fake_station";

function render(records: RecordView[], selection: string[] = [], lockedReason: string | null = null): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = cardsHtml(records, { has: (id) => selection.includes(id), lockedReason });
  return host;
}

describe("history cards", () => {
  test("inserted values are escaped and read back verbatim", () => {
    const hostile = `<img src=x onerror="alert(1)">&'"`;
    const record = makeRecord(hostile, { modelName: hostile, ownerName: "张三", photo1Url: `/p?a="1"&b=<2>` });
    const card = render([record]).querySelector("article")!;
    expect(card.querySelector("h3")!.textContent).toBe(hostile);
    expect(card.querySelector("p")!.textContent).toBe(`${hostile} · 张三 · ${localTimeText(record.createdAt)}`);
    expect(card.querySelector("input")!.getAttribute("aria-label")).toBe(`选择档案 ${hostile}`);
    expect(card.querySelector(".archive-thumbs img")!.getAttribute("src")).toBe(`/p?a="1"&b=<2>`);
    expect(card.querySelectorAll("img[onerror]").length).toBe(0);
  });

  test("structure, selection and photo slots", () => {
    const a = makeRecord("AAA-111111", { photo2Url: "/api/records/x/photos/2" });
    const b = makeRecord("BBB-222222");
    const host = render([a, b], [b.id]);
    const [first, second] = [...host.querySelectorAll("article")];
    expect(first!.className).toBe("archive-card");
    expect(second!.className).toBe("archive-card selected");
    expect(second!.dataset.id).toBe(b.id);
    expect(second!.querySelector<HTMLInputElement>("[data-action=select]")!.checked).toBe(true);
    expect(first!.querySelector<HTMLInputElement>("[data-action=select]")!.checked).toBe(false);
    expect(first!.querySelector(".archive-select")!.textContent).toBe("导出");
    expect(first!.querySelector("strong")!.textContent).toBe(a.uasCode);

    const thumbs = first!.querySelector(".archive-thumbs")!.children;
    expect(thumbs[0]!.textContent).toBe("照片 1 未上传");
    const image = thumbs[1]!.querySelector("img")!;
    expect([image.getAttribute("alt"), image.getAttribute("loading")]).toEqual(["登记照片 2", "lazy"]);

    const actions = [...first!.querySelectorAll(".archive-actions > *")].map((e) => [
      e.tagName.toLowerCase(),
      e.getAttribute("data-action") ?? e.getAttribute("href"),
      e.textContent,
    ]);
    expect(actions).toEqual([
      ["button", "edit", "编辑资料 / 照片"],
      ["a", a.archiveUrl, "打开档案卡"],
      ["a", a.downloadArchiveUrl, "下载离线档案卡"],
      ["a", "/realtime?target=AAA-111111", "在实时态势中查看"],
      ["button", "qr", "查看二维码"],
      ["button", "delete", "删除档案"],
    ]);
    expect([...first!.querySelectorAll(".archive-actions > *")].map((e) => e.getAttribute("aria-label"))).toEqual([
      "编辑资料 / 照片 AAA-111111", "打开档案卡 AAA-111111", "下载离线档案卡 AAA-111111", "在实时态势中查看 AAA-111111", "查看二维码 AAA-111111",
      "删除档案 AAA-111111",
    ]);
    expect(first!.querySelector(".archive-actions a")!.getAttribute("target")).toBe("_blank");
    expect(first!.querySelector(".delete-record")!.getAttribute("data-action")).toBe("delete");
  });

  test("an all-matches selection ticks every box and locks it, saying why", () => {
    const boxes = render([makeRecord("AAA-111111"), makeRecord("BBB-222222")], [], "已全选").querySelectorAll("input");
    expect([...boxes].map((box) => [box.checked, box.disabled, box.title])).toEqual([
      [false, true, "已全选"],
      [false, true, "已全选"],
    ]);
  });

  test("missing or non-string members show as empty text; the meta line's empty fields read —", () => {
    const card = render([decodeRecord({ id: "x", serialNo: 42, modelName: null })]).querySelector("article")!;
    expect(card.querySelector("h3")!.textContent).toBe("");
    expect(card.querySelector("p")!.textContent).toBe("— · — · —");
    expect(card.querySelector(".archive-thumbs")!.textContent).toBe("照片 1 未上传照片 2 未上传");
  });
});
