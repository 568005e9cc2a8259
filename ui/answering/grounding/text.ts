// Text functions the grounding check reads answers and passages with: normal form,
// words and stems, the keys of numbers, dates, times, amounts and codes, name
// candidates and the content-word pairs whose negation is compared.
import {
  APOSTROPHES,
  CLOCK_TIME,
  CODE,
  CURRENCY,
  DOTTED_TIME,
  FUNCTION_WORDS,
  HOUR_TIME,
  HUNDRED,
  KEY_WORD,
  LEADING_QUOTES,
  LEADING_YES_NO,
  MARKDOWN_EMPHASIS,
  MARKDOWN_LINE_START,
  MONTHS,
  NAME_CANDIDATE,
  NAME_STOP_WORDS,
  NEGATIONS,
  NOT_LETTER_OR_DIGIT,
  NUMBER,
  NUMBER_WITH_ENDING,
  NUMBER_WORDS,
  ORDINAL_WORDS,
  REMOTE_WORK_FOLDS,
  SHORT_MONTHS,
  THOUSAND,
  UNIT_WORDS,
  WEEKDAYS,
} from "./grounding-data";

export type KeyKind = "code" | "currency" | "time" | "number" | "month" | "weekday";

export interface Key {
  key: string;
  kind: KeyKind;
  /** The text the key was read from. */
  text: string;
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

const isNumberWord = (w: string) =>
  w === HUNDRED || w === THOUSAND || NUMBER_WORDS.has(w) || (w.includes("-") && w.split("-").every((p) => NUMBER_WORDS.has(p) || p === HUNDRED || p === THOUSAND));

function spelledValue(run: readonly string[]): number {
  let total = 0;
  let group = 0;
  for (const w of run.flatMap((t) => t.split("-"))) {
    if (w === "and") continue;
    if (w === HUNDRED) group = (group === 0 ? 1 : group) * 100;
    else if (w === THOUSAND) {
      total += (group === 0 ? 1 : group) * 1000;
      group = 0;
    } else group += NUMBER_WORDS.get(w) ?? 0;
  }
  return total + group;
}

/** The keys of a text, in the order numbers, dates and the rest are read. */
export function keysOf(input: string, mode: KeyMode): Key[] {
  const keys: Key[] = [];
  let text = stripMarkdown(input).replace(/[’‘]/g, "'");
  const corpus = mode === "corpus";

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
    if (key !== null) keys.push({ key, kind: "number", text: m[1]! });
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
    if (corpus || unitWithin(j)) keys.push({ key: `n:${spelledValue(run)}`, kind: "number", text: run.join(" ") });
    i = j;
  }

  const digitNear = (i: number) => isDigits(words[i - 1] ?? "") || isDigits(words[i + 1] ?? "");
  words.forEach((w, i) => {
    const ordinal = ORDINAL_WORDS.get(w);
    if (ordinal !== undefined && (corpus || unitWithin(i + 1, "of"))) keys.push({ key: `n:${ordinal}`, kind: "number", text: w });
    const month = MONTHS.indexOf(w as (typeof MONTHS)[number]);
    if (month >= 0 && (w !== "may" || digitNear(i))) {
      keys.push({ key: `m:${w.slice(0, 3)}`, kind: "month", text: w });
      if (corpus) keys.push({ key: `n:${month + 1}`, kind: "number", text: w });
    }
    const short = SHORT_MONTHS.get(w);
    if (short !== undefined && digitNear(i)) {
      keys.push({ key: `m:${MONTHS[short - 1]!.slice(0, 3)}`, kind: "month", text: w });
      if (corpus) keys.push({ key: `n:${short}`, kind: "number", text: w });
    }
    if (WEEKDAY_SET.has(w)) keys.push({ key: `w:${w.slice(0, 3)}`, kind: "weekday", text: w });
  });
  return keys;
}

export const isMonthOrWeekday = (w: string) => MONTH_SET.has(w) || SHORT_MONTHS.has(w) || WEEKDAY_SET.has(w);

/** Capitalised words that may name someone or something, except the sentence's first. */
export function nameCandidates(sentence: string, questionStems: ReadonlySet<string>): string[] {
  const text = stripMarkdown(sentence).replace(/[’‘]/g, "'").replace(LEADING_QUOTES, "");
  const out: string[] = [];
  for (const m of text.matchAll(NAME_CANDIDATE)) {
    if (m.index === 0) continue;
    const name = m[0].endsWith("'s") ? m[0].slice(0, -2) : m[0];
    const lower = name.toLowerCase();
    if (NAME_STOP_WORDS.has(lower) || isMonthOrWeekday(lower) || questionStems.has(lower)) continue;
    out.push(name);
  }
  return out;
}

export interface PolarityPair {
  key: string;
  negated: boolean;
}

const isContent = (w: string) => w.length > 2 && !FUNCTION_WORDS.has(w) && !NEGATIONS.has(w) && !isDigits(w);

/** Pairs of nearby content words, each marked when a negation stands just before it. */
export function polarityPairs(text: string): PolarityPair[] {
  const words = wordsOf(text.replace(LEADING_YES_NO, ""));
  const content: number[] = [];
  words.forEach((w, i) => {
    if (isContent(w)) content.push(i);
  });
  const pairs: PolarityPair[] = [];
  for (let k = 0; k + 1 < content.length; k++) {
    const a = content[k]!;
    const b = content[k + 1]!;
    if (b - a > 2) continue;
    const negated = words.slice(Math.max(0, a - 3), a).some((w) => NEGATIONS.has(w));
    pairs.push({ key: `${stem(words[a]!)} ${stem(words[b]!)}`, negated });
  }
  return pairs;
}

export { isContent as isContentWord };
