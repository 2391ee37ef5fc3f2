// The nine-digit session code and its password as the connect-by-code form reads them.

/** The code without any white space (people type it in groups of three). */
export function normalizeSessionCode(text: string): string {
  return text.replace(/\s+/g, '');
}

/** Nine decimal digits once white space is removed; hyphens and other separators are not accepted. */
export function isValidSessionCode(text: string): boolean {
  return /^[0-9]{9}$/.test(normalizeSessionCode(text));
}

/** A password counts when something other than white space is left after trimming. */
export function isValidSessionPassword(text: string): boolean {
  return text.trim() !== '';
}
