// The title a new chat gets from its first message.

const DEFAULT_MAX = 48;

/** First non-blank line, whitespace collapsed, cut at a late space with an ellipsis. */
export function deriveTitle(text: string, fallback: string, maxChars: number = DEFAULT_MAX): string {
  const line = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l.length > 0);
  if (line === undefined) return fallback;
  // Code points, so a cut never splits a surrogate pair.
  const chars = Array.from(line.replace(/\s+/g, " "));
  if (chars.length <= maxChars) return chars.join("");
  let head = chars.slice(0, maxChars - 1);
  const space = head.lastIndexOf(" ");
  if (space >= Math.floor(maxChars / 2)) head = head.slice(0, space);
  return head.join("").trimEnd() + "…";
}
