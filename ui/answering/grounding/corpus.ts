// What the files say, gathered once per answer: keys, words, the normalised text,
// clause-level segments, which word pairs appear negated, and the names in them.
import type { Passage as DocumentPassage } from "../../documents/retrieve";
import { FUNCTION_WORDS, NAME_STOP_WORDS, SEGMENT_SPLIT, TERM_LINE } from "./grounding-data";
import { isMonthOrWeekday, keysOf, normalise, polarityPairs, stem, wordsOf } from "./text";

/** The parts of a retrieved passage the check reads; the chunk id only tells chunks apart. */
export type Passage = Pick<DocumentPassage, "documentId" | "file" | "label" | "text"> & { chunkId?: string };

export interface Segment {
  text: string;
  stems: Set<string>;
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
}

/** A passage text cut at line breaks and after sentence and clause ends. */
export function segmentsOf(text: string): string[] {
  return text
    .split(SEGMENT_SPLIT)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

const LETTER_WORD = /\p{L}+(?:['’]\p{L}+)*/gu;
const CAPITAL = /^\p{Lu}/u;

export function buildCorpus(passages: readonly Passage[], question: string): Corpus {
  const keys = new Set<string>();
  const words = new Set<string>();
  const stems = new Set<string>();
  const normParts: string[] = [];
  const segments: Segment[] = [];
  const polarity = new Map<string, Polarity>();
  const terms = new Set<string>();
  const capitalised = new Map<string, number>();
  const lowered = new Set<string>();
  const capitalisedInside = new Set<string>();

  for (const p of passages) {
    const full = `${p.file} ${p.label}\n${p.text}`;
    for (const k of keysOf(full, "corpus")) keys.add(k.key);
    for (const w of wordsOf(full)) {
      words.add(w);
      stems.add(stem(w));
    }
    normParts.push(normalise(full));
    for (const line of p.text.split("\n")) {
      const term = TERM_LINE.exec(line);
      if (term) terms.add(term[1]!.toLowerCase());
    }
    for (const text of segmentsOf(p.text)) {
      segments.push({ text, stems: new Set(wordsOf(text).map(stem)) });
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
    if (lowered.has(w) || NAME_STOP_WORDS.has(w) || FUNCTION_WORDS.has(w) || isMonthOrWeekday(w)) continue;
    if (terms.has(w) || capitalisedInside.has(w) || count >= 2) names.add(w);
  }

  for (const k of keysOf(question, "corpus")) keys.add(k.key);
  const questionWords = new Set<string>();
  for (const w of wordsOf(question)) {
    words.add(w);
    questionWords.add(stem(w));
  }

  const norm = normParts.length === 0 ? " " : ` ${normParts.join(" ")} `;
  return { keys, words, norm, segments, polarity, questionWords, names, stems };
}
