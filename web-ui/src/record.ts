// The registry API's replies as typed values. Each reply is decoded once, where it arrives; the views only ever see
// these types. A member that is missing or of another type reads as empty text (photo URLs: as no photo), so a
// reply from a newer or older station still shows what it has.

import { localText } from "./history_model";

/** A record as the registry API sends it, limited to the members the page shows. */
export interface RecordView {
  readonly id: string;
  readonly serialNo: string;
  readonly uasCode: string;
  readonly modelName: string;
  readonly ownerName: string;
  /** As received (RFC 3339, UTC); shown in local time through `localTimeText`. */
  readonly createdAt: string;
  readonly qrUrl: string;
  readonly archiveUrl: string;
  readonly downloadArchiveUrl: string;
  /** Null when the slot holds no photo. */
  readonly photo1Url: string | null;
  readonly photo2Url: string | null;
}

/** One page of the record list. */
export interface ListPage {
  readonly records: readonly RecordView[];
  /** 1-based. */
  readonly page: number;
  readonly totalPages: number;
  readonly total: number;
}

/** What a reply says about the archive folder: "pending" with the text to show, "synced", or nothing. */
export type ArchiveState =
  | { readonly kind: "pending"; readonly warning: string }
  | { readonly kind: "synced" }
  | { readonly kind: "unchanged" };

/** The reply to a register or edit request. */
export interface SaveReply {
  readonly record: RecordView;
  /** True when a register request found the SN already registered. */
  readonly existing: boolean;
  readonly archive: ArchiveState;
}

export const PENDING_WARNING = "数据已保存，档案备份待同步。";
/**
 * Shown in place of a warning that names an API path: the operator retries with the button beside the warning,
 * and a request path means nothing to them.
 */
export const SYNC_FAILED_WARNING = "数据已保存，但档案或备份同步失败，请点“重试同步”。";
/** What an empty field reads on the page, as on the archive card. */
export const NO_VALUE = "—";

/** The warning as the operator reads it. */
export function operatorWarning(text: string): string {
  return text.includes("/api/") ? SYNC_FAILED_WARNING : text;
}

/**
 * A stored time (RFC 3339) in the browser's local time zone as "2026-12-14 18:54:16"; "—" when there is none, and
 * the text as received when it is not a time.
 */
export function localTimeText(stored: string): string {
  if (stored === "") return NO_VALUE;
  const ms = Date.parse(stored);
  return Number.isFinite(ms) ? localText(ms) : stored;
}

/** A field as shown on the page: "—" when it is empty. */
export function fieldText(text: string): string {
  return text === "" ? NO_VALUE : text;
}

export type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(object: JsonObject, key: string): string {
  const value = object[key];
  return typeof value === "string" ? value : "";
}

function photo(object: JsonObject, key: string): string | null {
  const value = object[key];
  return typeof value === "string" && value !== "" ? value : null;
}

function count(object: JsonObject, key: string, fallback: number): number {
  const value = object[key];
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** A record member by member; anything that is not an object reads as a record with every member empty. */
export function decodeRecord(value: unknown): RecordView {
  const object = isObject(value) ? value : {};
  return {
    id: text(object, "id"),
    serialNo: text(object, "serialNo"),
    uasCode: text(object, "uasCode"),
    modelName: text(object, "modelName"),
    ownerName: text(object, "ownerName"),
    createdAt: text(object, "createdAt"),
    qrUrl: text(object, "qrUrl"),
    archiveUrl: text(object, "archiveUrl"),
    downloadArchiveUrl: text(object, "downloadArchiveUrl"),
    photo1Url: photo(object, "photo1Url"),
    photo2Url: photo(object, "photo2Url"),
  };
}

/** The photo URL of slot `n`. */
export function photoUrl(record: RecordView, n: 1 | 2): string | null {
  return n === 1 ? record.photo1Url : record.photo2Url;
}

/** A list reply; entries of `records` that are not objects are dropped. `requested` stands in for a missing page. */
export function decodeListPage(value: unknown, requested: number): ListPage {
  const object = isObject(value) ? value : {};
  const records = Array.isArray(object.records) ? object.records.filter(isObject).map(decodeRecord) : [];
  return {
    records,
    page: count(object, "page", requested),
    totalPages: count(object, "totalPages", 0),
    total: count(object, "total", 0),
  };
}

export function decodeArchiveState(value: unknown): ArchiveState {
  if (!isObject(value)) return { kind: "unchanged" };
  if (value.archiveStatus === "pending") {
    return { kind: "pending", warning: typeof value.warning === "string" ? operatorWarning(value.warning) : PENDING_WARNING };
  }
  return value.archiveStatus === "synced" ? { kind: "synced" } : { kind: "unchanged" };
}

export function decodeSaveReply(value: unknown): SaveReply {
  const object = isObject(value) ? value : {};
  return {
    record: decodeRecord(object.record),
    existing: object.existing === true,
    archive: decodeArchiveState(value),
  };
}
