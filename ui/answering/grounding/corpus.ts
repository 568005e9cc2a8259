// What the files say, gathered once per answer: keys, words, the normalised text,
// clause-level segments, which word pairs appear negated, and the names in them.
import type { Passage as DocumentPassage } from "../../documents/retrieve";
import {
  FUNCTION_WORDS,
  LINE_ENDS_CLAUSE,
  NEW_ITEM_LINE,
  SEGMENT_SPLIT,
  TERM_LINE,
  WRAPPED_LINE_MIN_WORDS,
  WRAPPED_LINE_START,
} from "./grounding-data";
import { baseForm, isMonthOrWeekday, isNotName, keysOf, normalise, polarityPairs, stem, wordsOf, type Key } from "./text";

/** The parts of a retrieved passage the check reads; the chunk id only tells chunks apart. */
export type Passage = Pick<DocumentPassage, "documentId" | "file" | "label" | "text"> & { chunkId?: string };

export interface Segment {
  text: string;
  stems: Set<string>;
  /** Base forms of its words (see `baseForm`). */
  bases: Set<string>;
}

export interface Polarity {
  pos: number;
  neg: number;
}

export interface Corpus {
  keys: Set<string>;
  words: Set<string>;
  /** Normalised passages, each after a space, ending with a space: " a b c d ". */
  norm: string;
  segments: Segment[];
  polarity: Map<string, Polarity>;
  questionWords: Set<string>;
  names: Set<string>;
  stems: Set<string>;
  /** Base forms of all passage words. */
  bases: Set<string>;
  /**
   * Number keys that only label a place (section 3, the passage label "p. 2"), stand for a
   * month, or come from the question: they vouch for an answer's references and dates only.
   */
  labels: Set<string>;
  /** Number keys the files give as percentages. */
  percents: Set<string>;
}

const wordCount = (line: string) => line.split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w)).length;

/** A passage text with the line breaks inside its sentences (wrapped lines) turned into spaces. */
export function joinWrappedLines(text: string): string {
  const lines = text.split("\n");
  let out = lines[0]!;
  for (let i = 1; i < lines.length; i++) {
    const prev = lines[i - 1]!.trimEnd();
    const line = lines[i]!;
    const wraps =
      prev.trim() !== "" &&
      line.trim() !== "" &&
      !LINE_ENDS_CLAUSE.test(prev) &&
      !NEW_ITEM_LINE.test(line) &&
      (WRAPPED_LINE_START.test(line) || wordCount(prev) >= WRAPPED_LINE_MIN_WORDS);
    out += wraps ? ` ${line.trimStart()}` : `\n${line}`;
  }
  return out;
}

/** A passage text cut at line breaks that end something and after sentence and clause ends. */
export function segmentsOf(text: string): string[] {
  return joinWrappedLines(text)
    .split(SEGMENT_SPLIT)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

const LETTER_WORD = /\p{L}+(?:['’]\p{L}+)*/gu;
const CAPITAL = /^\p{Lu}/u;

export function buildCorpus(passages: readonly Passage[], question: string): Corpus {
  const keys = new Set<string>();
  const labels = new Set<string>();
  const percents = new Set<string>();
  const words = new Set<string>();
  const stems = new Set<string>();
  const bases = new Set<string>();
  const normParts: string[] = [];
  const segments: Segment[] = [];
  const polarity = new Map<string, Polarity>();
  const terms = new Set<string>();
  const capitalised = new Map<string, number>();
  const lowered = new Set<string>();
  const capitalisedInside = new Set<string>();

  const addKey = (k: Key, label: boolean) => {
    if (k.kind === "number" && (label || k.role === "label" || k.role === "month")) {
      labels.add(k.key);
      return;
    }
    keys.add(k.key);
    if (k.role === "percent") percents.add(k.key);
  };

  for (const p of passages) {
    const head = `${p.file} ${p.label}`;
    const full = `${head}\n${p.text}`;
    // The file name and label name the place: their numbers are labels.
    for (const k of keysOf(head, "corpus")) addKey(k, true);
    for (const k of keysOf(p.text, "corpus")) addKey(k, false);
    for (const w of wordsOf(full)) {
      words.add(w);
      stems.add(stem(w));
      bases.add(baseForm(w));
    }
    normParts.push(normalise(full));
    for (const line of p.text.split("\n")) {
      const term = TERM_LINE.exec(line);
      if (term) terms.add(term[1]!.toLowerCase());
    }
    for (const text of segmentsOf(p.text)) {
      const segmentWords = wordsOf(text);
      segments.push({ text, stems: new Set(segmentWords.map(stem)), bases: new Set(segmentWords.map(baseForm)) });
      for (const pair of polarityPairs(text)) {
        let seen = polarity.get(pair.key);
        if (!seen) polarity.set(pair.key, (seen = { pos: 0, neg: 0 }));
        if (pair.negated) seen.neg++;
        else seen.pos++;
      }
      let first = true;
      for (const m of text.matchAll(LETTER_WORD)) {
        let w = m[0].toLowerCase();
        if (w.includes("'") || w.includes("’")) w = w.replace(/['’]s$/, "").replace(/’/g, "'");
        if (CAPITAL.test(m[0])) {
          capitalised.set(w, (capitalised.get(w) ?? 0) + 1);
          if (!first) capitalisedInside.add(w);
        } else lowered.add(w);
        first = false;
      }
    }
  }

  const names = new Set<string>();
  for (const [w, count] of capitalised) {
    if (lowered.has(w) || isNotName(w) || FUNCTION_WORDS.has(w) || isMonthOrWeekday(w)) continue;
    if (terms.has(w) || capitalisedInside.has(w) || count >= 2) names.add(w);
  }

  // The question's numbers are the asker's, not the files': they vouch like labels.
  for (const k of keysOf(question, "corpus")) addKey(k, true);
  const questionWords = new Set<string>();
  for (const w of wordsOf(question)) {
    words.add(w);
    questionWords.add(stem(w));
  }

  const norm = normParts.length === 0 ? " " : ` ${normParts.join(" ")} `;
  return { keys, words, norm, segments, polarity, questionWords, names, stems, bases, labels, percents };
}
