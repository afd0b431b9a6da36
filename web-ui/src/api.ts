// Requests to the registry API and the texts of their failures. Every reply is decoded here into the types of
// ./record; `fetch` comes from the caller, so the page's state transitions run in tests without a server.

import {
  decodeArchiveState,
  decodeListPage,
  decodeSaveReply,
  isObject,
  type ArchiveState,
  type ListPage,
  type SaveReply,
} from "./record";

/** Shown when a browser operation fails without a text of its own (file read, clipboard). */
export const BROWSER_FAILED = "浏览器操作失败，请刷新核对保存结果";
/** Shown for an error reply that carries no "error" text. */
export const REQUEST_FAILED = "请求失败";
/** Shown for any unsuccessful export reply, whatever its text. */
export const EXPORT_FAILED = "导出失败，请重试";

export const PAGE_SIZE = 20;
/** The most records one export may hold; the station refuses a larger one. */
export const EXPORT_LIMIT = 10_000;

/** The part of the browser's `fetch` the page uses. */
export type Fetch = (path: string, init?: RequestInit) => Promise<Response>;

/** The text of a caught failure: an Error's message or a string; `fallback` when it has none. */
export function errorText(failure: unknown, fallback = BROWSER_FAILED): string {
  if (failure instanceof Error && failure.message !== "") return failure.message;
  if (typeof failure === "string" && failure !== "") return failure;
  return fallback;
}

const UNRESERVED = /^[A-Za-z0-9\-_.!~*'()]$/;

/**
 * Percent-encodes text as UTF-8, leaving only A–Z, a–z, 0–9 and - _ . ! ~ * ' ( ) as they are.
 * Unlike encodeURIComponent it never throws: a lone surrogate becomes U+FFFD.
 */
export function encodeQueryValue(text: string): string {
  let out = "";
  for (const byte of new TextEncoder().encode(text)) {
    const ch = String.fromCharCode(byte);
    out += byte < 0x80 && UNRESERVED.test(ch) ? ch : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

export function listPath(query: string, page: number): string {
  return `/api/records?q=${encodeQueryValue(query)}&page=${page}&pageSize=${PAGE_SIZE}`;
}

/** The "error" text of an error reply's body; empty when the body is not such a reply. */
function errorReplyText(body: string): string {
  let reply: unknown;
  try {
    reply = JSON.parse(body);
  } catch {
    return "";
  }
  return isObject(reply) && typeof reply.error === "string" ? reply.error : "";
}

/**
 * Sends one request and returns the parsed JSON reply of a successful response. Rejects with an Error whose
 * message is the reply's "error" text, REQUEST_FAILED for an error reply without one, or the failure's own text
 * when the request could not be made or the reply is not JSON.
 */
export async function requestJson(fetch: Fetch, method: string, path: string, body?: unknown): Promise<unknown> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { "content-type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const text = await response.text();
  if (!response.ok) throw new Error(errorReplyText(text) || REQUEST_FAILED);
  return JSON.parse(text);
}

/** The body of a register request; photos are data URLs. */
export interface RegisterBody {
  serialNo: string;
  modelName: string;
  ownerName: string;
  uasCode: string;
  photo1?: string;
  photo2?: string;
}

/** The body of an edit request; a photo member of null deletes that photo, a missing one keeps it. */
export interface EditBody {
  modelName: string;
  ownerName: string;
  photo1?: string | null;
  photo2?: string | null;
}

export type ExportKind = "archive" | "excel";

/** What an export names: every record matching a search (the list's rule), or ticked ids. */
export type ExportSelection = { readonly query: string } | { readonly ids: readonly string[] };

/** A downloaded export: its bytes and, when the station named it, the file name. */
export interface ExportFile {
  readonly blob: Blob;
  readonly name: string | null;
}

/**
 * A header value as the station wrote it. Browsers hand header bytes over one character per byte, so UTF-8 text
 * arrives as Latin-1 characters; a value that is not valid UTF-8 that way is returned as it came.
 */
function headerText(value: string): string {
  const bytes = Uint8Array.from(value, (ch) => ch.charCodeAt(0));
  if ([...value].some((ch) => ch.charCodeAt(0) > 0xff)) return value;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return value;
  }
}

/**
 * The file name of a Content-Disposition value: `filename*=UTF-8''…` (RFC 6266/8187) when present, else
 * `filename="…"` or a bare token. Null when there is none; a name with a path separator is refused.
 */
export function attachmentName(header: string | null): string | null {
  if (header === null) return null;
  let name: string | null = null;
  const extended = /filename\*\s*=\s*utf-8'[^']*'([^;\s]+)/i.exec(header);
  if (extended !== null) {
    try {
      name = decodeURIComponent(extended[1]!);
    } catch {
      name = null;
    }
  }
  if (name === null) {
    const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]+))/i.exec(headerText(header));
    if (plain !== null) name = plain[1] !== undefined ? plain[1].replace(/\\(.)/g, "$1") : plain[2]!;
  }
  return name === null || name === "" || /[\\/]/.test(name) ? null : name;
}

/** The registry API as the page uses it. Every method rejects with an Error carrying the text to show. */
export class RegistryApi {
  constructor(private readonly fetch: Fetch) {}

  async list(query: string, page: number): Promise<ListPage> {
    return decodeListPage(await requestJson(this.fetch, "GET", listPath(query, page)), page);
  }

  async register(body: RegisterBody): Promise<SaveReply> {
    return decodeSaveReply(await requestJson(this.fetch, "POST", "/api/records", body));
  }

  async edit(id: string, body: EditBody): Promise<SaveReply> {
    return decodeSaveReply(await requestJson(this.fetch, "PATCH", `/api/records/${encodeURIComponent(id)}`, body));
  }

  async delete(id: string): Promise<ArchiveState> {
    return decodeArchiveState(await requestJson(this.fetch, "DELETE", `/api/records/${encodeURIComponent(id)}`));
  }

  async archiveStatus(): Promise<ArchiveState> {
    return decodeArchiveState(await requestJson(this.fetch, "GET", "/api/archive/status"));
  }

  async retryArchive(): Promise<ArchiveState> {
    return decodeArchiveState(await requestJson(this.fetch, "POST", "/api/archive/retry", {}));
  }

  /**
   * The export file of `selection`, typed as the reply says. An error reply rejects with "导出失败：" and its text
   * (a refusal such as the export limit says why), or with EXPORT_FAILED when it has none.
   */
  async export(kind: ExportKind, selection: ExportSelection): Promise<ExportFile> {
    const response = await this.fetch(`/api/export/${kind}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(selection),
    });
    if (!response.ok) {
      const text = errorReplyText(await response.text());
      throw new Error(text === "" ? EXPORT_FAILED : `导出失败：${text}`);
    }
    const blob = new Blob([await response.arrayBuffer()], {
      type: response.headers.get("content-type") ?? "application/octet-stream",
    });
    return { blob, name: attachmentName(response.headers.get("content-disposition")) };
  }
}
