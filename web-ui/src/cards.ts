// History cards, built as HTML text. Every inserted value is escaped.

import type { JsonObject } from "./api";

export function escapeHtml(text: string): string {
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

/** A record member as text: empty when missing or not a string. */
export function field(record: JsonObject, key: string): string {
  const value = record[key];
  return typeof value === "string" ? value : "";
}

/** The URL of photo slot `n`, or null when the record has none. */
export function photoUrl(record: JsonObject, n: 1 | 2): string | null {
  const value = record[`photo${n}Url`];
  return typeof value === "string" && value !== "" ? value : null;
}

function thumb(record: JsonObject, n: 1 | 2): string {
  const url = photoUrl(record, n);
  return url === null
    ? `<div class="thumb-missing">照片 ${n} 未上传</div>`
    : `<div class="thumb"><img loading="lazy" alt="登记照片 ${n}" src="${escapeHtml(url)}"></div>`;
}

export function cardHtml(record: JsonObject, selected: boolean): string {
  const id = escapeHtml(field(record, "id"));
  const serial = escapeHtml(field(record, "serialNo"));
  const meta = [field(record, "modelName"), field(record, "ownerName"), field(record, "createdAt")]
    .map(escapeHtml)
    .join(" · ");
  return (
    `<article class="archive-card${selected ? " selected" : ""}" data-id="${id}">` +
    `<label class="archive-select"><input type="checkbox" data-action="select" aria-label="选择档案 ${serial}"` +
    `${selected ? " checked" : ""}>导出</label>` +
    `<div class="archive-identity"><h3>${serial}</h3><strong>${escapeHtml(field(record, "uasCode"))}</strong>` +
    `<p>${meta}</p></div>` +
    `<div class="archive-thumbs">${thumb(record, 1)}${thumb(record, 2)}</div>` +
    `<div class="archive-actions">` +
    `<button type="button" data-action="edit">编辑资料 / 照片</button>` +
    `<a href="${escapeHtml(field(record, "archiveUrl"))}" target="_blank" rel="noopener">打开档案卡</a>` +
    `<a href="${escapeHtml(field(record, "downloadArchiveUrl"))}">下载离线档案卡</a>` +
    `<button type="button" data-action="qr">查看二维码</button>` +
    `<button type="button" class="delete-record" data-action="delete">删除档案</button>` +
    `</div></article>`
  );
}

export function cardsHtml(records: readonly JsonObject[], selection: ReadonlySet<string>): string {
  return records.map((record) => cardHtml(record, selection.has(field(record, "id")))).join("");
}
