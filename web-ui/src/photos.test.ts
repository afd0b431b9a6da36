import { describe, expect, test } from "vitest";

import { base64, MAX_PHOTO_BYTES, PHOTO_REFUSED, photoDataUrl } from "./photos";

describe("base64", () => {
  test.each([0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 + 1, 3 * 0x8000 + 2])("%i bytes", (length) => {
    const bytes = new Uint8Array(length).map((_, i) => (i * 7919 + 13) & 0xff);
    expect(base64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("photoDataUrl", () => {
  const file = (size: number, type: string) => new File([new Uint8Array(size).fill(0xab)], "p", { type });

  test("a photo of exactly 5 MiB is accepted", async () => {
    const url = await photoDataUrl(file(MAX_PHOTO_BYTES, "image/webp"));
    expect(url.startsWith("data:image/webp;base64,q6ur")).toBe(true);
    expect(url.length).toBe("data:image/webp;base64,".length + 4 * Math.ceil(MAX_PHOTO_BYTES / 3));
  });

  test.each([
    [MAX_PHOTO_BYTES + 1, "image/jpeg"],
    [10, "image/gif"],
    [10, ""],
    [10, "image/svg+xml"],
  ])("%i bytes of %j are refused", async (size, type) => {
    await expect(photoDataUrl(file(size, type))).rejects.toThrow(PHOTO_REFUSED);
  });

  test("the limit is 5,242,880 bytes: that many are read, one more is refused", async () => {
    await expect(photoDataUrl(file(5_242_880, "image/png"))).resolves.toMatch(/^data:image\/png;base64,/);
    await expect(photoDataUrl(file(5_242_881, "image/png"))).rejects.toThrow(PHOTO_REFUSED);
  });

  test("small PNG and JPEG become data URLs", async () => {
    await expect(photoDataUrl(file(3, "image/png"))).resolves.toBe("data:image/png;base64,q6ur");
    await expect(photoDataUrl(file(1, "image/jpeg"))).resolves.toBe("data:image/jpeg;base64,qw==");
  });
});
