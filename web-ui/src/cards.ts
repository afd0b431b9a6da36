// History cards, built as HTML text. Every inserted value is escaped. Each action's accessible name carries the
// card's SN, so a screen reader or a search by name tells the twenty "删除档案" buttons of a page apart.

import { fieldText, localTimeText, photoUrl, type RecordView } from "./record";

/** How the cards' export boxes follow the selection. */
export interface CardSelection {
  has(id: string): boolean;
  /**
   * Set while the selection is every match of the search rather than single ids: every box is ticked and
   * disabled, with this text as the reason.
   */
  readonly lockedReason: string | null;
}

export function escapeHtml(text: string): string {
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

function thumb(record: RecordView, n: 1 | 2): string {
  const url = photoUrl(record, n);
  return url === null
    ? `<div class="thumb-missing">照片 ${n} 未上传</div>`
    : `<div class="thumb"><img loading="lazy" alt="登记照片 ${n}" src="${escapeHtml(url)}"></div>`;
}

/** One card; the registration time is in local time, and empty texts read "—". */
export function cardHtml(record: RecordView, selected: boolean, lockedReason: string | null = null): string {
  const id = escapeHtml(record.id);
  const serial = escapeHtml(record.serialNo);
  const meta = [fieldText(record.modelName), fieldText(record.ownerName), localTimeText(record.createdAt)]
    .map(escapeHtml)
    .join(" · ");
  const lock = lockedReason === null ? "" : ` disabled title="${escapeHtml(lockedReason)}"`;
  return (
    `<article class="archive-card${selected ? " selected" : ""}" data-id="${id}">` +
    `<label class="archive-select"><input type="checkbox" data-action="select" aria-label="选择档案 ${serial}"` +
    `${selected ? " checked" : ""}${lock}>导出</label>` +
    `<div class="archive-identity"><h3>${serial}</h3><strong>${escapeHtml(record.uasCode)}</strong>` +
    `<p>${meta}</p></div>` +
    `<div class="archive-thumbs">${thumb(record, 1)}${thumb(record, 2)}</div>` +
    `<div class="archive-actions">` +
    `<button type="button" data-action="edit" aria-label="编辑资料 / 照片 ${serial}">编辑资料 / 照片</button>` +
    `<a href="${escapeHtml(record.archiveUrl)}" target="_blank" rel="noopener" aria-label="打开档案卡 ${serial}">` +
    `打开档案卡</a>` +
    `<a href="${escapeHtml(record.downloadArchiveUrl)}" aria-label="下载离线档案卡 ${serial}">下载离线档案卡</a>` +
    `<a href="/realtime?target=${escapeHtml(encodeURIComponent(record.serialNo))}" aria-label="在实时态势中查看 ${serial}">在实时态势中查看</a>` +
    `<button type="button" data-action="qr" aria-label="查看二维码 ${serial}">查看二维码</button>` +
    `<button type="button" class="delete-record" data-action="delete" aria-label="删除档案 ${serial}">删除档案</button>` +
    `</div></article>`
  );
}

export function cardsHtml(records: readonly RecordView[], selection: CardSelection): string {
  return records.map((record) => cardHtml(record, selection.has(record.id), selection.lockedReason)).join("");
}
