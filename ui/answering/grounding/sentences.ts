// Cutting streamed answer text into sentences as soon as each one is complete.
import { ABBREVIATIONS, SENTENCE_CLOSERS, SENTENCE_TERMINATORS } from "./grounding-data";

export interface SentenceCut {
  /** Complete sentences, each with the spaces and tabs that follow it. */
  sentences: string[];
  /** Text not yet known to be a whole sentence. */
  rest: string;
  /** Where in `rest` scanning resumes when more text arrives. */
  scanFrom: number;
}

const WORD_BEFORE_DOT = /(?:[A-Za-z.]+|\d+)$/;
const LIST_NUMBER = /^\s*(?:[-*•]\s+)?\d+$/;
const isSpace = (c: string) => /\s/.test(c);

/** Whether a "." at `dot` ends nothing: an abbreviation, an initial, or a list number. */
function dotContinues(text: string, start: number, dot: number): boolean {
  const before = text.slice(start, dot);
  const word = WORD_BEFORE_DOT.exec(before)?.[0];
  if (word === undefined) return false;
  if (/^\d+$/.test(word)) return LIST_NUMBER.test(before);
  return ABBREVIATIONS.has(word.toLowerCase()) || /^[A-Za-z]$/.test(word);
}

/**
 * The complete sentences at the front of `text`. A line break ends a sentence;
 * so does ".", "!", "?" or "…" before white space (after any closing quotes,
 * brackets or emphasis). A sentence ends where the next non-space character
 * begins, so it waits while only spaces follow.
 */
export function cutSentences(text: string, scanFrom = 0): SentenceCut {
  const sentences: string[] = [];
  let start = 0;
  let i = scanFrom;
  while (i < text.length) {
    const c = text[i]!;
    if (c === "\n") {
      sentences.push(text.slice(start, i + 1));
      start = i = i + 1;
      continue;
    }
    if (!SENTENCE_TERMINATORS.has(c)) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < text.length && SENTENCE_CLOSERS.has(text[j]!)) j++;
    if (j >= text.length) return { sentences, rest: text.slice(start), scanFrom: i - start };
    if (!isSpace(text[j]!) || (c === "." && dotContinues(text, start, i))) {
      i = j;
      continue;
    }
    let k = j;
    while (k < text.length && (text[k] === " " || text[k] === "\t")) k++;
    if (k >= text.length) return { sentences, rest: text.slice(start), scanFrom: i - start };
    sentences.push(text.slice(start, k));
    start = i = k;
  }
  return { sentences, rest: text.slice(start), scanFrom: i - start };
}
