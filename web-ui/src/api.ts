// Requests to the registry API and the texts of their failures.

export type JsonObject = Record<string, unknown>;

/** Shown when a browser operation fails without a text of its own (file read, clipboard). */
export const BROWSER_FAILED = "浏览器操作失败，请刷新核对保存结果";
/** Shown for an error reply that carries no "error" text. */
export const REQUEST_FAILED = "请求失败";

export const PAGE_SIZE = 20;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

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
export async function requestJson(method: string, path: string, body?: unknown): Promise<unknown> {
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
