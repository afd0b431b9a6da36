import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { MAX_PHOTO_BYTES, PHOTO_REFUSED } from "./photos";
import { startRegistryPage } from "./registry";
import { ARCHIVE_SYNCED_MS } from "./registry_actions";
import * as notice from "./registry_notice";
import { deferred, FakeStation, makeRecord, type SentRequest } from "./testing/fake_station";

let station: FakeStation;
let pageListeners: AbortController;

function $<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (element === null) throw new Error(`no #${id}`);
  return element as T;
}
const input = (id: string) => $<HTMLInputElement>(id);
const button = (id: string) => $<HTMLButtonElement>(id);

async function start(search = ""): Promise<void> {
  await startRegistryPage(search, { signal: pageListeners.signal, fetch: station.fetch });
}

function typeInto(id: string, value: string): void {
  input(id).value = value;
  input(id).dispatchEvent(new Event("input", { bubbles: true }));
}

function setChecked(element: HTMLInputElement, checked: boolean): void {
  element.checked = checked;
  element.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Chooses `file` in a file input the way a browser does: `files` holds it until the value is cleared. */
function chooseFile(element: HTMLInputElement, file: File): void {
  let value = `C:\\fakepath\\${file.name}`;
  Object.defineProperty(element, "files", { configurable: true, get: () => (value === "" ? [] : [file]) });
  Object.defineProperty(element, "value", {
    configurable: true,
    get: () => value,
    set: (next: string) => {
      value = next;
    },
  });
  element.dispatchEvent(new Event("change", { bubbles: true }));
}

function photo(size: number, type = "image/png"): File {
  return new File([new Uint8Array(size).fill(7)], "photo.png", { type });
}

function submit(formId: string): void {
  $(formId).dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
}

function message(id: string): [string | null, string | null] {
  return [$(id).textContent, $(id).getAttribute("class")];
}

function cardIds(): string[] {
  return [...document.querySelectorAll<HTMLElement>("#history-cards article")].map((card) => card.dataset.id ?? "");
}

function cardButton(id: string, action: string): HTMLButtonElement {
  const found = document.querySelector<HTMLButtonElement>(`article[data-id="${id}"] button[data-action="${action}"]`);
  if (found === null) throw new Error(`no ${action} button for ${id}`);
  return found;
}

function cardCheckbox(id: string): HTMLInputElement {
  return document.querySelector<HTMLInputElement>(`article[data-id="${id}"] input[data-action="select"]`)!;
}

const lists = () => station.requestsTo("GET", "/api/records");
const lastList = (): SentRequest => lists().at(-1)!;

beforeEach(() => {
  document.body.innerHTML = "";
  station = new FakeStation();
  pageListeners = new AbortController();
});

afterEach(() => {
  pageListeners.abort();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("markup", () => {
  test("is inserted as the first child of body with every id, in its initial state", async () => {
    document.body.append(document.createElement("span"));
    await start();
    expect(document.body.firstElementChild!.tagName).toBe("DIV");
    for (const id of [
      "register-form", "serial-no", "model-name", "owner-name", "uas-code", "photo-1", "photo-2", "register-button",
      "form-message", "empty-result", "record-result", "qr-stage", "display-uas", "display-sn", "display-model",
      "display-owner", "saved-photos", "photo-1-link", "photo-2-link", "photo-1-preview", "photo-2-preview",
      "display-url", "download-qr", "copy-url", "open-card", "download-card", "history-query", "search-count",
      "select-all", "selected-count", "export-archive", "export-excel", "refresh-list", "history-message",
      "history-empty", "history-cards", "previous-page", "page-status", "next-page", "archive-warning",
      "archive-warning-text", "retry-archive", "edit-dialog", "edit-form", "edit-identity", "edit-model",
      "edit-owner", "edit-preview-1", "edit-preview-2", "edit-photo-1", "edit-photo-2", "edit-delete-1",
      "edit-delete-2", "edit-message", "edit-save", "edit-cancel",
    ]) {
      expect(document.querySelectorAll(`#${id}`), id).toHaveLength(1);
    }
    for (const id of ["record-result", "saved-photos", "photo-1-link", "photo-2-link", "archive-warning",
      "edit-preview-1", "edit-preview-2"]) {
      expect($(id).hidden, id).toBe(true);
    }
    expect($("empty-result").hidden).toBe(false);
    expect([button("export-archive").disabled, button("export-excel").disabled]).toEqual([true, true]);
    expect(message("history-message")).toEqual([
      "导出档案包包含离线档案卡、照片和登记信息；Excel 导出为登记表。",
      "form-message",
    ]);
    expect($("selected-count").textContent).toBe("(0)");
    expect($("select-all").parentElement!.textContent).toBe("全选 (0)");
  });

  test("form fields carry their constraints", async () => {
    await start();
    const attributes = (id: string, names: string[]) => names.map((name) => input(id).getAttribute(name));
    expect(attributes("serial-no", ["name", "maxlength", "pattern", "autocomplete"])).toEqual([
      "serialNo", "40", "[A-Za-z0-9\\-]{6,40}", "off",
    ]);
    expect(input("serial-no").required).toBe(true);
    // The browser compiles the pattern with the v flag; a pattern that does not compile constrains nothing.
    const serial = new RegExp(`^(?:${input("serial-no").pattern})$`, "v");
    expect(["ABC-123", "abcdef", "A".repeat(40)].map((v) => serial.test(v))).toEqual([true, true, true]);
    expect(["ABC12", "ABC_123", "ABC 123", "A".repeat(41)].map((v) => serial.test(v))).toEqual([false, false, false, false]);
    expect(input("serial-no").placeholder).toHaveLength(20);
    expect(attributes("model-name", ["name", "maxlength", "placeholder"])).toEqual(["modelName", "60", "例如 5 寸穿越机"]);
    expect(attributes("owner-name", ["name", "maxlength", "placeholder"])).toEqual(["ownerName", "40", "可选"]);
    expect(attributes("uas-code", ["name", "maxlength", "inputmode", "pattern"])).toEqual([
      "uasDigits", "8", "numeric", "[0-9]{8}",
    ]);
    for (const id of ["photo-1", "photo-2", "edit-photo-1", "edit-photo-2"]) {
      expect(input(id).accept, id).toBe("image/jpeg,image/png,image/webp");
    }
    expect(attributes("history-query", ["type", "maxlength", "aria-label", "placeholder"])).toEqual([
      "search", "60", "搜索登记档案", "搜索 SN、FPV 编号、机型、登记人",
    ]);
    expect([input("edit-model").maxLength, input("edit-owner").maxLength]).toEqual([60, 40]);
    expect(button("register-button").textContent).toBe("保存登记并生成二维码 →");
    expect($("form-message").getAttribute("role")).toBe("status");
  });
});

describe("start", () => {
  test("fills the search from ?q=, loads page 1 with the trimmed text and applies the archive state", async () => {
    station.records = [makeRecord("ABC-123456"), makeRecord("XYZ-999999")];
    station.archiveStatus = "pending";
    await start("?q=%20abc%20");
    expect(input("history-query").value).toBe(" abc ");
    expect(lists()).toHaveLength(1);
    expect([...lastList().query]).toEqual([["q", "abc"], ["page", "1"], ["pageSize", "20"]]);
    expect(cardIds()).toEqual([station.records[0]!.id]);
    expect($("search-count").textContent).toBe("1 条");
    expect($("archive-warning").hidden).toBe(false);
    expect($("archive-warning-text").textContent).toBe("数据已保存，档案备份待同步。");
  });

  test("a failed list load is shown as an error in the history message", async () => {
    station.handler = (r) => (r.path === "/api/records" ? { status: 500, body: { error: "服务内部错误，请检查日志后重试" } } : undefined);
    await start();
    expect(message("history-message")).toEqual(["服务内部错误，请检查日志后重试", "form-message error"]);
    expect(station.requestsTo("GET", "/api/archive/status")).toHaveLength(1);
  });
});

describe("register", () => {
  test("sends trimmed fields, FPV digits and the photo, then shows the record and its QR code", async () => {
    await start();
    input("serial-no").value = "  ABC-123456 ";
    input("model-name").value = " 5 寸穿越机 ";
    input("owner-name").value = "张三";
    input("uas-code").value = "12345678";
    chooseFile(input("photo-1"), photo(3));
    submit("register-form");
    await vi.waitFor(() => expect($("form-message").textContent).toBe("登记成功，二维码已生成。"));

    const [post] = station.requestsTo("POST", "/api/records");
    expect(post!.body).toEqual({
      serialNo: "ABC-123456",
      modelName: "5 寸穿越机",
      ownerName: "张三",
      uasCode: "FPV12345678",
      photo1: "data:image/png;base64,BwcH",
    });
    const record = station.records[0]!;
    expect($("empty-result").hidden).toBe(true);
    expect($("record-result").hidden).toBe(false);
    expect(["display-uas", "display-sn", "display-model", "display-owner", "display-url"].map((id) => $(id).textContent))
      .toEqual(["FPV12345678", "ABC-123456", "5 寸穿越机", "张三", record.qrUrl]);
    expect($("qr-stage").querySelector("svg")).not.toBeNull();
    expect($<HTMLAnchorElement>("open-card").getAttribute("href")).toBe(record.archiveUrl);
    expect($<HTMLAnchorElement>("download-card").getAttribute("href")).toBe(record.downloadArchiveUrl);
    expect([$("saved-photos").hidden, $("photo-1-link").hidden, $("photo-2-link").hidden]).toEqual([false, false, true]);
    expect($<HTMLAnchorElement>("photo-1-link").getAttribute("href")).toBe(record.photo1Url);
    expect($<HTMLImageElement>("photo-1-preview").getAttribute("src")).toMatch(new RegExp(`^${record.photo1Url}\\?v=\\d+$`));
    expect(cardIds()).toEqual([record.id]);
    expect(button("register-button").disabled).toBe(false);
    expect(input("serial-no").value).toBe("  ABC-123456 ");
  });

  test("an empty FPV field sends an empty code; the same SN again reports the existing record", async () => {
    station.records = [makeRecord("ABC-123456")];
    await start();
    input("serial-no").value = "ABC-123456";
    submit("register-form");
    await vi.waitFor(() => expect($("form-message").textContent).toBe("该 SN 已登记，照片和填写的信息已保存。"));
    expect(station.requestsTo("POST", "/api/records")[0]!.body).toEqual({
      serialNo: "ABC-123456", modelName: "", ownerName: "", uasCode: "",
    });
    expect($("form-message").className).toBe("form-message");
  });

  test.each([
    ["exactly 5 MiB", MAX_PHOTO_BYTES, "image/jpeg", true],
    ["one byte more", MAX_PHOTO_BYTES + 1, "image/jpeg", false],
    ["another type", 10, "image/gif", false],
  ])("photo of %s", async (_name, size, type, accepted) => {
    await start();
    input("serial-no").value = "ABC-123456";
    chooseFile(input("photo-2"), photo(size, type));
    submit("register-form");
    if (accepted) {
      await vi.waitFor(() => expect($("form-message").textContent).toBe("登记成功，二维码已生成。"), {
        timeout: 20_000,
      });
      expect((station.requestsTo("POST", "/api/records")[0]!.body as Record<string, string>).photo2).toMatch(
        /^data:image\/jpeg;base64,/,
      );
    } else {
      await vi.waitFor(() => expect(message("form-message")).toEqual([PHOTO_REFUSED, "form-message error"]));
      expect(station.requestsTo("POST", "/api/records")).toHaveLength(0);
      expect(button("register-button").disabled).toBe(false);
    }
  }, 30_000); // a 5 MiB photo is read and base64-encoded in the test's DOM: slow on a loaded machine

  test("an error reply is shown in the form message; the panel stays empty", async () => {
    station.handler = (r) => (r.method === "POST" ? { status: 400, body: { error: "模块 SN 格式不正确" } } : undefined);
    await start();
    input("serial-no").value = "ABC-123456";
    submit("register-form");
    await vi.waitFor(() => expect(message("form-message")).toEqual(["模块 SN 格式不正确", "form-message error"]));
    expect($("empty-result").hidden).toBe(false);
    expect(lists()).toHaveLength(1);
  });

  test("one save at a time: a second submit while busy is ignored", async () => {
    const held = deferred();
    station.handler = (r) => (r.method === "POST" ? held.reply : undefined);
    await start();
    input("serial-no").value = "ABC-123456";
    submit("register-form");
    await vi.waitFor(() => expect(station.requestsTo("POST", "/api/records")).toHaveLength(1));
    expect(button("register-button").disabled).toBe(true);
    submit("register-form");
    held.release({ status: 200, body: { archiveStatus: "synced", existing: false, record: makeRecord("ABC-123456") } });
    await vi.waitFor(() => expect(button("register-button").disabled).toBe(false));
    expect(station.requestsTo("POST", "/api/records")).toHaveLength(1);
  });

  test("a list reload failing after the save is reported as such", async () => {
    await start();
    station.handler = (r) => (r.path === "/api/records" && r.method === "GET" ? { status: 500, body: {} } : undefined);
    input("serial-no").value = "ABC-123456";
    submit("register-form");
    await vi.waitFor(() =>
      expect(message("history-message")).toEqual(["已保存，但列表刷新失败：请求失败", "form-message error"]),
    );
    expect($("form-message").textContent).toBe("登记成功，二维码已生成。");
  });
});

describe("edit dialog", () => {
  async function openEditor() {
    const record = makeRecord("ABC-123456", { modelName: "旧机型", ownerName: "李四", photo1Url: "/api/p/1" });
    station.records = [record];
    await start();
    cardButton(record.id, "edit").click();
    return record;
  }

  test("opens with the record's values; the delete box of an empty slot is disabled", async () => {
    const record = await openEditor();
    expect($<HTMLDialogElement>("edit-dialog").open).toBe(true);
    expect($("edit-identity").textContent).toBe(`ABC-123456 · ${record.uasCode}`);
    expect([input("edit-model").value, input("edit-owner").value]).toEqual(["旧机型", "李四"]);
    expect($("edit-preview-1").hidden).toBe(false);
    expect($("edit-preview-1").getAttribute("src")).toBe("/api/p/1");
    expect($("edit-preview-2").hidden).toBe(true);
    expect([input("edit-delete-1").disabled, input("edit-delete-2").disabled]).toEqual([false, true]);
    expect(document.activeElement).toBe(input("edit-model"));
  });

  test("a replacement file unticks the delete box; ticking the box clears the file", async () => {
    await openEditor();
    setChecked(input("edit-delete-1"), true);
    chooseFile(input("edit-photo-1"), photo(4));
    expect(input("edit-delete-1").checked).toBe(false);
    setChecked(input("edit-delete-1"), true);
    expect(input("edit-photo-1").value).toBe("");
    expect(input("edit-photo-1").files).toHaveLength(0);
  });

  test.each([
    ["delete", { photo1: null }],
    ["replace", { photo1: "data:image/png;base64,BwcHBw==" }],
    ["neither", {}],
  ])("%s photo 1: the body", async (action, photos) => {
    const record = await openEditor();
    input("edit-model").value = "  ";
    input("edit-owner").value = " 王五 ";
    if (action === "delete") setChecked(input("edit-delete-1"), true);
    if (action === "replace") chooseFile(input("edit-photo-1"), photo(4));
    submit("edit-form");
    await vi.waitFor(() => expect(message("history-message")).toEqual(["档案修改已保存。", "form-message"]));
    expect(station.requestsTo("PATCH", `/api/records/${record.id}`)[0]!.body).toEqual({
      modelName: "",
      ownerName: "王五",
      ...photos,
    });
    expect($<HTMLDialogElement>("edit-dialog").open).toBe(false);
  });

  test("a saved edit of the shown record refreshes the result panel", async () => {
    const record = await openEditor();
    button("edit-cancel").click();
    cardButton(record.id, "qr").click();
    cardButton(record.id, "edit").click();
    input("edit-model").value = "新机型";
    submit("edit-form");
    await vi.waitFor(() => expect($("display-model").textContent).toBe("新机型"));
  });

  test("a failed edit keeps the dialog open with its inputs and re-enables the controls", async () => {
    const held = deferred();
    station.handler = (r) => (r.method === "PATCH" ? held.reply : undefined);
    await openEditor();
    input("edit-model").value = "新机型";
    submit("edit-form");
    await vi.waitFor(() => expect(button("edit-save").disabled).toBe(true));
    expect(input("edit-model").disabled).toBe(true);
    const escape = new Event("cancel", { cancelable: true });
    $("edit-dialog").dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);

    held.release({ status: 400, body: { error: "机型过长" } });
    await vi.waitFor(() => expect(message("edit-message")).toEqual(["机型过长", "form-message error"]));
    expect($<HTMLDialogElement>("edit-dialog").open).toBe(true);
    expect(input("edit-model").value).toBe("新机型");
    expect([input("edit-model").disabled, button("edit-save").disabled, input("edit-delete-1").disabled]).toEqual([
      false, false, false,
    ]);
    expect(input("edit-delete-2").disabled).toBe(true);
    const idle = new Event("cancel", { cancelable: true });
    $("edit-dialog").dispatchEvent(idle);
    expect(idle.defaultPrevented).toBe(false);
  });

  test("cancel closes the dialog and sends nothing", async () => {
    await openEditor();
    button("edit-cancel").click();
    expect($<HTMLDialogElement>("edit-dialog").open).toBe(false);
    expect(station.requests.filter((r) => r.method === "PATCH")).toHaveLength(0);
  });
});

describe("list", () => {
  test("typing a second character within the debounce time sends one request with the trimmed text", async () => {
    station.records = [makeRecord("ABC-123456"), makeRecord("ABD-123456"), makeRecord("XYZ-123456")];
    await start();
    setChecked(input("select-all"), true);
    vi.useFakeTimers();
    typeInto("history-query", " a");
    expect($("selected-count").textContent).toBe("(0)");
    await vi.advanceTimersByTimeAsync(100);
    typeInto("history-query", " ab ");
    await vi.advanceTimersByTimeAsync(179);
    expect(lists()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(lists()).toHaveLength(2);
    expect(lastList().query.get("q")).toBe("ab");
    await vi.waitFor(() => expect(cardIds()).toHaveLength(2));
    expect($("search-count").textContent).toBe("2 条");
  });

  test("an empty station reads page 1 of 0; a search without matches says so", async () => {
    await start();
    expect($("page-status").textContent).toBe("第 1 / 1 页 · 共 0 条");
    expect([button("previous-page").disabled, button("next-page").disabled]).toEqual([true, true]);
    expect([$("history-empty").hidden, $("history-empty").textContent]).toEqual([false, "暂无登记记录。"]);
    expect($("search-count").textContent).toBe("");
    typeInto("history-query", "zzz");
    await vi.waitFor(() => expect($("history-empty").textContent).toBe("没有找到匹配的档案。"));
    expect($("search-count").textContent).toBe("0 条");
  });

  test("paging: previous disabled on page 1, next disabled on the last page", async () => {
    station.records = Array.from({ length: 45 }, (_, i) => makeRecord(`SN-${String(i).padStart(6, "0")}`));
    await start();
    const pager = () => [$("page-status").textContent, button("previous-page").disabled, button("next-page").disabled];
    expect(pager()).toEqual(["第 1 / 3 页 · 共 45 条", true, false]);
    expect($("history-empty").hidden).toBe(true);
    button("next-page").click();
    await vi.waitFor(() => expect(pager()).toEqual(["第 2 / 3 页 · 共 45 条", false, false]));
    button("next-page").click();
    await vi.waitFor(() => expect(pager()).toEqual(["第 3 / 3 页 · 共 45 条", false, true]));
    expect(cardIds()).toHaveLength(5);
    button("previous-page").click();
    await vi.waitFor(() => expect(pager()).toEqual(["第 2 / 3 页 · 共 45 条", false, false]));
  });

  test("the newest list load wins over an older one that finishes later", async () => {
    const [older, newer] = [deferred(), deferred()];
    const held = [older, newer];
    await start();
    station.handler = (r) => (r.path === "/api/records" ? held.shift()?.reply : undefined);
    button("refresh-list").click();
    button("refresh-list").click();
    const page = (serial: string) => ({
      status: 200,
      body: { page: 1, pageSize: 20, total: 1, totalPages: 1, records: [makeRecord(serial)] },
    });
    newer.release(page("NEW-000001"));
    await vi.waitFor(() => expect($("history-cards").textContent).toContain("NEW-000001"));
    older.release(page("OLD-000001"));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect($("history-cards").textContent).toContain("NEW-000001");
    expect($("history-cards").textContent).not.toContain("OLD-000001");
  });
});

describe("selection and export", () => {
  beforeEach(() => {
    station.records = Array.from({ length: 25 }, (_, i) => makeRecord(`SN-${String(i).padStart(6, "0")}`));
  });

  test("select-all takes the current page; one card makes it indeterminate", async () => {
    await start();
    setChecked(input("select-all"), true);
    expect($("selected-count").textContent).toBe("(20)");
    expect([button("export-archive").disabled, button("export-excel").disabled]).toEqual([false, false]);
    expect(document.querySelectorAll("article.selected")).toHaveLength(20);
    setChecked(input("select-all"), false);
    expect($("selected-count").textContent).toBe("(0)");
    expect([button("export-archive").disabled, button("export-excel").disabled]).toEqual([true, true]);

    const [first] = cardIds();
    setChecked(cardCheckbox(first!), true);
    expect($("selected-count").textContent).toBe("(1)");
    expect([input("select-all").checked, input("select-all").indeterminate]).toEqual([false, true]);
    button("refresh-list").click();
    await vi.waitFor(() => expect(button("next-page").disabled).toBe(false));
    expect(lists()).toHaveLength(2);
    expect(cardCheckbox(first!).checked).toBe(true);
  });

  test("ticked ids survive paging; the note counts those on other pages; a search change clears them and says so", async () => {
    await start();
    const [first, second] = cardIds();
    setChecked(cardCheckbox(first!), true);
    setChecked(cardCheckbox(second!), true);
    expect($("selection-note").hidden).toBe(true);
    button("next-page").click();
    await vi.waitFor(() => expect($("page-status").textContent).toBe("第 2 / 2 页 · 共 25 条"));
    expect([$("selected-count").textContent, $("selection-note").textContent]).toEqual([
      "(2)",
      "已选择 2 条记录，其中 2 条在其他页",
    ]);
    setChecked(input("select-all"), true);
    expect($("selected-count").textContent).toBe("(7)");
    button("previous-page").click();
    await vi.waitFor(() => expect(cardCheckbox(first!).checked).toBe(true));
    expect([input("select-all").indeterminate, $("selection-note").textContent]).toEqual([
      true,
      "已选择 7 条记录，其中 5 条在其他页",
    ]);
    button("export-archive").click();
    await vi.waitFor(() => expect(station.requestsTo("POST", "/api/export/archive")).toHaveLength(1));
    expect((station.requestsTo("POST", "/api/export/archive")[0]!.body as { ids: string[] }).ids).toHaveLength(7);

    typeInto("history-query", "SN");
    expect([$("selected-count").textContent, $("selection-note").textContent]).toEqual([
      "(0)",
      "搜索已更改，已清除所选的 7 条记录",
    ]);
  });

  /** Downloads started through a temporary link, and the blobs behind them. */
  function watchDownloads() {
    const downloads: [string, string][] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push([this.getAttribute("href") ?? "", this.download]);
    });
    const blobs: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return "blob:export";
    });
    return { downloads, blobs };
  }

  test.each([
    ["export-archive", "/api/export/archive", "Vantor-档案库-20261214-2条.zip", true],
    ["export-excel", "/api/export/excel", "Vantor-登记记录-20261214-2条.xlsx", true],
    ["export-archive", "/api/export/archive", "Vantor-档案库.zip", false],
    ["export-excel", "/api/export/excel", "Vantor-登记记录.xlsx", false],
  ])("%s posts the ids and downloads the reply as %s", async (id, path, name, named) => {
    const { downloads, blobs } = watchDownloads();
    if (!named) {
      station.handler = (r) =>
        r.path.startsWith("/api/export/") ? { status: 200, body: "PK\u0003\u0004", contentType: "application/zip" } : undefined;
    }
    await start();
    const [a, b] = cardIds();
    setChecked(cardCheckbox(a!), true);
    setChecked(cardCheckbox(b!), true);
    button(id).click();
    await vi.waitFor(() => expect(message("history-message")).toEqual(["已导出 2 条档案。", "form-message"]));
    expect((station.requestsTo("POST", path)[0]!.body as { ids: string[] }).ids.sort()).toEqual([a, b].sort());
    expect(downloads).toEqual([["blob:export", name]]);
    expect(new Uint8Array(await blobs[0]!.arrayBuffer())).toEqual(new Uint8Array([0x50, 0x4b, 3, 4]));
    expect(document.querySelectorAll("a[download]")).toHaveLength(0);
  });

  test("全选 n 条符合条件的记录: every match on every page, exported by its search, ended by a search change", async () => {
    const { downloads } = watchDownloads();
    await start();
    const matches = button("select-matches");
    expect([matches.hidden, matches.textContent, matches.getAttribute("aria-pressed")]).toEqual([
      false,
      "全选 25 条符合条件的记录",
      "false",
    ]);
    matches.click();
    const shown = () => [
      $("selected-count").textContent,
      matches.textContent,
      $("selection-note").textContent,
      input("select-all").checked,
      $("pager-note").hidden,
    ];
    const all = ["(25)", "取消全选 25 条", "已选择 全部登记记录的全部 25 条记录（所有页）", true, true];
    expect(shown()).toEqual(all);
    const boxes = () => [...document.querySelectorAll<HTMLInputElement>("#history-cards input")];
    expect(boxes().every((box) => box.checked && box.disabled)).toBe(true);

    button("next-page").click();
    await vi.waitFor(() => expect(cardIds()).toHaveLength(5));
    expect(shown()).toEqual(all);
    expect(boxes().every((box) => box.checked)).toBe(true);

    button("export-excel").click();
    await vi.waitFor(() => expect(message("history-message")).toEqual(["已导出 25 条档案。", "form-message"]));
    expect(station.requestsTo("POST", "/api/export/excel")[0]!.body).toEqual({ query: "" });
    expect(downloads).toEqual([["blob:export", "Vantor-登记记录-20261214-25条.xlsx"]]);

    typeInto("history-query", "SN-00001");
    expect([$("selected-count").textContent, $("selection-note").textContent]).toEqual([
      "(0)",
      "搜索已更改，已取消全选的 25 条记录",
    ]);
    expect(button("export-excel").disabled).toBe(true);
    // Ten matches fit on one page: the page's own select-all is all there is to offer.
    await vi.waitFor(() => expect(cardIds()).toHaveLength(10));
    expect(matches.hidden).toBe(true);
  });

  test("all matches chosen while a typed search waits for its pause end when that search loads", async () => {
    await start();
    vi.useFakeTimers();
    typeInto("history-query", "SN-00001");
    button("select-matches").click();
    expect($("selection-note").textContent).toBe("已选择 全部登记记录的全部 25 条记录（所有页）");
    await vi.advanceTimersByTimeAsync(180);
    await vi.waitFor(() => expect(cardIds()).toHaveLength(10));
    expect([$("selected-count").textContent, $("selection-note").textContent]).toEqual([
      "(0)",
      "搜索已更改，已取消全选的 25 条记录",
    ]);
  });

  test("an all-matches selection of a search sends that search; unticking select-all ends it", async () => {
    station.records.push(...Array.from({ length: 30 }, (_, i) => makeRecord(`XY-${String(i).padStart(6, "0")}`)));
    await start("?q=xy");
    button("select-matches").click();
    expect($("selection-note").textContent).toBe("已选择 搜索“xy”的全部 30 条记录（所有页）");
    button("export-archive").click();
    await vi.waitFor(() => expect(station.requestsTo("POST", "/api/export/archive")).toHaveLength(1));
    expect(station.requestsTo("POST", "/api/export/archive")[0]!.body).toEqual({ query: "xy" });
    setChecked(input("select-all"), false);
    expect([$("selected-count").textContent, button("select-matches").textContent]).toEqual([
      "(0)",
      "全选 30 条符合条件的记录",
    ]);
  });

  test.each([
    [10_000, false, ""],
    [10_001, true, "一次最多导出 10000 条记录，请缩小搜索范围"],
  ])("all %i matches: export disabled %s", async (total, disabled, reason) => {
    station.handler = (r) =>
      r.path === "/api/records"
        ? {
            status: 200,
            body: { page: 1, pageSize: 20, total, totalPages: Math.ceil(total / 20), records: station.records.slice(0, 20) },
          }
        : undefined;
    await start();
    button("select-matches").click();
    expect([button("export-archive").disabled, button("export-excel").disabled, button("export-excel").title]).toEqual([
      disabled,
      disabled,
      reason,
    ]);
    expect($("selection-note").textContent!.endsWith(reason)).toBe(true);
  });

  test.each([
    [{ status: 500, body: "" }, "导出失败，请重试"],
    [{ status: 400, body: { error: "一次最多导出 10000 条记录，请缩小搜索范围" } }, "导出失败：一次最多导出 10000 条记录，请缩小搜索范围"],
  ])("an unsuccessful export reply %j reads %s", async (reply, text) => {
    station.handler = (r) => (r.path.startsWith("/api/export/") ? reply : undefined);
    await start();
    setChecked(input("select-all"), true);
    button("export-excel").click();
    await vi.waitFor(() => expect(message("history-message")).toEqual([text, "form-message error"]));
  });
});

describe("result panel actions", () => {
  test("QR download and copy need a record first", async () => {
    await start();
    button("download-qr").click();
    expect(message("form-message")).toEqual(["请先登记", "form-message error"]);
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    button("copy-url").click();
    expect(writeText).not.toHaveBeenCalled();
  });

  test("copy link writes the QR link; a refused write shows its text", async () => {
    const record = makeRecord("ABC-123456");
    station.records = [record];
    await start();
    cardButton(record.id, "qr").click();
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    button("copy-url").click();
    await vi.waitFor(() => expect(message("form-message")).toEqual(["本地二维码链接已复制。", "form-message"]));
    expect(writeText).toHaveBeenCalledWith(record.qrUrl);
    vi.stubGlobal("navigator", { clipboard: { writeText: async () => Promise.reject(new DOMException("")) } });
    button("copy-url").click();
    await vi.waitFor(() =>
      expect(message("form-message")).toEqual(["浏览器操作失败，请刷新核对保存结果", "form-message error"]),
    );
  });

  test("QR download without a 2D context reads Canvas 不可用", async () => {
    const record = makeRecord("ABC-123456");
    station.records = [record];
    await start();
    cardButton(record.id, "qr").click();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    button("download-qr").click();
    expect(message("form-message")).toEqual(["Canvas 不可用", "form-message error"]);
  });

  test("deleting the shown record asks first, then empties the panel and reloads", async () => {
    const [keep, gone] = [makeRecord("KEEP-000001"), makeRecord("GONE-000001")];
    station.records = [keep, gone];
    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    await start();
    cardButton(gone.id, "qr").click();
    setChecked(cardCheckbox(gone.id), true);
    cardButton(gone.id, "delete").click();
    expect(confirm).toHaveBeenCalledWith("确定删除 GONE-000001 的登记档案和照片吗？");
    expect(station.requests.filter((r) => r.method === "DELETE")).toHaveLength(0);

    confirm.mockReturnValue(true);
    cardButton(gone.id, "delete").click();
    await vi.waitFor(() => expect(cardIds()).toEqual([keep.id]));
    expect(station.requestsTo("DELETE", `/api/records/${gone.id}`)).toHaveLength(1);
    expect([$("empty-result").hidden, $("record-result").hidden]).toEqual([false, true]);
    expect($("selected-count").textContent).toBe("(0)");
  });

  test("a deleted record leaves the selection at once, even when the reload fails", async () => {
    const [keep, gone] = [makeRecord("KEEP-000001"), makeRecord("GONE-000001")];
    station.records = [keep, gone];
    vi.stubGlobal("confirm", () => true);
    await start();
    setChecked(cardCheckbox(gone.id), true);
    expect($("selected-count").textContent).toBe("(1)");
    station.handler = (r) =>
      r.path === "/api/records" && r.method === "GET" ? { status: 500, body: { error: "磁盘已满" } } : undefined;
    cardButton(gone.id, "delete").click();
    await vi.waitFor(() => expect(message("history-message")).toEqual(["磁盘已满", "form-message error"]));
    expect(station.requestsTo("DELETE", `/api/records/${gone.id}`)).toHaveLength(1);
    expect($("selected-count").textContent).toBe("(0)");
    expect([button("export-archive").disabled, button("export-excel").disabled]).toEqual([true, true]);
  });

  test("saves and deletions tell the station's other pages; a refused save does not", async () => {
    const announce = vi.spyOn(notice, "announceRegistryChange");
    const record = makeRecord("ABC-123456");
    station.records = [record];
    vi.stubGlobal("confirm", () => true);
    await start();
    input("serial-no").value = "NEW-000001";
    submit("register-form");
    await vi.waitFor(() => expect($("form-message").textContent).toBe("登记成功，二维码已生成。"));
    expect(announce).toHaveBeenCalledTimes(1);

    station.handler = (r) => (r.method === "POST" ? { status: 400, body: { error: "x" } } : undefined);
    submit("register-form");
    await vi.waitFor(() => expect(message("form-message")).toEqual(["x", "form-message error"]));
    expect(announce).toHaveBeenCalledTimes(1);
    station.handler = undefined;

    cardButton(record.id, "delete").click();
    await vi.waitFor(() => expect(cardIds()).not.toContain(record.id));
    expect(announce).toHaveBeenCalledTimes(2);
  });

  test("a failed delete shows its error and keeps the record", async () => {
    const record = makeRecord("ABC-123456");
    station.records = [record];
    vi.stubGlobal("confirm", () => true);
    station.handler = (r) => (r.method === "DELETE" ? { status: 404, body: { error: "档案不存在" } } : undefined);
    await start();
    cardButton(record.id, "delete").click();
    await vi.waitFor(() => expect(message("history-message")).toEqual(["档案不存在", "form-message error"]));
    expect(cardIds()).toEqual([record.id]);
  });
});

describe("archive warning", () => {
  test("a pending write shows the reply's warning; retry clears it", async () => {
    await start();
    station.archiveStatus = "pending";
    station.handler = (r) =>
      r.method === "POST" && r.path === "/api/records"
        ? {
            status: 200,
            body: { archiveStatus: "pending", existing: false, record: makeRecord("ABC-123456"), warning: "同步失败" },
          }
        : undefined;
    input("serial-no").value = "ABC-123456";
    submit("register-form");
    await vi.waitFor(() => expect($("archive-warning").hidden).toBe(false));
    expect($("archive-warning-text").textContent).toBe("同步失败");

    button("retry-archive").click();
    expect(button("retry-archive").disabled).toBe(true);
    await vi.waitFor(() => expect($("archive-warning").hidden).toBe(true));
    expect(station.requestsTo("POST", "/api/archive/retry")[0]!.body).toEqual({});
    expect(button("retry-archive").disabled).toBe(false);
  });

  test("a warning that names an API path reads in the operator's words", async () => {
    station.handler = (r) =>
      r.path === "/api/archive/status"
        ? { status: 200, body: { archiveStatus: "pending", warning: "数据已保存，档案或备份同步失败，请重试 /api/archive/retry" } }
        : undefined;
    await start();
    expect($("archive-warning-text").textContent).toBe("数据已保存，但档案或备份同步失败，请点“重试同步”。");
  });

  test("a failed retry keeps the warning and says why beside its button, not in the list's message", async () => {
    station.archiveStatus = "pending";
    station.handler = (r) => {
      if (r.path !== "/api/archive/retry") return undefined;
      throw new TypeError("Failed to fetch");
    };
    await start();
    const before = message("history-message");
    button("retry-archive").click();
    await vi.waitFor(() =>
      expect($("archive-retry-message").textContent).toBe("重试失败：登记站未响应，请确认登记站仍在运行"),
    );
    expect(message("history-message")).toEqual(before);
    expect($("archive-warning").hidden).toBe(false);
    expect(button("retry-archive").disabled).toBe(false);
  });
});

describe("outcomes where the operator looks", () => {
  async function register(serialNo: string): Promise<void> {
    input("serial-no").value = serialNo;
    submit("register-form");
    await vi.waitFor(() => expect(button("register-button").disabled).toBe(false));
  }

  test("a failed registration marks the shown record as the previous one until the next success", async () => {
    await start();
    await register("FIRST-000001");
    expect([$("previous-result").hidden, $("record-result").className]).toEqual([true, "record-result"]);

    station.handler = (r) => (r.method === "POST" ? { status: 400, body: { error: "照片内容与格式不符" } } : undefined);
    await register("SECOND-000002");
    expect(message("form-message")).toEqual(["照片内容与格式不符", "form-message error"]);
    expect([$("previous-result").hidden, $("record-result").className]).toEqual([false, "record-result is-previous"]);
    expect($("display-sn").textContent).toBe("FIRST-000001");

    station.handler = undefined;
    await register("SECOND-000002");
    expect([$("previous-result").hidden, $("record-result").className]).toEqual([true, "record-result"]);
  });

  test("a failed registration with an empty panel leaves it empty and unmarked", async () => {
    station.handler = (r) => (r.method === "POST" ? { status: 400, body: { error: "x" } } : undefined);
    await start();
    await register("FIRST-000001");
    expect([$("empty-result").hidden, $("previous-result").hidden]).toEqual([false, true]);
  });

  test("a card's QR clears the previous mark", async () => {
    const record = makeRecord("CARD-000001");
    station.records = [record];
    await start();
    cardButton(record.id, "qr").click();
    station.handler = (r) => (r.method === "POST" ? { status: 400, body: { error: "x" } } : undefined);
    await register("OTHER-000001");
    expect($("previous-result").hidden).toBe(false);
    cardButton(record.id, "qr").click();
    expect($("previous-result").hidden).toBe(true);
    expect(document.activeElement).toBe(button("download-qr"));
  });

  test("photos are not carried to the next registration", async () => {
    await start();
    chooseFile(input("photo-1"), photo(3));
    chooseFile(input("photo-2"), photo(4));
    await register("FIRST-000001");
    expect([input("photo-1").value, input("photo-2").value]).toEqual(["", ""]);
    await register("SECOND-000002");
    const [, second] = station.requestsTo("POST", "/api/records");
    expect(second!.body).toEqual({ serialNo: "SECOND-000002", modelName: "", ownerName: "", uasCode: "" });
  });

  test("a delete says so, replacing an older message; the next action clears that success", async () => {
    const [keep, gone] = [makeRecord("KEEP-000001"), makeRecord("GONE-000001")];
    station.records = [keep, gone];
    vi.stubGlobal("confirm", () => true);
    station.handler = (r) => (r.path === "/api/archive/status" ? { status: 500, body: { error: "旧的错误" } } : undefined);
    await start();
    expect(message("history-message")).toEqual(["旧的错误", "form-message error"]);
    station.handler = undefined;
    cardButton(gone.id, "delete").click();
    await vi.waitFor(() => expect(cardIds()).toEqual([keep.id]));
    expect(message("history-message")).toEqual(["已删除 GONE-000001 的登记档案", "form-message"]);
    expect($("history-message").dataset.outcome).toBe("success");

    button("refresh-list").click();
    expect(message("history-message")).toEqual(["", "form-message"]);
    expect($("history-message").dataset.outcome).toBeUndefined();
  });

  test("an older error stays as text but is no longer held in view once a new action starts", async () => {
    station.handler = (r) => (r.path === "/api/archive/status" ? { status: 500, body: { error: "旧的错误" } } : undefined);
    await start();
    expect($("history-message").dataset.outcome).toBe("error");
    button("refresh-list").click();
    expect(message("history-message")).toEqual(["旧的错误", "form-message error"]);
    expect($("history-message").dataset.outcome).toBeUndefined();
  });

  test("a failed retry says why in the warning strip; a good one confirms there for a moment", async () => {
    station.archiveStatus = "pending";
    let failing = true;
    station.handler = (r) =>
      r.path === "/api/archive/retry" && failing ? { status: 500, body: { error: "服务内部错误，请检查日志后重试" } } : undefined;
    await start();
    expect($("topbar-stack").contains($("archive-warning"))).toBe(true);
    button("retry-archive").click();
    await vi.waitFor(() => expect($("archive-retry-message").hidden).toBe(false));
    expect($("archive-retry-message").textContent).toBe("重试失败：服务内部错误，请检查日志后重试");
    expect($("archive-warning").hidden).toBe(false);

    failing = false;
    vi.useFakeTimers();
    button("retry-archive").click();
    // The fake clock stands still while the reply arrives: only microtasks and due timers run.
    for (let i = 0; i < 50 && !$("archive-warning").hidden; i++) await vi.advanceTimersByTimeAsync(0);
    expect($("archive-warning").hidden).toBe(true);
    expect([$("archive-synced").hidden, $("archive-synced").textContent]).toEqual([false, "档案已同步。"]);
    expect($("archive-retry-message").hidden).toBe(true);
    await vi.advanceTimersByTimeAsync(ARCHIVE_SYNCED_MS - 1);
    expect($("archive-synced").hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect($("archive-synced").hidden).toBe(true);
  });

  test("the coded fields name their rules before refusing a value", async () => {
    await start();
    expect(input("serial-no").title).toBe("6–40 位字母、数字或连字符");
    expect(input("uas-code").title).toBe("8 位数字");
    expect(input("serial-no").parentElement!.querySelector(".hint")!.textContent).toBe(
      "请与上位机“RID 模块状态信息”里的 SN 完全一致。6–40 位字母、数字或连字符。",
    );
  });
});
