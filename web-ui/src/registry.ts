// The registry page: register, show the QR code, list, search, edit, delete and export records.
// Runs on the browser's main thread; every request is an asynchronous task. One instance per document.

import { cardsHtml, field, photoUrl } from "./cards";
import {
  BROWSER_FAILED,
  errorText,
  isObject,
  listPath,
  requestJson,
  type JsonObject,
} from "./api";
import { photoDataUrl } from "./photos";
import { drawQr, encodeQr, PNG_SIDE_PX, qrSvg } from "./qr";
import { PAGE_MARKUP } from "./registry_markup";

/** Quiet time after the last keystroke in the search box before the list is loaded. */
export const SEARCH_DEBOUNCE_MS = 180;
/** How long an export's object URL stays valid after its download started. */
export const EXPORT_URL_LIFETIME_MS = 30_000;

const SLOTS = [1, 2] as const;
type Slot = (typeof SLOTS)[number];
type SaveMode = "register" | "edit";
type ExportKind = "archive" | "excel";

const EXPORT_FILE_NAMES: Record<ExportKind, string> = {
  archive: "Vantor-档案库.zip",
  excel: "Vantor-登记记录.xlsx",
};

function byId<T extends HTMLElement>(root: ParentNode, id: string): T {
  const element = root.querySelector<T>(`#${id}`);
  if (element === null) throw new Error(`missing #${id}`);
  return element;
}

/** Sets a message element's text and its class: "form-message", plus " error" for a failure. */
function showMessage(element: HTMLElement, text: string, error = false): void {
  element.textContent = text;
  element.setAttribute("class", error ? "form-message error" : "form-message");
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** Starts a download of `href` under `name` through a temporary link. */
function download(href: string, name: string): void {
  const link = document.createElement("a");
  link.href = href;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

class RegistryPage {
  // Page state.
  private page = 1;
  private totalPages = 0;
  private records: JsonObject[] = [];
  private readonly selection = new Set<string>();
  private current: JsonObject | null = null;
  private edited: JsonObject | null = null;
  private busy = false;
  private searchGeneration = 0;
  /** Incremented by every list load; only the newest load may change the page. */
  private listGeneration = 0;

  private readonly registerButton: HTMLButtonElement;
  private readonly formMessage: HTMLElement;
  private readonly editForm: HTMLFormElement;
  private readonly editMessage: HTMLElement;
  private readonly editDialog: HTMLDialogElement;
  private readonly historyMessage: HTMLElement;
  private readonly query: HTMLInputElement;

  constructor(private readonly root: HTMLElement) {
    this.registerButton = this.el("register-button");
    this.formMessage = this.el("form-message");
    this.editForm = this.el("edit-form");
    this.editMessage = this.el("edit-message");
    this.editDialog = this.el("edit-dialog");
    this.historyMessage = this.el("history-message");
    this.query = this.el("history-query");
  }

  private el<T extends HTMLElement>(id: string): T {
    return byId<T>(this.root, id);
  }

  private input(id: string): HTMLInputElement {
    return this.el<HTMLInputElement>(id);
  }

  attach(signal: AbortSignal | undefined): void {
    const options = signal === undefined ? {} : { signal };
    document.addEventListener("submit", (event) => this.onSubmit(event), options);
    document.addEventListener("input", (event) => this.onInput(event), options);
    document.addEventListener("change", (event) => this.onChange(event), options);
    document.addEventListener("click", (event) => this.onClick(event), options);
    this.editDialog.addEventListener(
      "cancel",
      (event) => {
        if (this.busy) event.preventDefault();
      },
      options,
    );
  }

  /** Fills the search box from "?q=" (links from the live workspace), then loads page 1 and the archive state. */
  async start(search: string): Promise<void> {
    const q = new URLSearchParams(search).get("q");
    if (q !== null) this.query.value = q;
    await this.reportListFailure(this.loadList(1));
    try {
      this.applyArchiveState(await requestJson("GET", "/api/archive/status"));
    } catch (failure) {
      showMessage(this.historyMessage, errorText(failure), true);
    }
  }

  // ---- events -------------------------------------------------------------------------------------------------

  private onSubmit(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLFormElement)) return;
    if (target.id === "register-form") {
      event.preventDefault();
      void this.save("register");
    } else if (target.id === "edit-form") {
      event.preventDefault();
      void this.save("edit");
    }
  }

  private onInput(event: Event): void {
    if (event.target === this.query) this.searchChanged();
  }

  private onChange(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLInputElement)) return;
    if (target.id === "select-all") {
      this.selection.clear();
      if (target.checked) for (const record of this.records) this.selection.add(field(record, "id"));
      this.renderCards();
      return;
    }
    if (target.dataset.action === "select") {
      const id = target.closest("[data-id]")?.getAttribute("data-id");
      if (id == null) return;
      if (target.checked) this.selection.add(id);
      else this.selection.delete(id);
      this.renderCards();
      return;
    }
    for (const n of SLOTS) {
      if (target.id === `edit-photo-${n}`) this.input(`edit-delete-${n}`).checked = false;
      if (target.id === `edit-delete-${n}` && target.checked) this.input(`edit-photo-${n}`).value = "";
    }
  }

  private onClick(event: Event): void {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const button = target.closest("button");
    if (button === null) return;
    switch (button.id) {
      case "edit-cancel":
        this.editDialog.close();
        return;
      case "download-qr":
        this.downloadQr();
        return;
      case "copy-url":
        void this.copyUrl();
        return;
      case "refresh-list":
        void this.reportListFailure(this.loadList(this.page));
        return;
      case "previous-page":
        this.clearSelection();
        void this.reportListFailure(this.loadList(Math.max(this.page - 1, 1)));
        return;
      case "next-page":
        this.clearSelection();
        void this.reportListFailure(this.loadList(this.page + 1));
        return;
      case "export-archive":
        void this.exportSelection("archive");
        return;
      case "export-excel":
        void this.exportSelection("excel");
        return;
      case "retry-archive":
        void this.retryArchive(button);
        return;
    }
    const action = button.dataset.action;
    const id = button.closest("[data-id]")?.getAttribute("data-id");
    if (action === undefined || id == null) return;
    const record = this.records.find((candidate) => field(candidate, "id") === id);
    if (record === undefined) return;
    if (action === "edit") this.openEditor(record);
    else if (action === "qr") this.showRecord(record);
    else if (action === "delete") void this.deleteRecord(record);
  }

  // ---- list ---------------------------------------------------------------------------------------------------

  /**
   * Loads page `page` with the current search text. Rejects with the failure when this load is still the newest;
   * a load overtaken by a newer one neither changes the page nor reports anything.
   */
  private async loadList(page: number): Promise<void> {
    const generation = ++this.listGeneration;
    const q = this.query.value.trim();
    const previous = this.el<HTMLButtonElement>("previous-page");
    const next = this.el<HTMLButtonElement>("next-page");
    previous.disabled = true;
    next.disabled = true;
    let reply: unknown;
    try {
      reply = await requestJson("GET", listPath(q, page));
    } catch (failure) {
      if (generation === this.listGeneration) throw failure;
      return;
    }
    if (generation !== this.listGeneration) return;
    const list = isObject(reply) ? reply : {};
    this.records = Array.isArray(list.records) ? list.records.filter(isObject) : [];
    this.page = numberOr(list.page, page);
    this.totalPages = numberOr(list.totalPages, 0);
    const total = numberOr(list.total, 0);
    this.el("page-status").textContent = `第 ${this.page} / ${this.totalPages} 页 · 共 ${total} 条`;
    this.el("search-count").textContent = q === "" ? "" : `${total} 条`;
    this.el("history-empty").textContent = q === "" ? "暂无登记记录。" : "没有找到匹配的档案。";
    this.renderCards();
    previous.disabled = this.page < 2;
    next.disabled = this.page >= this.totalPages;
  }

  private async reportListFailure(load: Promise<void>): Promise<void> {
    try {
      await load;
    } catch (failure) {
      showMessage(this.historyMessage, errorText(failure), true);
    }
  }

  private renderCards(): void {
    this.el("history-cards").innerHTML = cardsHtml(this.records, this.selection);
    this.el("history-empty").hidden = this.records.length > 0;
    const selected = this.selection.size;
    this.el("selected-count").textContent = `(${selected})`;
    const selectAll = this.input("select-all");
    selectAll.checked = this.records.length > 0 && selected === this.records.length;
    selectAll.indeterminate = selected > 0 && selected < this.records.length;
    this.el<HTMLButtonElement>("export-archive").disabled = selected === 0;
    this.el<HTMLButtonElement>("export-excel").disabled = selected === 0;
  }

  private clearSelection(): void {
    this.selection.clear();
    this.renderCards();
  }

  private searchChanged(): void {
    this.clearSelection();
    const generation = ++this.searchGeneration;
    setTimeout(() => {
      if (generation === this.searchGeneration) void this.reportListFailure(this.loadList(1));
    }, SEARCH_DEBOUNCE_MS);
  }

  // ---- save ---------------------------------------------------------------------------------------------------

  private async save(mode: SaveMode): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.setSaveControlsDisabled(mode, true);
    try {
      let reply: JsonObject;
      try {
        reply = await this.sendSave(mode);
      } catch (failure) {
        showMessage(mode === "register" ? this.formMessage : this.editMessage, errorText(failure), true);
        return;
      }
      this.applyArchiveState(reply);
      const record = isObject(reply.record) ? reply.record : {};
      if (mode === "register") {
        this.showRecord(record);
        showMessage(
          this.formMessage,
          reply.existing === true ? "该 SN 已登记，照片和填写的信息已保存。" : "登记成功，二维码已生成。",
        );
      } else {
        this.editDialog.close();
        showMessage(this.historyMessage, "档案修改已保存。");
        if (this.current !== null && field(this.current, "id") === field(record, "id")) this.showRecord(record);
      }
      try {
        await this.loadList(Math.max(this.page, 1));
      } catch (failure) {
        showMessage(this.historyMessage, `已保存，但列表刷新失败：${errorText(failure)}`, true);
      }
    } finally {
      this.busy = false;
      this.setSaveControlsDisabled(mode, false);
    }
  }

  /** Builds the body (text fields, then photos slot by slot) and sends it; resolves with the reply object. */
  private async sendSave(mode: SaveMode): Promise<JsonObject> {
    const body: JsonObject = {};
    if (mode === "register") {
      body.serialNo = this.input("serial-no").value.trim();
      body.modelName = this.input("model-name").value.trim();
      body.ownerName = this.input("owner-name").value.trim();
      const digits = this.input("uas-code").value.trim();
      body.uasCode = digits === "" ? "" : `FPV${digits}`;
    } else {
      body.modelName = this.input("edit-model").value.trim();
      body.ownerName = this.input("edit-owner").value.trim();
    }
    for (const n of SLOTS) {
      const file = this.input(mode === "register" ? `photo-${n}` : `edit-photo-${n}`).files?.[0];
      if (file !== undefined) {
        body[`photo${n}`] = await photoDataUrl(file);
      } else if (mode === "edit" && this.input(`edit-delete-${n}`).checked) {
        body[`photo${n}`] = null;
      }
    }
    let reply: unknown;
    if (mode === "register") {
      reply = await requestJson("POST", "/api/records", body);
    } else {
      if (this.edited === null) throw new Error("请选择档案");
      reply = await requestJson("PATCH", `/api/records/${encodeURIComponent(field(this.edited, "id"))}`, body);
    }
    return isObject(reply) ? reply : {};
  }

  private setSaveControlsDisabled(mode: SaveMode, disabled: boolean): void {
    if (mode === "register") {
      this.registerButton.disabled = disabled;
      return;
    }
    for (const control of this.editForm.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")) {
      control.disabled = disabled;
    }
    if (!disabled) {
      for (const n of SLOTS) {
        if (this.edited === null || photoUrl(this.edited, n) === null) this.input(`edit-delete-${n}`).disabled = true;
      }
    }
  }

  // ---- result panel -------------------------------------------------------------------------------------------

  private showRecord(record: JsonObject): void {
    this.el("empty-result").hidden = true;
    this.el("record-result").hidden = false;
    this.el("display-uas").textContent = field(record, "uasCode");
    this.el("display-sn").textContent = field(record, "serialNo");
    this.el("display-model").textContent = field(record, "modelName");
    this.el("display-owner").textContent = field(record, "ownerName");
    this.el("display-url").textContent = field(record, "qrUrl");
    this.el<HTMLAnchorElement>("open-card").href = field(record, "archiveUrl");
    this.el<HTMLAnchorElement>("download-card").href = field(record, "downloadArchiveUrl");
    let anyPhoto = false;
    for (const n of SLOTS) {
      const url = photoUrl(record, n);
      const link = this.el<HTMLAnchorElement>(`photo-${n}-link`);
      link.hidden = url === null;
      if (url !== null) {
        anyPhoto = true;
        link.href = url;
        // The query defeats the image cache: a re-registration may have replaced the photo under the same URL.
        this.el<HTMLImageElement>(`photo-${n}-preview`).src = `${url}?v=${Date.now()}`;
      }
    }
    this.el("saved-photos").hidden = !anyPhoto;
    const qr = encodeQr(field(record, "qrUrl"));
    this.el("qr-stage").innerHTML = qr === null ? "" : qrSvg(qr);
    this.current = record;
  }

  private hideRecord(): void {
    this.el("record-result").hidden = true;
    this.el("empty-result").hidden = false;
    this.current = null;
  }

  private downloadQr(): void {
    const record = this.current;
    if (record === null) {
      showMessage(this.formMessage, "请先登记", true);
      return;
    }
    try {
      const qr = encodeQr(field(record, "qrUrl"));
      if (qr === null) throw new Error("二维码生成失败");
      const canvas = document.createElement("canvas");
      canvas.width = PNG_SIDE_PX;
      canvas.height = PNG_SIDE_PX;
      const context = canvas.getContext("2d");
      if (context === null) throw new Error("Canvas 不可用");
      drawQr(qr, context);
      download(canvas.toDataURL("image/png"), `${field(record, "serialNo")}-${field(record, "uasCode")}-LOCAL.png`);
    } catch (failure) {
      showMessage(this.formMessage, errorText(failure), true);
    }
  }

  private async copyUrl(): Promise<void> {
    if (this.current === null) return;
    try {
      const clipboard = navigator.clipboard as Clipboard | undefined;
      if (clipboard === undefined) throw new Error(BROWSER_FAILED);
      await clipboard.writeText(field(this.current, "qrUrl"));
      showMessage(this.formMessage, "本地二维码链接已复制。");
    } catch (failure) {
      showMessage(this.formMessage, errorText(failure), true);
    }
  }

  // ---- edit, delete, export, archive --------------------------------------------------------------------------

  private openEditor(record: JsonObject): void {
    showMessage(this.editMessage, "");
    this.el("edit-identity").textContent = `${field(record, "serialNo")} · ${field(record, "uasCode")}`;
    this.input("edit-model").value = field(record, "modelName");
    this.input("edit-owner").value = field(record, "ownerName");
    for (const n of SLOTS) {
      const url = photoUrl(record, n);
      const preview = this.el<HTMLImageElement>(`edit-preview-${n}`);
      preview.hidden = url === null;
      if (url !== null) preview.src = url;
      this.input(`edit-photo-${n}`).value = "";
      const remove = this.input(`edit-delete-${n}`);
      remove.checked = false;
      remove.disabled = url === null;
    }
    this.edited = record;
    this.editDialog.showModal();
    this.input("edit-model").focus();
  }

  private async deleteRecord(record: JsonObject): Promise<void> {
    const id = field(record, "id");
    if (!window.confirm(`确定删除 ${field(record, "serialNo")} 的登记档案和照片吗？`)) return;
    let reply: unknown;
    try {
      reply = await requestJson("DELETE", `/api/records/${encodeURIComponent(id)}`);
    } catch (failure) {
      showMessage(this.historyMessage, errorText(failure), true);
      return;
    }
    this.applyArchiveState(reply);
    this.selection.delete(id);
    this.renderCards();  // the count and the export buttons follow now, whatever becomes of the reload
    if (this.current !== null && field(this.current, "id") === id) this.hideRecord();
    await this.reportListFailure(this.loadList(this.page));
  }

  private async exportSelection(kind: ExportKind): Promise<void> {
    const ids = [...this.selection];
    try {
      const response = await fetch(`/api/export/${kind}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ ids }),
      });
      if (!response.ok) throw new Error("导出失败，请重试");
      const blob = new Blob([await response.arrayBuffer()], {
        type: response.headers.get("content-type") ?? "application/octet-stream",
      });
      const url = URL.createObjectURL(blob);
      download(url, EXPORT_FILE_NAMES[kind]);
      showMessage(this.historyMessage, `已导出 ${ids.length} 条档案。`);
      setTimeout(() => URL.revokeObjectURL(url), EXPORT_URL_LIFETIME_MS);
    } catch (failure) {
      showMessage(this.historyMessage, errorText(failure), true);
    }
  }

  /** Applies `archiveStatus` of a reply: "pending" shows the warning, "synced" hides it, anything else keeps it. */
  private applyArchiveState(reply: unknown): void {
    if (!isObject(reply)) return;
    const warning = this.el("archive-warning");
    if (reply.archiveStatus === "pending") {
      warning.hidden = false;
      this.el("archive-warning-text").textContent =
        typeof reply.warning === "string" ? reply.warning : "数据已保存，档案备份待同步。";
    } else if (reply.archiveStatus === "synced") {
      warning.hidden = true;
    }
  }

  private async retryArchive(button: HTMLButtonElement): Promise<void> {
    button.disabled = true;
    try {
      this.applyArchiveState(await requestJson("POST", "/api/archive/retry", {}));
    } catch (failure) {
      showMessage(this.historyMessage, errorText(failure), true);
    } finally {
      button.disabled = false;
    }
  }
}

/**
 * Inserts the registry page into `document.body` and starts it. `search` is the location's query string; aborting
 * `signal` removes the page's listeners. Resolves once the first list load and the archive state have been applied
 * (or their failures shown).
 */
export function startRegistryPage(search: string, signal?: AbortSignal): Promise<void> {
  const root = document.createElement("div");
  root.innerHTML = PAGE_MARKUP;
  document.body.prepend(root);
  const page = new RegistryPage(root);
  page.attach(signal);
  return page.start(search);
}
