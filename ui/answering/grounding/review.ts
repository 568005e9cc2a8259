// Clause review: the clauses that answer a question about duties, permissions or
// risks, quoted as they stand, grouped and labelled, with cross-referenced clauses.
import {
  CROSS_REFERENCE,
  CROSS_REFERENCE_LIMIT,
  LEAVING_TOPIC_WORDS,
  LONGEST_QUOTE,
  REVIEW_GROUP_LIMIT,
  REVIEW_STEM_ENDINGS,
  REVIEW_STOP_WORDS,
  RISK_GROUP_LIMIT,
  RISK_WORDS,
  TIME_CONFLICTS,
  TIME_PREPOSITIONS,
  type TimePreposition,
} from "./clause-data";
import { clauseSentences, parseClauses, riskMarkersOf, withoutPageFurniture, type Clause, type RiskFlag } from "./clauses";
import type { Passage } from "./corpus";
import { isLeavingQuestion, isRiskQuestion } from "./intents";

/** One quoted answer: stored in the message's clauses part and as a source. */
export interface ClauseAnswerItem {
  label: string;
  quote: string;
  documentId: string;
  file: string;
  /** The passage label. */
  where: string;
  flags: RiskFlag[];
}

const REVIEW_WORD = /[\p{L}'’-]+/gu;

export function reviewStem(word: string): string {
  let w = word.toLowerCase();
  for (const ending of REVIEW_STEM_ENDINGS) {
    if (w.endsWith(ending) && w.length - ending.length >= 3) {
      w = w.slice(0, -ending.length);
      break;
    }
  }
  return w.length > 3 && w.endsWith("e") ? w.slice(0, -1) : w;
}

/** The words of a text, lower case, without possessives or edge apostrophes and hyphens. */
export function reviewWords(text: string): string[] {
  const out: string[] = [];
  for (const m of text.toLowerCase().matchAll(REVIEW_WORD)) {
    let w = m[0];
    if (/['’-]/.test(w)) {
      w = w
        .replace(/’/g, "'")
        .replace(/'s$/, "")
        .replace(/^['-]+|['-]+$/g, "");
    }
    if (w !== "") out.push(w);
  }
  return out;
}

const stemsOf = (text: string) => new Set(reviewWords(text).map(reviewStem));
const RISK_WORD = new RegExp(`^(?:${RISK_WORDS.source})$`, "i");

export function questionStems(question: string): Set<string> {
  const out = new Set<string>();
  for (const w of reviewWords(question)) {
    if (w.length >= 3 && !REVIEW_STOP_WORDS.has(w) && !RISK_WORD.test(w)) out.add(reviewStem(w));
  }
  return out;
}

export interface TimeConstraint {
  preposition: TimePreposition;
  stems: string[];
}

const isTimePreposition = (w: string): w is TimePreposition => (TIME_PREPOSITIONS as readonly string[]).includes(w);

export function timeConstraints(question: string): TimeConstraint[] {
  const words = reviewWords(question);
  const out: TimeConstraint[] = [];
  words.forEach((w, i) => {
    if (!isTimePreposition(w)) return;
    const stems = words
      .slice(i + 1, i + 5)
      .filter((x) => x.length >= 3 && !REVIEW_STOP_WORDS.has(x))
      .map(reviewStem);
    if (stems.length > 0) out.push({ preposition: w, stems });
  });
  return out;
}

export function honoursConstraint(clauseText: string, c: TimeConstraint): boolean {
  const words = reviewWords(clauseText);
  const need = Math.ceil(c.stems.length / 2);
  for (let i = 0; i < words.length; i++) {
    if (words[i] !== c.preposition) continue;
    const next = new Set(words.slice(i + 1, i + 8).map(reviewStem));
    if (c.stems.filter((s) => next.has(s)).length >= need) return true;
  }
  return false;
}

const LEADING_NUMBER = /^\s*(?:\d{1,2}(?:\.\d{1,2})*\(?[a-z]?\)?[.)]?|Clause\s*\d{1,2}\([a-z]\)\s*:)\s*/i;

export function startsWithConstraint(clauseText: string, c: TimeConstraint): boolean {
  const words = reviewWords(clauseText.replace(LEADING_NUMBER, ""));
  if (words[0] !== c.preposition) return false;
  return !TIME_CONFLICTS[c.preposition].some((w) => words.includes(w));
}

/** A long clause text cut to its first sentence and the sentences that matter. */
export function shortenedQuote(text: string, queryStems: ReadonlySet<string>): string {
  const sentences = clauseSentences(text);
  if (text.length <= LONGEST_QUOTE && sentences.length <= 3) return text;
  let out = "";
  let last = -1;
  for (let i = 0; i < sentences.length; i++) {
    const s = sentences[i]!;
    const keep = i === 0 || riskMarkersOf(s).length > 0 || [...stemsOf(s)].some((st) => queryStems.has(st));
    if (!keep) continue;
    const piece = i === 0 ? s : `${last === i - 1 ? " " : " … "}${s}`;
    if (i > 0 && out.length + piece.length > LONGEST_QUOTE) break;
    out += piece;
    last = i;
  }
  if (out.length > LONGEST_QUOTE) {
    const cut = out.slice(0, LONGEST_QUOTE);
    out = /\s/.test(out.charAt(LONGEST_QUOTE)) ? cut : cut.replace(/\S*$/, "");
    out = out.trim();
  }
  return out;
}

export function displayText(clause: Clause): string {
  const n = clause.number;
  if (n !== null && n.includes(".")) return `${n} ${clause.text}`;
  if (n !== null && /^\d+\([a-z]\)$/.test(n)) return `Clause ${n}: ${clause.text}`;
  return clause.text;
}

interface Scored {
  clause: Clause;
  passageIndex: number;
  order: number;
  display: string;
  stems: Set<string>;
  titleStems: Set<string>;
  flags: number;
  cover: number;
  titleCover: number;
  score: number;
  time: boolean;
}

interface Group {
  clauses: Scored[];
  score: number;
  keyword: boolean;
}

export interface ReviewOptions {
  max?: number;
}

export function reviewClauses(question: string, passages: readonly Passage[], options: ReviewOptions = {}): ClauseAnswerItem[] {
  const risk = isRiskQuestion(question);
  const leaving = isLeavingQuestion(question);
  const limit = options.max ?? (risk ? RISK_GROUP_LIMIT : REVIEW_GROUP_LIMIT);
  const query = questionStems(question);
  if (leaving) for (const w of LEAVING_TOPIC_WORDS) query.delete(reviewStem(w));

  const all: Scored[] = [];
  withoutPageFurniture(passages).forEach((passage, passageIndex) => {
    for (const clause of parseClauses(passage)) {
      all.push({
        clause,
        passageIndex,
        order: all.length,
        display: displayText(clause),
        stems: stemsOf(`${clause.title ?? ""} ${clause.text}`),
        titleStems: stemsOf(clause.title ?? ""),
        flags: riskMarkersOf(clause.text).length,
        cover: 0,
        titleCover: 0,
        score: 0,
        time: false,
      });
    }
  });

  const useful = [...query].filter((s) => all.some((c) => c.stems.has(s)));
  const weight = new Map(useful.map((s) => [s, Math.log(1 + all.length / Math.max(1, all.filter((c) => c.stems.has(s)).length))]));
  const total = useful.reduce((sum, s) => sum + weight.get(s)!, 0);
  const coverOf = (stems: Set<string>) => (total === 0 ? 0 : useful.reduce((sum, s) => sum + (stems.has(s) ? weight.get(s)! : 0), 0) / total);
  for (const c of all) {
    c.cover = coverOf(c.stems);
    c.titleCover = coverOf(c.titleStems);
    c.score = 10 * c.cover + 5 * c.titleCover + c.flags * (risk ? 2 : 0.5);
  }

  const constraints = timeConstraints(question);
  if (constraints.length > 0) {
    let matched = all.filter((c) => constraints.some((t) => honoursConstraint(c.clause.text, t)));
    if (matched.length === 0) matched = all.filter((c) => constraints.some((t) => startsWithConstraint(c.clause.text, t)));
    for (const c of matched) c.time = true;
  }

  let candidates = useful.length === 0 ? [] : all.filter((c) => c.cover >= (c.time ? 0.3 : 0.5));
  const timed = candidates.some((c) => c.time);
  if (timed) candidates = candidates.filter((c) => c.time);
  if (risk && useful.length < 2) candidates = candidates.filter((c) => c.flags > 0);

  const chosen = new Set<Scored>();
  const keywordClauses = new Set<Scored>();
  const best = Math.max(0, ...candidates.map((c) => c.score));
  for (const c of candidates) if (c.score >= 0.7 * best) keywordClauses.add(c);
  for (const c of [...keywordClauses]) {
    for (const n of [all[c.order - 1], all[c.order + 1]]) {
      if (n && n.passageIndex === c.passageIndex && c.clause.title !== null && n.clause.title === c.clause.title && n.cover >= 0.3 && (!timed || n.time)) {
        keywordClauses.add(n);
      }
    }
  }
  for (const c of keywordClauses) chosen.add(c);
  if (risk) for (const c of all) if (c.flags > 0) chosen.add(c);
  if (chosen.size === 0) return [];

  const groups: Group[] = [];
  for (const c of [...chosen].sort((a, b) => a.order - b.order)) {
    const g = groups[groups.length - 1];
    const prev = g?.clauses[g.clauses.length - 1];
    if (
      g &&
      prev &&
      c.order === prev.order + 1 &&
      c.passageIndex === prev.passageIndex &&
      c.clause.title === prev.clause.title &&
      (c.clause.title !== null || c.clause.passage.chunkId === prev.clause.passage.chunkId)
    ) {
      g.clauses.push(c);
      g.score = Math.max(g.score, c.score);
      g.keyword ||= keywordClauses.has(c);
    } else groups.push({ clauses: [c], score: c.score, keyword: keywordClauses.has(c) });
  }
  const ordered = groups
    .map((g, i) => ({ g, i }))
    .sort((a, b) => {
      if (a.g.keyword !== b.g.keyword) return a.g.keyword ? -1 : 1;
      if (a.g.keyword && a.g.score !== b.g.score) return b.g.score - a.g.score;
      return a.g.clauses[0]!.order - b.g.clauses[0]!.order;
    })
    .map((x) => x.g)
    .slice(0, limit);

  const taken = new Set(ordered.flatMap((g) => g.clauses));
  const final: Group[] = [];
  let referenced = 0;
  for (const g of ordered) {
    final.push(g);
    const sections = new Set(g.clauses.map((c) => c.clause.sectionNo).filter((s): s is string => s !== null));
    const targets = new Set([...sections, ...g.clauses.map((c) => c.clause.number).filter((n): n is string => n !== null)]);
    for (const c of all) {
      if (referenced >= CROSS_REFERENCE_LIMIT) break;
      if (taken.has(c) || (c.clause.sectionNo !== null && sections.has(c.clause.sectionNo))) continue;
      if ([...c.clause.text.matchAll(CROSS_REFERENCE)].some((m) => targets.has(m[1]!))) {
        taken.add(c);
        referenced++;
        final.push({ clauses: [c], score: c.score, keyword: false });
      }
    }
  }

  const items: ClauseAnswerItem[] = [];
  const seen = new Set<string>();
  for (const g of final) {
    const first = g.clauses[0]!.clause;
    const quote = shortenedQuote(g.clauses.map((c) => c.display).join(" "), query);
    const id = JSON.stringify([first.passage.file, quote]);
    if (seen.has(id)) continue;
    seen.add(id);
    items.push({
      label: first.title || first.passage.label || first.passage.file,
      quote,
      documentId: first.passage.documentId,
      file: first.passage.file,
      where: first.passage.label,
      flags: riskMarkersOf(quote),
    });
  }
  return items;
}
