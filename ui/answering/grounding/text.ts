// Text functions the grounding check reads answers and passages with: normal form,
// words and stems, the keys of numbers, dates, times, amounts and codes, name
// candidates and the content-word pairs whose negation is compared.
import {
  APOSTROPHES,
  CLAUSE_BREAK,
  CLOCK_TIME,
  CODE,
  CURRENCY,
  DATE_PART_AFTER,
  DATE_PART_BEFORE,
  DOTTED_TIME,
  FUNCTION_WORDS,
  HOUR_TIME,
  HUNDRED,
  IRREGULAR_FORMS,
  KEY_WORD,
  LEADING_QUOTES,
  LEADING_YES_NO,
  LIST_NUMBER_LINE,
  MARKDOWN_EMPHASIS,
  MARKDOWN_LINE_START,
  MONTHS,
  NAME_CANDIDATE,
  NAME_STOP_WORDS,
  NEGATIONS,
  NOT_LETTER_OR_DIGIT,
  NOT_NAMES,
  NO_LONGER,
  NUMBER,
  NUMBER_WITH_ENDING,
  NUMBER_WORDS,
  ONE_WORD,
  ORDINAL_WORDS,
  PERCENT_AFTER,
  PREFIX_NEGATION,
  REFERENCE_BEFORE,
  REMOTE_WORK_FOLDS,
  SHORT_MONTHS,
  THOUSAND,
  UNIT_WORDS,
  WEEKDAYS,
} from "./grounding-data";

export type KeyKind = "code" | "currency" | "time" | "number" | "month" | "weekday";

/**
 * What a number is used for: a quantity (no role), a percentage, the label of a place
 * (section 3, p. 2), a part of a numeric date, or the number a month name stands for.
 */
export type NumberRole = "percent" | "label" | "date" | "month";

export interface Key {
  key: string;
  kind: KeyKind;
  /** The text the key was read from. */
  text: string;
  role?: NumberRole;
}

/** Passages give every key they may hold; answers only those written unambiguously. */
export type KeyMode = "corpus" | "answer";

const MONTH_SET = new Set<string>(MONTHS);
const WEEKDAY_SET = new Set<string>(WEEKDAYS);
const DIGITS = /^\d+$/;

export const isDigits = (w: string) => DIGITS.test(w);

export function stripMarkdown(text: string): string {
  return text.replace(MARKDOWN_EMPHASIS, "").replace(MARKDOWN_LINE_START, "");
}

export function normalise(text: string): string {
  return text.toLowerCase().replace(APOSTROPHES, "'").replace(NOT_LETTER_OR_DIGIT, " ").trim();
}

/** The ways of saying "work remotely" read as one phrase; applied to normalised text. */
export function foldPhrases(norm: string): string {
  let out = norm;
  for (const p of REMOTE_WORK_FOLDS) out = out.replace(p, "work remotely");
  return out;
}

export function wordsOf(text: string): string[] {
  const folded = foldPhrases(normalise(text));
  return folded === "" ? [] : folded.split(" ");
}

export function stem(word: string): string {
  return word.length > 4 && word.endsWith("s") && !word.endsWith("ss") ? word.slice(0, -1) : word;
}

/**
 * A word reduced past its inflections, so that "withheld", "withholds" and "withhold", or
 * "used" and "use", meet: irregular forms first, then plural and verb endings, a doubled
 * last consonant and a final "e". Only ever compared with other base forms.
 */
export function baseForm(word: string): string {
  let w = IRREGULAR_FORMS.get(word) ?? word;
  if (w.length > 4 && w.endsWith("ies")) w = `${w.slice(0, -3)}y`;
  else if (w.length > 4 && (w.endsWith("sses") || /(?:[sxz]|ch|sh)es$/.test(w))) w = w.slice(0, -2);
  else if (w.length > 3 && w.endsWith("s") && !/(?:ss|us|is)$/.test(w)) w = w.slice(0, -1);
  let cut = false;
  if (w.length >= 5 && w.endsWith("ing")) {
    w = w.slice(0, -3);
    cut = true;
  } else if (w.length >= 5 && w.endsWith("eed")) w = w.slice(0, -1);
  else if (w.length >= 5 && w.endsWith("ed")) {
    w = w.slice(0, -2);
    cut = true;
  } else if (w.length === 4 && /[^aeiou]ed$/.test(w)) w = w.slice(0, -1);
  if (cut && /([bdgmnprt])\1$/.test(w)) w = w.slice(0, -1);
  if (w.length > 2 && w.endsWith("e")) w = w.slice(0, -1);
  return w;
}

/** The number key of a digit string: "1,200" and "1.200" are both n:1200, "3,5" is n:3.5. */
export function numberKey(digits: string): string | null {
  let s = digits.replace(/,(?=\d{3}(?!\d))/g, "");
  if (/^\d{1,3}(?:\.\d{3})+$/.test(s)) s = s.replace(/\./g, "");
  s = s.replace(",", ".");
  const n = Number(s);
  return s !== "" && Number.isFinite(n) ? `n:${String(n)}` : null;
}

const blank = (text: string, start: number, length: number) => text.slice(0, start) + " ".repeat(length) + text.slice(start + length);

function timeKey(hour: number, minute: number, ampm: string | undefined): string | null {
  let h = hour;
  if (ampm !== undefined) h = ampm.toLowerCase() === "p" ? (hour % 12) + 12 : hour % 12;
  if (h > 24 || minute > 59) return null;
  return `t:${String(h).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}

function currencyKey(match: string): string {
  const m = match.toLowerCase();
  if (m === "€" || m.startsWith("eur")) return "c:eur";
  if (m === "$" || m.startsWith("dollar") || m === "usd") return "c:usd";
  if (m === "£" || m.startsWith("pound") || m === "gbp") return "c:gbp";
  return "c:idr";
}

const isNumberPart = (w: string) => NUMBER_WORDS.has(w) || w === ONE_WORD || w === HUNDRED || w === THOUSAND;
const isNumberWord = (w: string) => isNumberPart(w) || (w.includes("-") && w.split("-").every(isNumberPart));

function spelledValue(run: readonly string[]): number {
  let total = 0;
  let group = 0;
  for (const w of run.flatMap((t) => t.split("-"))) {
    if (w === "and") continue;
    if (w === HUNDRED) group = (group === 0 ? 1 : group) * 100;
    else if (w === THOUSAND) {
      total += (group === 0 ? 1 : group) * 1000;
      group = 0;
    } else group += w === ONE_WORD ? 1 : (NUMBER_WORDS.get(w) ?? 0);
  }
  return total + group;
}

/** What the text around a number says it is used for. */
function numberRole(text: string, start: number, end: number): NumberRole | undefined {
  const before = text.slice(Math.max(0, start - 24), start);
  if (REFERENCE_BEFORE.test(before)) return "label";
  const after = text.slice(end, end + 10);
  if (PERCENT_AFTER.test(after)) return "percent";
  if (DATE_PART_BEFORE.test(before) || DATE_PART_AFTER.test(after)) return "date";
  return undefined;
}

const withRole = (key: Key, role: NumberRole | undefined): Key => (role === undefined ? key : { ...key, role });

/** The keys of a text, in the order numbers, dates and the rest are read. */
export function keysOf(input: string, mode: KeyMode): Key[] {
  const keys: Key[] = [];
  const corpus = mode === "corpus";
  if (corpus) {
    // Heading and list numbers go with the markdown marks; they still label their place.
    for (const m of input.matchAll(LIST_NUMBER_LINE)) keys.push({ key: `n:${Number(m[1])}`, kind: "number", text: m[1]!, role: "label" });
  }
  let text = stripMarkdown(input).replace(/[’‘]/g, "'");

  for (const m of [...text.matchAll(CODE)]) {
    if (NUMBER_WITH_ENDING.test(m[0])) continue;
    keys.push({ key: `a:${m[0].toLowerCase()}`, kind: "code", text: m[0] });
    text = blank(text, m.index, m[0].length);
  }
  for (const m of text.matchAll(CURRENCY)) keys.push({ key: currencyKey(m[0]), kind: "currency", text: m[0] });
  for (const m of [...text.matchAll(CLOCK_TIME)]) {
    const key = timeKey(Number(m[1]), Number(m[2]), m[3]);
    if (key !== null) keys.push({ key, kind: "time", text: m[0].trim() });
    text = blank(text, m.index, m[0].length);
  }
  for (const m of [...text.matchAll(HOUR_TIME)]) {
    const key = timeKey(Number(m[1]), 0, m[2]);
    if (key !== null) keys.push({ key, kind: "time", text: m[0].trim() });
    text = blank(text, m.index, m[0].length);
  }
  if (corpus) {
    for (const m of text.matchAll(DOTTED_TIME)) {
      const key = timeKey(Number(m[1]), Number(m[2]), undefined);
      if (key !== null) keys.push({ key, kind: "time", text: m[0] });
    }
  }
  for (const m of text.matchAll(NUMBER)) {
    const key = numberKey(m[1]!);
    if (key !== null) keys.push(withRole({ key, kind: "number", text: m[1]! }, numberRole(text, m.index, m.index + m[0].length)));
  }

  const words = [...text.matchAll(KEY_WORD)].map((m) => m[0].toLowerCase());
  const unitWithin = (from: number, extra?: string) =>
    words.slice(from, from + 2).some((w) => UNIT_WORDS.has(w) || w === extra);

  for (let i = 0; i < words.length; ) {
    if (!isNumberWord(words[i]!)) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < words.length && (isNumberWord(words[j]!) || (words[j] === "and" && j + 1 < words.length && isNumberWord(words[j + 1]!)))) j++;
    const run = words.slice(i, j);
    // A lone "one" is a number only before a unit word, in the files as in answers.
    const lone = run.every((w) => w === ONE_WORD);
    if ((corpus && !lone) || unitWithin(j)) {
      const percent = words[j] === "percent" || (words[j] === "per" && words[j + 1] === "cent");
      keys.push(withRole({ key: `n:${spelledValue(run)}`, kind: "number", text: run.join(" ") }, percent ? "percent" : undefined));
    }
    i = j;
  }

  const digitNear = (i: number) => isDigits(words[i - 1] ?? "") || isDigits(words[i + 1] ?? "");
  words.forEach((w, i) => {
    const ordinal = ORDINAL_WORDS.get(w);
    if (ordinal !== undefined && (corpus || unitWithin(i + 1, "of"))) keys.push({ key: `n:${ordinal}`, kind: "number", text: w });
    const month = MONTHS.indexOf(w as (typeof MONTHS)[number]);
    if (month >= 0 && (w !== "may" || digitNear(i))) {
      keys.push({ key: `m:${w.slice(0, 3)}`, kind: "month", text: w });
      if (corpus) keys.push({ key: `n:${month + 1}`, kind: "number", text: w, role: "month" });
    }
    const short = SHORT_MONTHS.get(w);
    if (short !== undefined && digitNear(i)) {
      keys.push({ key: `m:${MONTHS[short - 1]!.slice(0, 3)}`, kind: "month", text: w });
      if (corpus) keys.push({ key: `n:${short}`, kind: "number", text: w, role: "month" });
    }
    if (WEEKDAY_SET.has(w)) keys.push({ key: `w:${w.slice(0, 3)}`, kind: "weekday", text: w });
  });
  return keys;
}

export const isMonthOrWeekday = (w: string) => MONTH_SET.has(w) || SHORT_MONTHS.has(w) || WEEKDAY_SET.has(w);

/** Capitalised words that are never names: stop words, titles, currency codes, defined terms. */
export const isNotName = (lower: string) => NAME_STOP_WORDS.has(lower) || NOT_NAMES.has(lower);

/** Capitalised words that may name someone or something, except the sentence's first. */
export function nameCandidates(sentence: string, questionStems: ReadonlySet<string>): string[] {
  const text = stripMarkdown(sentence).replace(/[’‘]/g, "'").replace(LEADING_QUOTES, "");
  const out: string[] = [];
  for (const m of text.matchAll(NAME_CANDIDATE)) {
    if (m.index === 0) continue;
    const name = m[0].endsWith("'s") ? m[0].slice(0, -2) : m[0];
    const lower = name.toLowerCase();
    if (isNotName(lower) || isMonthOrWeekday(lower) || questionStems.has(lower)) continue;
    out.push(name);
  }
  return out;
}

export interface PolarityPair {
  /** Base forms of the two words: what is compared. */
  key: string;
  /** The two words as written: what is reported. */
  text: string;
  negated: boolean;
  /** Both words stand after the negation: the first is what is negated. */
  afterNegation: boolean;
}

const isContent = (w: string) => w.length > 2 && !FUNCTION_WORDS.has(w) && !NEGATIONS.has(w) && w !== PREFIX_NEGATION && !isDigits(w);

/** Whether the word at `i` negates: a negation word, "non", or the "longer" of "no longer". */
export function isNegationAt(words: readonly string[], i: number): boolean {
  const w = words[i]!;
  return NEGATIONS.has(w) || w === PREFIX_NEGATION || (w === NO_LONGER[1] && words[i - 1] === NO_LONGER[0]);
}

const CLAUSE_SPLIT = new RegExp(CLAUSE_BREAK.source, "gi");

/** A text cut where one clause ends and the next begins. */
export function clausesOf(text: string): string[] {
  return text.split(CLAUSE_SPLIT).filter((c) => c.trim() !== "");
}

/**
 * Pairs of nearby content words (at most two words apart, not counting negations between
 * them). A pair is negated when a negation stands between its words ("Towels are not
 * included") or within three words before the first ("do not use health data"), in the
 * same clause. Any other pair of a clause that has a negation is left out: it is the
 * subject ("Health data is not used") or a phrase the negation may or may not cover.
 */
export function polarityPairs(text: string): PolarityPair[] {
  const pairs: PolarityPair[] = [];
  for (const clause of clausesOf(text.replace(LEADING_YES_NO, ""))) {
    const words = wordsOf(clause);
    const negation = words.map((_, i) => isNegationAt(words, i));
    const negatedClause = negation.includes(true);
    const content: number[] = [];
    words.forEach((w, i) => {
      if (isContent(w) && !negation[i]) content.push(i);
    });
    for (let k = 0; k + 1 < content.length; k++) {
      const a = content[k]!;
      const b = content[k + 1]!;
      let between = 0;
      for (let i = a + 1; i < b; i++) if (negation[i]) between++;
      if (b - a - between > 2) continue;
      const before = negation.slice(Math.max(0, a - 3), a).includes(true);
      if (negatedClause && between === 0 && !before) continue;
      pairs.push({
        key: `${baseForm(words[a]!)} ${baseForm(words[b]!)}`,
        text: `${words[a]} ${words[b]}`,
        negated: negatedClause,
        afterNegation: before && between === 0,
      });
    }
  }
  return pairs;
}

export { isContent as isContentWord };
