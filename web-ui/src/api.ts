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
  if (!response.ok) {
    let reply: unknown;
    try {
      reply = JSON.parse(text);
    } catch {
      reply = undefined;
    }
    const message = isObject(reply) && typeof reply.error === "string" && reply.error !== "" ? reply.error : "";
    throw new Error(message || REQUEST_FAILED);
  }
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

  /** The export file of the records `ids`, typed as the reply says. */
  async export(kind: ExportKind, ids: readonly string[]): Promise<Blob> {
    const response = await this.fetch(`/api/export/${kind}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ ids }),
    });
    if (!response.ok) throw new Error(EXPORT_FAILED);
    return new Blob([await response.arrayBuffer()], {
      type: response.headers.get("content-type") ?? "application/octet-stream",
    });
  }
}
