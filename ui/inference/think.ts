// Some chat templates put an empty think block in front of an answer when
// thinking is off; it is cut away. A block with words in it is kept, tags and all.

export type ThinkSplit = { decided: false } | { decided: true; text: string };

const OPEN = "<think>";
const CLOSE = "</think>";
const UNDECIDED: ThinkSplit = { decided: false };

const isProperPrefix = (text: string, of: string): boolean => text.length < of.length && of.startsWith(text);

export function splitThink(text: string): ThinkSplit {
  const s = text.replace(/^\s+/, "");
  if (s.length === 0) return text.length === 0 ? { decided: true, text: "" } : UNDECIDED;
  if (!s.startsWith(OPEN)) return isProperPrefix(s, OPEN) ? UNDECIDED : { decided: true, text };
  const inside = s.slice(OPEN.length).replace(/^\s+/, "");
  if (inside.length === 0) return UNDECIDED;
  if (inside.startsWith(CLOSE)) return { decided: true, text: inside.slice(CLOSE.length).replace(/^\s+/, "") };
  if (isProperPrefix(inside, CLOSE)) return UNDECIDED;
  return { decided: true, text };
}

/**
 * The answer text once the content has ended. Still undecided means either
 * blank or an opening tag cut short (kept), or an empty block never closed (dropped).
 */
export function finalThinkText(text: string): string {
  const split = splitThink(text);
  if (split.decided) return split.text;
  return text.replace(/^\s+/, "").startsWith(OPEN) ? "" : text;
}
