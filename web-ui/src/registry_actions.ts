// What the operator's actions do on the registry page: the event listeners and one method per action. Each action
// changes the state, sends its request through the API and hands the outcome to the views.

import { cleanFpvDigits, cleanSerialNo } from "./field_rules";
import { BROWSER_FAILED, errorText, type EditBody, type ExportKind, type RegisterBody, type RegistryApi } from "./api";
import { photoDataUrl } from "./photos";
import { announceRegistryChange } from "./registry_notice";
import { drawQr, encodeQr, PNG_SIDE_PX } from "./qr";
import type { ArchiveState, RecordView } from "./record";
import type { RegistryElements } from "./registry_elements";
import type { RegistryState } from "./registry_state";
import {
  cardOf,
  clearOutcomes,
  download,
  fillEditor,
  flashCard,
  setPager,
  setPagerBusy,
  setSaveControlsDisabled,
  showArchiveState,
  showCards,
  showEmptyResult,
  showListStatus,
  showMessage,
  showPreviousMark,
  showRecord,
  showRetryFailure,
  reveal,
  SLOTS,
} from "./registry_views";

/** Quiet time after the last keystroke in the search box before the list is loaded. */
export const SEARCH_DEBOUNCE_MS = 180;
/** How long an export's object URL stays valid after its download started. */
export const EXPORT_URL_LIFETIME_MS = 30_000;
/** How long the confirmation of a successful archive retry stays in the top strip. */
export const ARCHIVE_SYNCED_MS = 4_000;

/** Names for a download the station sent without one. */
const EXPORT_FILE_NAMES: Record<ExportKind, string> = {
  archive: "Vantor-档案库.zip",
  excel: "Vantor-登记记录.xlsx",
};

type SaveMode = "register" | "edit";

/**
 * Why a retry failed, in the operator's words: the station's error text, or, when the request never reached the
 * station (the browser's own English "Failed to fetch"), that the station did not answer.
 */
export function retryFailureText(failure: unknown): string {
  const reason = failure instanceof TypeError ? "登记站未响应，请确认登记站仍在运行" : errorText(failure);
  return `重试失败：${reason}`;
}

export class RegistryActions {
  private syncedTimer: ReturnType<typeof setTimeout> | undefined;
  /** Why the selection was last emptied by a search change; goes with the next selection change. */
  private selectionNotice = "";

  constructor(
    private readonly el: RegistryElements,
    private readonly state: RegistryState,
    private readonly api: RegistryApi,
  ) {}

  /** Listens on `document` and on the dialog until `signal` is aborted. */
  attach(signal: AbortSignal | undefined): void {
    const options = signal === undefined ? {} : { signal };
    document.addEventListener("submit", (event) => this.onSubmit(event), options);
    document.addEventListener("input", (event) => this.onInput(event), options);
    document.addEventListener("change", (event) => this.onChange(event), options);
    document.addEventListener("click", (event) => this.onClick(event), options);
    document.addEventListener("paste", (event) => this.onPaste(event), options);
    this.followTopbarHeight(signal);
    this.el.editDialog.addEventListener(
      "cancel",
      (event) => {
        if (this.state.busy) event.preventDefault();
      },
      options,
    );
  }

  /** Fills the search box from "?q=" (links from the live workspace), then loads page 1 and the archive state. */
  async start(search: string): Promise<void> {
    const q = new URLSearchParams(search).get("q");
    if (q !== null) this.el.historyQuery.value = q;
    await this.reportListFailure(this.loadList(1));
    try {
      this.showArchive(await this.api.archiveStatus());
    } catch (failure) {
      showMessage(this.el.historyMessage, errorText(failure), true);
    }
  }

  /**
   * Publishes the sticky top strip's height as --registry-topbar-height, which the stylesheet's scroll margins and
   * the sticky history message use; the strip grows while the archive warning is shown and when the bar wraps.
   */
  private followTopbarHeight(signal: AbortSignal | undefined): void {
    if (typeof ResizeObserver === "undefined") return;
    const stack = this.el.topbarStack;
    const observer = new ResizeObserver(() => {
      document.documentElement.style.setProperty("--registry-topbar-height", `${stack.offsetHeight}px`);
    });
    observer.observe(stack);
    signal?.addEventListener("abort", () => observer.disconnect());
  }

  // ---- events -------------------------------------------------------------------------------------------------

  private onSubmit(event: Event): void {
    const target = event.target;
    if (target === this.el.registerForm) {
      event.preventDefault();
      void this.save("register");
    } else if (target === this.el.editForm) {
      event.preventDefault();
      void this.save("edit");
    }
  }

  private onInput(event: Event): void {
    if (event.target === this.el.historyQuery) this.searchChanged();
  }

  /**
   * A value pasted into the SN or FPV field is cleaned first (see ./field_rules), then inserted in place of the
   * selection, so the browser's own check and `maxlength` see what the server would accept.
   */
  private onPaste(event: ClipboardEvent): void {
    const target = event.target;
    const clean =
      target === this.el.serialNo ? cleanSerialNo : target === this.el.uasCode ? cleanFpvDigits : undefined;
    if (clean === undefined || !(target instanceof HTMLInputElement)) return;
    const pasted = event.clipboardData?.getData("text/plain") ?? "";
    const cleaned = clean(pasted);
    if (cleaned === pasted) return;
    event.preventDefault();
    const end = target.selectionEnd ?? target.value.length;
    target.setRangeText(cleaned, target.selectionStart ?? end, end, "end");
    target.dispatchEvent(new Event("input", { bubbles: true }));
  }

  private onChange(event: Event): void {
    const target = event.target;
    if (!(target instanceof HTMLInputElement)) return;
    if (target === this.el.selectAll) {
      this.selectionNotice = "";
      this.state.selectPage(target.checked);
      this.showCards();
      return;
    }
    if (target.dataset.action === "select") {
      const id = target.closest("[data-id]")?.getAttribute("data-id");
      if (id == null) return;
      this.selectionNotice = "";
      this.state.select(id, target.checked);
      this.showCards();
      return;
    }
    for (const slot of this.el.photos) {
      if (target === slot.editInput) slot.editDelete.checked = false;
      if (target === slot.editDelete && target.checked) slot.editInput.value = "";
    }
  }

  private onClick(event: Event): void {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const button = target.closest("button");
    if (button === null) return;
    if (button.id !== "edit-cancel") clearOutcomes(this.el);
    switch (button.id) {
      case "edit-cancel":
        this.el.editDialog.close();
        return;
      case "download-qr":
        this.downloadQr();
        return;
      case "copy-url":
        void this.copyUrl();
        return;
      case "refresh-list":
        void this.reportListFailure(this.loadList(this.state.page));
        return;
      case "previous-page":
        void this.turnPage(Math.max(this.state.page - 1, 1));
        return;
      case "next-page":
        void this.turnPage(this.state.page + 1);
        return;
      case "export-archive":
        void this.exportSelection("archive");
        return;
      case "export-excel":
        void this.exportSelection("excel");
        return;
      case "retry-archive":
        void this.retryArchive();
        return;
      case "select-matches":
        this.toggleMatches();
        return;
    }
    const action = button.dataset.action;
    const id = button.closest("[data-id]")?.getAttribute("data-id");
    if (action === undefined || id == null) return;
    const record = this.state.record(id);
    if (record === undefined) return;
    if (action === "edit") this.openEditor(record);
    else if (action === "qr") this.showCardQr(record);
    else if (action === "delete") void this.deleteRecord(record);
  }

  // ---- list ---------------------------------------------------------------------------------------------------

  /**
   * Loads `page` with the current search text and draws it; resolves with false when a newer load overtook this
   * one. Rejects with the failure of the newest load.
   */
  private async loadList(page: number): Promise<boolean> {
    const query = this.el.historyQuery.value.trim();
    // All matches of another search (chosen while a typed search still waited for its pause) end here.
    if (this.state.matches !== null && this.state.matches.query !== query) this.clearForSearch();
    setPagerBusy(this.el);
    const list = await this.state.loadList(query, page);
    if (list === null) return false;
    showListStatus(this.el, list, query);
    this.showCards();
    setPager(this.el, this.state.page, this.state.totalPages);
    return true;
  }

  /** Previous or next page, the selection kept; the top of the new page is brought into view. */
  private async turnPage(page: number): Promise<void> {
    await this.reportListFailure(
      this.loadList(page).then((shown) => {
        if (shown) reveal(this.el.historyCards.firstElementChild ?? this.el.historyEmpty);
      }),
    );
  }

  private async reportListFailure(load: Promise<unknown>): Promise<void> {
    try {
      await load;
    } catch (failure) {
      showMessage(this.el.historyMessage, errorText(failure), true);
    }
  }

  private showCards(): void {
    const state = this.state;
    showCards(this.el, {
      records: state.records,
      total: state.total,
      matches: state.matches,
      selectedCount: state.selectedCount,
      isSelected: (id) => state.isSelected(id),
      notice: this.selectionNotice,
    });
  }

  /** "全选 {n} 条符合条件的记录", or its undoing while that is the selection. */
  private toggleMatches(): void {
    this.selectionNotice = "";
    if (this.state.matches === null) this.state.selectMatches();
    else this.state.clearSelection();
    this.showCards();
  }

  /** A changed search ends the selection, which named records of the old one; the note says so. */
  private clearForSearch(): void {
    const was = this.state.clearSelection();
    if (typeof was !== "number") this.selectionNotice = `搜索已更改，已取消全选的 ${was.total} 条记录`;
    else if (was > 0) this.selectionNotice = `搜索已更改，已清除所选的 ${was} 条记录`;
    this.showCards();
  }

  private searchChanged(): void {
    clearOutcomes(this.el);
    this.clearForSearch();
    const generation = this.state.nextSearch();
    setTimeout(() => {
      if (this.state.isLatestSearch(generation)) void this.reportListFailure(this.loadList(1));
    }, SEARCH_DEBOUNCE_MS);
  }

  // ---- save ---------------------------------------------------------------------------------------------------

  private async save(mode: SaveMode): Promise<void> {
    if (!this.state.beginSave()) return;
    clearOutcomes(this.el);
    setSaveControlsDisabled(this.el, mode, true, this.state.edited);
    try {
      let reply;
      try {
        reply = mode === "register" ? await this.api.register(await this.registerBody()) : await this.sendEdit();
      } catch (failure) {
        if (mode === "register") {
          showMessage(this.el.formMessage, errorText(failure), true);
          // The panel keeps the earlier record; it must not read as this save's result.
          if (this.state.current !== null) showPreviousMark(this.el, true);
          reveal(this.el.formMessage);
        } else {
          showMessage(this.el.editMessage, errorText(failure), true);
        }
        return;
      }
      announceRegistryChange();
      this.showArchive(reply.archive);
      showPreviousMark(this.el, false);
      if (mode === "register") {
        this.showRecord(reply.record);
        showMessage(
          this.el.formMessage,
          reply.existing ? "该 SN 已登记，照片和填写的信息已保存。" : "登记成功，二维码已生成。",
        );
        // Photos belong to the module just registered; the next module at the desk starts without them.
        for (const slot of this.el.photos) slot.input.value = "";
        reveal(this.el.qrStage, this.el.formMessage);
      } else {
        this.el.editDialog.close();
        showMessage(this.el.historyMessage, "档案修改已保存。");
        if (this.state.showsRecord(reply.record.id)) this.showRecord(reply.record);
      }
      try {
        await this.loadList(Math.max(this.state.page, 1));
      } catch (failure) {
        showMessage(this.el.historyMessage, `已保存，但列表刷新失败：${errorText(failure)}`, true);
      }
      if (mode === "edit") this.showSavedCard(reply.record.id);
    } finally {
      this.state.endSave();
      setSaveControlsDisabled(this.el, mode, false, this.state.edited);
    }
  }

  /** The register form's trimmed fields, then its photos slot by slot. */
  private async registerBody(): Promise<RegisterBody> {
    const digits = this.el.uasCode.value.trim();
    const body: RegisterBody = {
      serialNo: this.el.serialNo.value.trim(),
      modelName: this.el.modelName.value.trim(),
      ownerName: this.el.ownerName.value.trim(),
      uasCode: digits === "" ? "" : `FPV${digits}`,
    };
    for (const n of SLOTS) {
      const file = this.el.photos[n - 1]!.input.files?.[0];
      if (file !== undefined) body[`photo${n}`] = await photoDataUrl(file);
    }
    return body;
  }

  /** The edit dialog's fields and photo choices, sent for the edited record. */
  private async sendEdit() {
    const body: EditBody = { modelName: this.el.editModel.value.trim(), ownerName: this.el.editOwner.value.trim() };
    for (const n of SLOTS) {
      const slot = this.el.photos[n - 1]!;
      const file = slot.editInput.files?.[0];
      if (file !== undefined) body[`photo${n}`] = await photoDataUrl(file);
      else if (slot.editDelete.checked) body[`photo${n}`] = null;
    }
    if (this.state.edited === null) throw new Error("请选择档案");
    return this.api.edit(this.state.edited.id, body);
  }

  /** After a saved edit: the card, highlighted, in view and with focus on its edit button (the dialog took it). */
  private showSavedCard(id: string): void {
    const card = cardOf(this.el, id);
    if (card === null) return;
    flashCard(card);
    reveal(card);
    card.querySelector<HTMLButtonElement>('button[data-action="edit"]')?.focus({ preventScroll: true });
  }

  // ---- result panel -------------------------------------------------------------------------------------------

  private showRecord(record: RecordView): void {
    showRecord(this.el, record, Date.now());
    this.state.current = record;
  }

  /** A card's "查看二维码": the result panel shows the record and comes into view, focus on its PNG download. */
  private showCardQr(record: RecordView): void {
    this.showRecord(record);
    reveal(this.el.recordResult, this.el.qrStage);
    this.el.downloadQr.focus({ preventScroll: true });
  }

  private downloadQr(): void {
    const record = this.state.current;
    if (record === null) {
      showMessage(this.el.formMessage, "请先登记", true);
      reveal(this.el.formMessage);
      return;
    }
    try {
      const qr = encodeQr(record.qrUrl);
      if (qr === null) throw new Error("二维码生成失败");
      const canvas = document.createElement("canvas");
      canvas.width = PNG_SIDE_PX;
      canvas.height = PNG_SIDE_PX;
      const context = canvas.getContext("2d");
      if (context === null) throw new Error("Canvas 不可用");
      drawQr(qr, context);
      download(canvas.toDataURL("image/png"), `${record.serialNo}-${record.uasCode}-LOCAL.png`);
    } catch (failure) {
      showMessage(this.el.formMessage, errorText(failure), true);
      reveal(this.el.formMessage);
    }
  }

  private async copyUrl(): Promise<void> {
    const record = this.state.current;
    if (record === null) return;
    try {
      const clipboard = navigator.clipboard as Clipboard | undefined;
      if (clipboard === undefined) throw new Error(BROWSER_FAILED);
      await clipboard.writeText(record.qrUrl);
      showMessage(this.el.formMessage, "本地二维码链接已复制。");
    } catch (failure) {
      showMessage(this.el.formMessage, errorText(failure), true);
    }
    reveal(this.el.formMessage);
  }

  // ---- edit, delete, export, archive --------------------------------------------------------------------------

  private openEditor(record: RecordView): void {
    fillEditor(this.el, record);
    this.state.edited = record;
    this.el.editDialog.showModal();
    this.el.editModel.focus();
  }

  private async deleteRecord(record: RecordView): Promise<void> {
    if (!window.confirm(`确定删除 ${record.serialNo} 的登记档案和照片吗？`)) return;
    let archive: ArchiveState;
    try {
      archive = await this.api.delete(record.id);
    } catch (failure) {
      showMessage(this.el.historyMessage, errorText(failure), true);
      return;
    }
    announceRegistryChange();
    this.showArchive(archive);
    showMessage(this.el.historyMessage, `已删除 ${record.serialNo} 的登记档案`);
    const wasShown = this.state.forget(record.id);
    this.showCards(); // the count and the export buttons follow now, whatever becomes of the reload
    if (wasShown) showEmptyResult(this.el);
    await this.reportListFailure(this.loadList(this.state.page));
  }

  private async exportSelection(kind: ExportKind): Promise<void> {
    const count = this.state.selectedCount;
    try {
      const file = await this.api.export(kind, this.state.exportSelection());
      const url = URL.createObjectURL(file.blob);
      download(url, file.name ?? EXPORT_FILE_NAMES[kind]);
      showMessage(this.el.historyMessage, `已导出 ${count} 条档案。`);
      setTimeout(() => URL.revokeObjectURL(url), EXPORT_URL_LIFETIME_MS);
    } catch (failure) {
      showMessage(this.el.historyMessage, errorText(failure), true);
    }
  }

  private showArchive(state: ArchiveState): void {
    showArchiveState(this.el, state);
  }

  /** A short confirmation in the top strip where the warning was. */
  private confirmSynced(): void {
    clearTimeout(this.syncedTimer);
    this.el.archiveSynced.hidden = false;
    this.syncedTimer = setTimeout(() => {
      this.el.archiveSynced.hidden = true;
    }, ARCHIVE_SYNCED_MS);
  }

  private async retryArchive(): Promise<void> {
    const button = this.el.retryArchive;
    button.disabled = true;
    try {
      const state = await this.api.retryArchive();
      this.showArchive(state);
      if (state.kind === "synced") this.confirmSynced();
    } catch (failure) {
      // Beside the retry button, where the operator looks; the next reply that tells the archive state clears it.
      showRetryFailure(this.el, retryFailureText(failure));
    } finally {
      button.disabled = false;
    }
  }
}
