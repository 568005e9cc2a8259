// The check between the model's token stream and the screen: sentences that
// claim what the files do not say are held back before anyone sees them.
import type { DroppedSentence } from "../chat-types";
import type { Corpus, Segment } from "./corpus";
import {
  FOLLOW_ON,
  FUNCTION_WORDS,
  LEFT_OUT_NOTE,
  NEGATIONS,
  NOT_FOUND_CLAUSE_BREAK,
  NOT_FOUND_ABOUT_FILES,
  NOT_FOUND_GENERIC,
  NOT_FOUND_STATEMENT,
  NOT_FOUND_TEXT,
  NO_LONGER,
  PART_REFERENCE,
  QUOTE_CLOSERS,
  QUOTE_ELLIPSIS,
  QUOTE_OPENERS,
  SAYS_NOTHING,
  SCRUB_PATTERNS,
} from "./grounding-data";
import { cutSentences } from "./sentences";
import { baseForm, isContentWord, isNegationAt, keysOf, nameCandidates, normalise, polarityPairs, stem, wordsOf, type Key } from "./text";

export type DropReason =
  | "quote"
  | "number"
  | "code"
  | "currency"
  | "time"
  | "month"
  | "weekday"
  | "name"
  | "contradiction"
  | "absence"
  | "binding"
  | "follows";

export interface Dropped extends DroppedSentence {
  reason: DropReason;
}

export interface Verdict {
  reason: DropReason;
  detail: string;
}

export interface CheckResult {
  text: string;
  dropped: Dropped[];
  checked: number;
}

/** The quoted parts of a sentence that must stand in the files word for word. */
export function quotedParts(sentence: string): string[] {
  const parts: string[] = [];
  let i = 0;
  while (i < sentence.length) {
    if (!QUOTE_OPENERS.has(sentence[i]!)) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < sentence.length && !QUOTE_CLOSERS.has(sentence[j]!)) j++;
    if (j >= sentence.length) break;
    const inner = sentence.slice(i + 1, j);
    if (inner.length >= 8) {
      for (const part of inner.split(QUOTE_ELLIPSIS)) if (wordsOf(part).length >= 3) parts.push(part.trim());
    }
    i = j + 1;
  }
  return parts;
}

export const inNorm = (norm: string, part: string) => norm.includes(` ${normalise(part)} `);

/** Talk about "the provided text" taken out of a sentence; the sentence itself when there is none. */
export function scrubPhrases(sentence: string, norm: string): string {
  let out = sentence;
  for (const p of SCRUB_PATTERNS) out = out.replace(p, "");
  out = out.replace(PART_REFERENCE, (m: string, n: string) => (norm.includes(` part ${n} `) ? m : ""));
  if (out === sentence) return sentence;
  const lead = /^\s*/.exec(out)![0].length;
  return out.slice(0, lead) + out.charAt(lead).toUpperCase() + out.slice(lead + 1);
}

export const isNotFoundStatement = (sentence: string) => NOT_FOUND_STATEMENT.test(sentence) || SAYS_NOTHING.test(sentence);

/** Whether the files hold a word, by its stem or its base form. */
const knownWord = (corpus: Corpus, word: string) => corpus.stems.has(stem(word)) || corpus.bases.has(baseForm(word));

/** Whether one segment of the files holds every one of these words (by base form). */
function saidTogether(corpus: Corpus, words: readonly string[]): boolean {
  const bases = [...new Set(words.map(baseForm))];
  if (bases.length === 0 || !bases.every((b) => corpus.bases.has(b))) return false;
  return corpus.segments.some((seg) => bases.every((b) => seg.bases.has(b)));
}

/**
 * What a not-found statement says is missing: the content words of its clause, less the
 * words that name the files or the asking ("The lease does not mention smoking" → smoking).
 */
export function notFoundTopic(sentence: string): string[] {
  const m = NOT_FOUND_STATEMENT.exec(sentence) ?? SAYS_NOTHING.exec(sentence);
  if (!m) return [];
  const before = sentence.slice(0, m.index).split(NOT_FOUND_CLAUSE_BREAK).pop() ?? "";
  const after = sentence.slice(m.index + m[0].length).split(NOT_FOUND_CLAUSE_BREAK)[0] ?? "";
  return wordsOf(`${before} ${after}`).filter((w) => isContentWord(w) && !NOT_FOUND_GENERIC.has(w));
}

/**
 * A not-found statement holds when no segment of the files states what it says is missing;
 * "Smoking is not mentioned" against "The Tenant shall not smoke" does not.
 */
export function checkNotFound(sentence: string, corpus: Corpus): Verdict | null {
  // "It does not cover damage by misuse" speaks of the warranty, not of the files.
  if (!NOT_FOUND_ABOUT_FILES.test(sentence)) return null;
  const topic = notFoundTopic(sentence);
  return saidTogether(corpus, topic) ? { reason: "absence", detail: `mentioned: ${topic.join(" ")}` } : null;
}

/** A sentence after a dropped one stands on its own when one segment of the files holds all its content words. */
export function standsOnItsOwn(sentence: string, corpus: Corpus): boolean {
  const lead = FOLLOW_ON.exec(sentence)?.[0].length ?? 0;
  return saidTogether(corpus, wordsOf(sentence.slice(lead)).filter(isContentWord));
}

/** Whether the files vouch for a key: a number only by a number used the same way. */
function vouched(corpus: Corpus, k: Key): boolean {
  if (k.kind !== "number") return corpus.keys.has(k.key);
  switch (k.role) {
    case "percent":
      return corpus.percents.has(k.key);
    case "label":
    case "date":
    case "month":
      return corpus.keys.has(k.key) || corpus.labels.has(k.key);
    default:
      return corpus.keys.has(k.key);
  }
}

const segmentsByName = new WeakMap<Corpus, Map<string, Segment[]>>();

function segmentsNaming(corpus: Corpus, name: string): Segment[] {
  let byName = segmentsByName.get(corpus);
  if (!byName) segmentsByName.set(corpus, (byName = new Map()));
  let found = byName.get(name);
  if (!found) {
    const s = stem(name);
    found = corpus.segments.filter((seg) => seg.stems.has(name) || seg.stems.has(s));
    byName.set(name, found);
  }
  return found;
}

/** The first rule a sentence breaks, or null when the files bear it out. */
export function checkSentence(sentence: string, corpus: Corpus): Verdict | null {
  for (const part of quotedParts(sentence)) {
    if (!inNorm(corpus.norm, part)) return { reason: "quote", detail: part.slice(0, 60) };
  }
  for (const k of keysOf(sentence, "answer")) {
    if (!vouched(corpus, k)) return { reason: k.kind === "number" ? "number" : k.kind, detail: k.text };
  }
  for (const name of nameCandidates(sentence, corpus.questionWords)) {
    const lower = name.toLowerCase();
    // "Parties" is the files' "party": names are compared by base form too.
    if (!corpus.words.has(lower) && !corpus.bases.has(baseForm(lower))) return { reason: "name", detail: name };
  }
  for (const pair of polarityPairs(sentence)) {
    const seen = corpus.polarity.get(pair.key);
    if (seen) {
      if (!pair.negated && seen.pos === 0 && seen.neg > 0) return { reason: "contradiction", detail: pair.text };
      if (pair.negated && seen.neg === 0 && seen.pos > 0) return { reason: "contradiction", detail: `no ${pair.text}` };
    } else if (pair.afterNegation && !corpus.bases.has(pair.key.split(" ")[0]!)) {
      return { reason: "absence", detail: `no ${pair.text}` };
    }
  }
  const words = wordsOf(sentence);
  for (let i = 0; i < words.length; i++) {
    const w = words[i]!;
    // "no longer" is one negation: its word is looked for after "longer".
    if (!isNegationAt(words, i) || w === "t" || (w === NO_LONGER[0] && words[i + 1] === NO_LONGER[1])) continue;
    const next = words.slice(i + 1, i + 4).find((x, k) => isContentWord(x) && !isNegationAt(words, i + 1 + k));
    if (next !== undefined && !knownWord(corpus, next)) return { reason: "absence", detail: `no ${next}` };
  }
  const distinct = new Set(words.map((w) => w.replace(/'s$/, "")));
  const named = [...distinct].filter((w) => corpus.names.has(w));
  if (named.length === 1) {
    const name = named[0]!;
    const segments = segmentsNaming(corpus, name);
    const nameStem = stem(name);
    const stems = [
      ...new Set(
        [...distinct]
          .filter((w) => !FUNCTION_WORDS.has(w) && !NEGATIONS.has(w))
          .map(stem)
          .filter((s) => s.length >= 4 && s !== name && s !== nameStem && !corpus.questionWords.has(s)),
      ),
    ];
    if (segments.length > 0 && stems.length >= 3) {
      let best: Segment = segments[0]!;
      let bestFound = -1;
      for (const seg of segments) {
        const found = stems.filter((s) => seg.stems.has(s)).length;
        if (found > bestFound) {
          bestFound = found;
          best = seg;
        }
      }
      if (bestFound * 2 < stems.length) {
        const missing = stems.filter((s) => !best.stems.has(s)).slice(0, 4);
        return { reason: "binding", detail: `${name}: ${missing.join(", ")}` };
      }
    }
  }
  return null;
}

/**
 * Fed the answer as it streams; hands back only text whose sentences the files
 * bear out, and ends with a note when something was left out.
 */
export class GroundingChecker {
  private buffer = "";
  private scanFrom = 0;
  private shown = "";
  private pending = "";
  private checked = 0;
  private readonly dropped: Dropped[] = [];
  private lastDropped = false;
  private ended = false;

  constructor(private readonly corpus: Corpus) {}

  push(text: string): string {
    if (this.ended || text === "") return "";
    this.buffer += text;
    const cut = cutSentences(this.buffer, this.scanFrom);
    this.buffer = cut.rest;
    this.scanFrom = cut.scanFrom;
    let out = "";
    for (const s of cut.sentences) out += this.take(s);
    return out;
  }

  finish(): string {
    if (this.ended) return "";
    this.ended = true;
    let out = this.buffer !== "" ? this.take(this.buffer) : "";
    this.buffer = "";
    if (this.dropped.length > 0) {
      const note = this.shown === "" ? NOT_FOUND_TEXT : `\n\n${LEFT_OUT_NOTE}`;
      this.shown += note;
      out += note;
    }
    return out;
  }

  result(): CheckResult {
    return { text: this.shown.trimEnd(), dropped: [...this.dropped], checked: this.checked };
  }

  private take(sentence: string): string {
    const body = sentence.trimEnd();
    const trailing = sentence.slice(body.length);
    if (body.trim() === "") {
      if (this.shown !== "") this.pending += sentence;
      return "";
    }
    this.checked++;
    const scrubbed = scrubPhrases(body, this.corpus.norm);
    if (scrubbed.trim() === "") return "";
    let verdict: Verdict | null;
    if (isNotFoundStatement(scrubbed)) verdict = checkNotFound(scrubbed, this.corpus);
    else if (this.lastDropped && FOLLOW_ON.test(scrubbed) && !standsOnItsOwn(scrubbed, this.corpus)) {
      verdict = { reason: "follows", detail: scrubbed.trim().slice(0, 30) };
    } else verdict = checkSentence(scrubbed, this.corpus);
    this.lastDropped = verdict !== null;
    if (verdict !== null) {
      this.dropped.push({ sentence: body.trim(), ...verdict });
      return "";
    }
    const out = this.shown === "" ? scrubbed.trimStart() : this.pending + scrubbed;
    this.shown += out;
    this.pending = trailing;
    return out;
  }
}
