// Turns what the user typed into an FTS5 query that cannot carry FTS syntax:
// only runs of letters, digits and marks survive, each quoted.

const WORD = /[\p{L}\p{N}\p{M}]+/gu;
const MAX_WORDS = 12;
const MAX_WORD_CHARS = 64;

/** The query, or null when the input holds no word. The last word matches as a prefix. */
export function buildFtsQuery(input: string): string | null {
  const words = (input.normalize("NFC").match(WORD) ?? [])
    .slice(0, MAX_WORDS)
    .map((w) => Array.from(w).slice(0, MAX_WORD_CHARS).join(""));
  if (words.length === 0) return null;
  return words.map((w, i) => (i === words.length - 1 ? `"${w}"*` : `"${w}"`)).join(" ");
}
