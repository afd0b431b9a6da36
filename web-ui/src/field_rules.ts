// The rules of the register form's two coded fields, and how a pasted value is cleaned before the browser checks
// it: a value copied from another program often brings white space or the "FPV" prefix the form already shows.

/** Shown as the fields' `title` and in the SN hint, so the rule is known before a value is refused. */
export const SERIAL_RULE = "6–40 位字母、数字或连字符";
export const FPV_RULE = "8 位数字";

/** A pasted SN without the white space around it (the server trims it too; inside, white space stays refused). */
export function cleanSerialNo(text: string): string {
  return text.trim();
}

/** A pasted FPV code as the digits the field takes: white space anywhere and a leading "FPV" (any case) removed. */
export function cleanFpvDigits(text: string): string {
  return text.replace(/\s+/gu, "").replace(/^fpv/iu, "");
}
