// QR code of a record's link: ISO/IEC 18004, level M raised to Q or H while the version stays the same
// (the library's ECC boost), smallest version, mask by the penalty rule.

import qrcodegen from "nayuki-qr-code-generator";

export type EccLevel = "L" | "M" | "Q" | "H";

export interface QrMatrix {
  readonly version: number;
  readonly ecc: EccLevel;
  /** Modules per side, without the quiet zone. */
  readonly size: number;
  isDark(column: number, row: number): boolean;
}

/** Light modules around the symbol on each side. */
export const QUIET_ZONE = 4;
export const PNG_SIDE_PX = 640;

/** The symbol for `text`, or null when it cannot be encoded (longer than version 40 holds). */
export function encodeQr(text: string): QrMatrix | null {
  try {
    const qr = qrcodegen.QrCode.encodeText(text, qrcodegen.QrCode.Ecc.MEDIUM);
    const ecc = (["L", "M", "Q", "H"] as const)[qr.errorCorrectionLevel.ordinal] ?? "M";
    return { version: qr.version, ecc, size: qr.size, isDark: (column, row) => qr.getModule(column, row) };
  } catch {
    return null;
  }
}

/** SVG markup: a white background and one 1×1 black rect per dark module, offset by the quiet zone. */
export function qrSvg(qr: QrMatrix): string {
  const side = qr.size + 2 * QUIET_ZONE;
  const parts = [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}">`,
    `<rect width="100%" height="100%" fill="white"/>`,
    `<g fill="black">`,
  ];
  for (let row = 0; row < qr.size; row++) {
    for (let column = 0; column < qr.size; column++) {
      if (qr.isDark(column, row)) {
        parts.push(`<rect x="${column + QUIET_ZONE}" y="${row + QUIET_ZONE}" width="1" height="1"/>`);
      }
    }
  }
  parts.push(`</g></svg>`);
  return parts.join("");
}

export interface PixelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Pixel rectangle of module (column, row) on a canvas of `sidePx`: from the floor of its top-left corner to the
 * ceiling of its bottom-right corner, so neighbouring modules overlap rather than leave hairline gaps.
 */
export function moduleRect(qr: QrMatrix, column: number, row: number, sidePx = PNG_SIDE_PX): PixelRect {
  const scale = sidePx / (qr.size + 2 * QUIET_ZONE);
  const x0 = Math.floor(scale * (column + QUIET_ZONE));
  const y0 = Math.floor(scale * (row + QUIET_ZONE));
  const x1 = Math.ceil(scale * (column + QUIET_ZONE + 1));
  const y1 = Math.ceil(scale * (row + QUIET_ZONE + 1));
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

/** Paints the symbol over the whole canvas: white background, black modules. */
export function drawQr(qr: QrMatrix, context: CanvasRenderingContext2D, sidePx = PNG_SIDE_PX): void {
  context.fillStyle = "white";
  context.fillRect(0, 0, sidePx, sidePx);
  context.fillStyle = "black";
  for (let row = 0; row < qr.size; row++) {
    for (let column = 0; column < qr.size; column++) {
      if (qr.isDark(column, row)) {
        const rect = moduleRect(qr, column, row, sidePx);
        context.fillRect(rect.x, rect.y, rect.width, rect.height);
      }
    }
  }
}
