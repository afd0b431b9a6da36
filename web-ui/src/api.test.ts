import { describe, expect, test, vi } from "vitest";

import { BROWSER_FAILED, encodeQueryValue, errorText, listPath, requestJson } from "./api";

describe("encodeQueryValue", () => {
  test.each([
    ["abc-XYZ_09.!~*'()", "abc-XYZ_09.!~*'()"],
    ["a b", "a%20b"],
    ["a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"],
    ["穿越机", "%E7%A9%BF%E8%B6%8A%E6%9C%BA"],
    ["\ud83d\ude81", "%F0%9F%9A%81"],
    ["\ud800x", "%EF%BF%BDx"],
  ])("%j → %s", (text, encoded) => {
    expect(encodeQueryValue(text)).toBe(encoded);
  });

  test("list path carries search text, page and page size 20", () => {
    expect(listPath("FPV 1", 3)).toBe("/api/records?q=FPV%201&page=3&pageSize=20");
  });
});

describe("errorText", () => {
  test.each([
    [new Error("坏了"), "坏了"],
    ["文字", "文字"],
    [new Error(""), BROWSER_FAILED],
    [{ name: "x" }, BROWSER_FAILED],
    [undefined, BROWSER_FAILED],
  ])("%j → %s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("requestJson", () => {
  const reply = (status: number, body: string) => async () => new Response(body, { status });

  test("sends JSON with its content type and returns the parsed reply", async () => {
    const fetch = vi.fn(async () => new Response('{"ok":true}'));
    await expect(requestJson(fetch, "POST", "/api/x", { a: 1 })).resolves.toEqual({ ok: true });
    expect(fetch).toHaveBeenCalledWith("/api/x", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: '{"a":1}',
    });
  });

  test.each([
    [400, '{"error":"SN 格式不正确"}', "SN 格式不正确"],
    [500, '{"error":""}', "请求失败"],
    [404, "not json", "请求失败"],
    [403, '{"message":"x"}', "请求失败"],
  ])("error reply %i %s → %s", async (status, body, message) => {
    await expect(requestJson(reply(status, body), "GET", "/api/x")).rejects.toThrow(message);
  });

  test("a failed request carries its own text", async () => {
    const unreachable = async (): Promise<Response> => {
      throw new TypeError("Failed to fetch");
    };
    await expect(requestJson(unreachable, "GET", "/api/x")).rejects.toThrow("Failed to fetch");
  });
});
