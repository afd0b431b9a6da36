import { expect, test } from "vitest";

import { cleanFpvDigits, cleanSerialNo } from "./field_rules";

test.each([
  ["SN with white space around", cleanSerialNo, " \tRID-0001-ABCD \n", "RID-0001-ABCD"],
  ["SN with a space inside stays refused", cleanSerialNo, "RID 0001", "RID 0001"],
  ["FPV code with its prefix", cleanFpvDigits, "FPV12345678", "12345678"],
  ["FPV prefix in small letters, spaced digits", cleanFpvDigits, " fpv 1234 5678\n", "12345678"],
  ["digits alone", cleanFpvDigits, "12345678", "12345678"],
  ["FPV only at the start", cleanFpvDigits, "1234FPV5678", "1234FPV5678"],
])("%s", (_name, clean, pasted, cleaned) => {
  expect(clean(pasted)).toBe(cleaned);
});
