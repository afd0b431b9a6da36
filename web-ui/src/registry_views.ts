// Drawing the registry page from typed values into the element map. Views send no request and hold no state.

import { EXPORT_LIMIT } from "./api";
import { cardsHtml } from "./cards";
import { encodeQr, qrSvg } from "./qr";
import { fieldText, photoUrl, type ArchiveState, type ListPage, type RecordView } from "./record";
import type { RegistryElements } from "./registry_elements";
import type { MatchSelection } from "./registry_state";

export const SLOTS = [1, 2] as const;
export type Slot = (typeof SLOTS)[number];

/**
 * Sets a message element's text and its class: "form-message", plus " error" for a failure. A message with text is
 * the outcome of an action and is marked so (`data-outcome` "success" or "error"): the stylesheet keeps the history
 * message in view while it holds one, and the next action clears an older success (`clearOutcomes`).
 */
export function showMessage(element: HTMLElement, text: string, error = false): void {
  element.textContent = text;
  element.setAttribute("class", error ? "form-message error" : "form-message");
  if (text === "") delete element.dataset.outcome;
  else element.dataset.outcome = error ? "error" : "success";
}

/** A new action starts: success messages of earlier actions go; earlier errors stay as text but are no longer kept in view. */
export function clearOutcomes(el: RegistryElements): void {
  for (const element of [el.formMessage, el.historyMessage]) {
    if (element.dataset.outcome === "success") showMessage(element, "");
    delete element.dataset.outcome;
  }
}

/**
 * Scrolls each element into view in turn with the least movement (block and inline "nearest"), so the last one
 * named wins when not all fit. The stylesheet's scroll margins keep them clear of the sticky top strip.
 */
export function reveal(...elements: readonly (Element | null | undefined)[]): void {
  for (const element of elements) element?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
}

/** Fills the result panel with `record`. `now` (ms since the epoch) tags the photo previews. */
export function showRecord(el: RegistryElements, record: RecordView, now: number): void {
  el.emptyResult.hidden = true;
  el.recordResult.hidden = false;
  showPreviousMark(el, false);
  el.displayUas.textContent = record.uasCode;
  el.displaySn.textContent = record.serialNo;
  el.displayModel.textContent = fieldText(record.modelName);
  el.displayOwner.textContent = fieldText(record.ownerName);
  el.displayUrl.textContent = record.qrUrl;
  el.openCard.href = record.archiveUrl;
  el.downloadCard.href = record.downloadArchiveUrl;
  let anyPhoto = false;
  for (const n of SLOTS) {
    const url = photoUrl(record, n);
    const { link, preview } = el.photos[n - 1]!;
    link.hidden = url === null;
    if (url !== null) {
      anyPhoto = true;
      link.href = url;
      // The query defeats the image cache: a re-registration may have replaced the photo under the same URL.
      preview.src = `${url}?v=${now}`;
    }
  }
  el.savedPhotos.hidden = !anyPhoto;
  const qr = encodeQr(record.qrUrl);
  el.qrStage.innerHTML = qr === null ? "" : qrSvg(qr);
}

export function showEmptyResult(el: RegistryElements): void {
  el.recordResult.hidden = true;
  el.emptyResult.hidden = false;
  showPreviousMark(el, false);
}

/** Marks the result panel's record as the one of an earlier save (dimmed, with a caption), or clears the mark. */
export function showPreviousMark(el: RegistryElements, previous: boolean): void {
  el.recordResult.classList.toggle("is-previous", previous);
  el.previousResult.hidden = !previous;
}

/** The card of record `id` on the current page, if it is there. */
export function cardOf(el: RegistryElements, id: string): HTMLElement | null {
  for (const card of el.historyCards.querySelectorAll<HTMLElement>("article[data-id]")) {
    if (card.dataset.id === id) return card;
  }
  return null;
}

/** Highlights a card for a moment: the class starts the stylesheet's animation and goes with the next redraw. */
export function flashCard(card: HTMLElement): void {
  card.classList.add("just-saved");
}

/** Pages to show: an empty list is still one (empty) page. */
export function shownPages(totalPages: number): number {
  return Math.max(totalPages, 1);
}

/** The pager and the texts that depend on the list reply and on whether a search text was given. */
export function showListStatus(el: RegistryElements, list: ListPage, query: string): void {
  el.pageStatus.textContent = `第 ${list.page} / ${shownPages(list.totalPages)} 页 · 共 ${list.total} 条`;
  el.searchCount.textContent = query === "" ? "" : `${list.total} 条`;
  el.historyEmpty.textContent = query === "" ? "暂无登记记录。" : "没有找到匹配的档案。";
}

/** Both pager buttons off while a load runs; afterwards each follows the page. */
export function setPagerBusy(el: RegistryElements): void {
  el.previousPage.disabled = true;
  el.nextPage.disabled = true;
}

export function setPager(el: RegistryElements, page: number, totalPages: number): void {
  el.previousPage.disabled = page < 2;
  el.nextPage.disabled = page >= shownPages(totalPages);
}

/** The selection as the views draw it. */
export interface SelectionShown {
  readonly records: readonly RecordView[];
  /** The list's count for the current search. */
  readonly total: number;
  readonly matches: MatchSelection | null;
  readonly selectedCount: number;
  isSelected(id: string): boolean;
  /** Says why the selection was just emptied; empty text when nothing needs saying. */
  readonly notice: string;
}

const NOTHING_SELECTED = "请先勾选要导出的记录";
const TOO_MANY = `一次最多导出 ${EXPORT_LIMIT} 条记录，请缩小搜索范围`;
const BOXES_LOCKED = "已全选符合条件的记录；取消全选后可逐条勾选";

/** What the selection holds beyond the visible page, or why it was emptied; empty text hides the note. */
export function selectionNote(shown: SelectionShown): string {
  const { matches } = shown;
  if (matches !== null) {
    const scope = matches.query === "" ? "全部登记记录" : `搜索“${matches.query}”`;
    const limit = matches.total > EXPORT_LIMIT ? `；${TOO_MANY}` : "";
    return `已选择 ${scope}的全部 ${matches.total} 条记录（所有页）${limit}`;
  }
  const onPage = shown.records.filter((record) => shown.isSelected(record.id)).length;
  const elsewhere = shown.selectedCount - onPage;
  if (elsewhere > 0) return `已选择 ${shown.selectedCount} 条记录，其中 ${elsewhere} 条在其他页`;
  return shown.notice;
}

/** The cards of the page and everything that follows the selection: counts, select-all, notes, export buttons. */
export function showCards(el: RegistryElements, shown: SelectionShown): void {
  const { records, matches } = shown;
  el.historyCards.innerHTML = cardsHtml(records, {
    has: (id) => shown.isSelected(id),
    lockedReason: matches === null ? null : BOXES_LOCKED,
  });
  el.historyEmpty.hidden = records.length > 0;
  const selected = shown.selectedCount;
  el.selectedCount.textContent = `(${selected})`;
  const onPage = records.filter((record) => shown.isSelected(record.id)).length;
  el.selectAll.checked = records.length > 0 && onPage === records.length;
  el.selectAll.indeterminate = onPage > 0 && onPage < records.length;

  // Offered while the search has more matches than this page shows, and while it is the selection.
  el.selectMatches.hidden = matches === null && shown.total <= records.length;
  el.selectMatches.setAttribute("aria-pressed", String(matches !== null));
  el.selectMatches.textContent =
    matches === null ? `全选 ${shown.total} 条符合条件的记录` : `取消全选 ${matches.total} 条`;
  el.pagerNote.hidden = matches !== null;

  const note = selectionNote(shown);
  el.selectionNote.textContent = note;
  el.selectionNote.hidden = note === "";
  el.selectionNote.classList.toggle("is-limit", matches !== null && selected > EXPORT_LIMIT);

  const reason = selected === 0 ? NOTHING_SELECTED : matches !== null && selected > EXPORT_LIMIT ? TOO_MANY : "";
  for (const button of [el.exportArchive, el.exportExcel]) {
    button.disabled = reason !== "";
    button.title = reason;
  }
}

/**
 * "pending" shows the warning with its text, "synced" hides it, anything else leaves it as it is. Either way an
 * earlier retry's failure text in the warning strip goes.
 */
export function showArchiveState(el: RegistryElements, state: ArchiveState): void {
  if (state.kind === "pending") {
    el.archiveWarning.hidden = false;
    el.archiveWarningText.textContent = state.warning;
  } else if (state.kind === "synced") {
    el.archiveWarning.hidden = true;
  }
  if (state.kind !== "unchanged") showRetryFailure(el, "");
}

/** A failed retry's text in the warning strip, beside the retry button; empty text removes it. */
export function showRetryFailure(el: RegistryElements, text: string): void {
  el.archiveRetryMessage.textContent = text;
  el.archiveRetryMessage.hidden = text === "";
}

/** Fills the edit dialog with `record`: values, previews, empty file inputs, delete boxes off for empty slots. */
export function fillEditor(el: RegistryElements, record: RecordView): void {
  showMessage(el.editMessage, "");
  el.editIdentity.textContent = `${record.serialNo} · ${record.uasCode}`;
  el.editModel.value = record.modelName;
  el.editOwner.value = record.ownerName;
  for (const n of SLOTS) {
    const url = photoUrl(record, n);
    const slot = el.photos[n - 1]!;
    slot.editPreview.hidden = url === null;
    if (url !== null) slot.editPreview.src = url;
    slot.editInput.value = "";
    slot.editDelete.checked = false;
    slot.editDelete.disabled = url === null;
  }
}

/**
 * Disables the controls of a save in flight, or enables them again: the register button, or every input and button
 * of the edit form, where a delete box stays off for a slot that `edited` has no photo in.
 */
export function setSaveControlsDisabled(
  el: RegistryElements,
  mode: "register" | "edit",
  disabled: boolean,
  edited: RecordView | null,
): void {
  if (mode === "register") {
    el.registerButton.disabled = disabled;
    return;
  }
  for (const control of el.editForm.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")) {
    control.disabled = disabled;
  }
  if (!disabled) {
    for (const n of SLOTS) {
      if (edited === null || photoUrl(edited, n) === null) el.photos[n - 1]!.editDelete.disabled = true;
    }
  }
}

/** Starts a download of `href` under `name` through a temporary link. */
export function download(href: string, name: string): void {
  const link = document.createElement("a");
  link.href = href;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}
