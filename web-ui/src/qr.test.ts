import qrcodegen from "nayuki-qr-code-generator";
import { describe, expect, test } from "vitest";

import { encodeQr, moduleRect, PNG_SIDE_PX, qrSvg, QUIET_ZONE } from "./qr";

const RECORD_URL = "http://127.0.0.1:8787/r/0123456789abcdef0123456789abcdef0123";

describe("encodeQr", () => {
  test.each([
    // text, version, level: M is raised while the data still fits the same version
    ["HELLO WORLD", 1, "Q"],
    ["01234567", 1, "H"],
    [RECORD_URL, 4, "M"],
    ["x".repeat(30), 3, "Q"],
    ["x".repeat(40), 3, "M"],
  ])("%s → version %i, level %s", (text, version, ecc) => {
    const qr = encodeQr(text);
    expect(qr).not.toBeNull();
    expect(qr?.version).toBe(version);
    expect(qr?.ecc).toBe(ecc);
    expect(qr?.size).toBe(version * 4 + 17);
  });

  test("matches the reference encoder module for module", () => {
    const qr = encodeQr(RECORD_URL)!;
    const reference = qrcodegen.QrCode.encodeSegments(
      qrcodegen.QrSegment.makeSegments(RECORD_URL),
      qrcodegen.QrCode.Ecc.MEDIUM,
    );
    for (let r = 0; r < qr.size; r++) {
      for (let c = 0; c < qr.size; c++) expect(qr.isDark(c, r)).toBe(reference.getModule(c, r));
    }
  });

  test("text longer than version 40 holds gives null", () => {
    expect(encodeQr("\u00e9".repeat(2000))).toBeNull();
  });
});

describe("qrSvg", () => {
  test("white background, one unit rect per dark module, four-module border", () => {
    const qr = encodeQr(RECORD_URL)!;
    const host = document.createElement("div");
    host.innerHTML = qrSvg(qr);
    const svg = host.firstElementChild!;
    expect(svg.namespaceURI).toBe("http://www.w3.org/2000/svg");
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${qr.size + 8} ${qr.size + 8}`);
    const background = svg.children[0]!;
    expect([background.tagName.toLowerCase(), background.getAttribute("fill")]).toEqual(["rect", "white"]);
    expect(background.getAttribute("width")).toBe("100%");
    const group = svg.children[1]!;
    expect(group.getAttribute("fill")).toBe("black");
    let dark = 0;
    for (let r = 0; r < qr.size; r++) for (let c = 0; c < qr.size; c++) if (qr.isDark(c, r)) dark++;
    expect(group.children.length).toBe(dark);
    // Top-left finder pattern corner is dark and sits at (4, 4).
    const first = group.children[0]!;
    expect([first.getAttribute("x"), first.getAttribute("y"), first.getAttribute("width")]).toEqual(["4", "4", "1"]);
  });
});

describe("moduleRect", () => {
  test("modules tile the 640 px canvas without gaps and keep the quiet zone white", () => {
    const qr = encodeQr(RECORD_URL)!;
    const scale = PNG_SIDE_PX / (qr.size + 2 * QUIET_ZONE);
    for (let i = 0; i < qr.size - 1; i++) {
      const a = moduleRect(qr, i, i);
      const b = moduleRect(qr, i + 1, i + 1);
      expect(a.x + a.width).toBeGreaterThanOrEqual(b.x);
      expect(a.y + a.height).toBeGreaterThanOrEqual(b.y);
    }
    const first = moduleRect(qr, 0, 0);
    const last = moduleRect(qr, qr.size - 1, qr.size - 1);
    expect(first.x).toBe(Math.floor(QUIET_ZONE * scale));
    expect(last.x + last.width).toBe(Math.ceil((qr.size + QUIET_ZONE) * scale));
    expect(last.x + last.width).toBeLessThanOrEqual(PNG_SIDE_PX - Math.floor(QUIET_ZONE * scale));
  });
});
