// The message field grows with its text, wrapped at about 78 characters a row.
export const WRAP_CHARS = 78;
export const MAX_ROWS = 8;

export function composerRows(text: string): number {
  const rows = text.split("\n").reduce((sum, line) => sum + Math.max(1, Math.ceil(line.length / WRAP_CHARS)), 0);
  return Math.min(MAX_ROWS, Math.max(1, rows));
}

export interface EnterKey {
  key: string;
  shiftKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

/** Whether this key press sends: Enter without Shift, and not while an input method composes. */
export function sendsOnEnter(e: EnterKey): boolean {
  if (e.key !== "Enter" || e.shiftKey) return false;
  return !(e.isComposing === true || e.keyCode === 229);
}
