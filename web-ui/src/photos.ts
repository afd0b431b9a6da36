// Photo checks and data URLs for the register and edit forms.

import { BROWSER_FAILED } from "./api";

export const MAX_PHOTO_BYTES = 5 * 1024 * 1024;
export const PHOTO_TYPES: readonly string[] = ["image/jpeg", "image/png", "image/webp"];
export const PHOTO_REFUSED = "照片仅支持 5 MB 以内的 JPG、PNG 或 WebP";

/** Standard base64 (RFC 4648) with "=" padding. */
export function base64(bytes: Uint8Array): string {
  // String.fromCharCode takes its arguments on the stack, so convert in slices.
  const slice = 0x8000;
  let binary = "";
  for (let i = 0; i < bytes.length; i += slice) {
    binary += String.fromCharCode(...bytes.subarray(i, i + slice));
  }
  return btoa(binary);
}

/**
 * Checks a chosen photo and reads it as "data:{type};base64,{bytes}". Rejects with an Error carrying the text
 * to show: PHOTO_REFUSED for another type or more than MAX_PHOTO_BYTES, or the read failure's text.
 */
export async function photoDataUrl(file: File): Promise<string> {
  if (!PHOTO_TYPES.includes(file.type) || file.size > MAX_PHOTO_BYTES) {
    throw new Error(PHOTO_REFUSED);
  }
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (failure) {
    throw new Error(typeof failure === "string" && failure !== "" ? failure : BROWSER_FAILED);
  }
  return `data:${file.type};base64,${base64(bytes)}`;
}
