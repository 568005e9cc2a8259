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
/** A single letter right after a number is a unit ("2000 W."), not an initial. */
const NUMBER_BEFORE_LETTER = /\d[ \t]?$/;
const isSpace = (c: string) => /\s/.test(c);
/** Longer than any abbreviation, list number or unit looked for before a dot. */
const LOOK_BACK = 24;

/** Whether a "." at `dot` ends nothing: an abbreviation, an initial, or a list number. */
function dotContinues(text: string, start: number, dot: number): boolean {
  // Only the last few characters: a sentence may be a whole 20,000-character line.
  const from = Math.max(start, dot - LOOK_BACK);
  const before = text.slice(from, dot);
  const word = WORD_BEFORE_DOT.exec(before)?.[0];
  if (word === undefined) return false;
  if (from > start && word.length === before.length) return false;
  if (/^\d+$/.test(word)) return from === start && LIST_NUMBER.test(before);
  if (/^[A-Za-z]$/.test(word)) return !NUMBER_BEFORE_LETTER.test(before.slice(0, -1));
  return ABBREVIATIONS.has(word.toLowerCase());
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
