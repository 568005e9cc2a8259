// Key points of the user's documents: the first real sentence of each section,
// numbered clause group or headed part, quoted as written, with its risk markers.
import {
  HEADING_MARKER,
  KEY_POINT_ABBREVIATION_END,
  KEY_POINT_MIN_WORDS,
  LONGEST_QUOTE,
  MAX_KEY_POINTS,
  NOT_A_POINT,
  PAGE_OR_PART_LABEL,
  RUN_OVERLAP_MIN,
  SENTENCE_END,
  TABLE_FILE,
} from "./clause-data";
import { clauseSentences, parseClauses, riskMarkersOf, withoutPageFurniture, type Clause } from "./clauses";
import type { Passage } from "./corpus";
import type { ClauseAnswerItem } from "./review";

/** Passages of one place in a document read back as one text. */
interface Run {
  first: Passage;
  text: string;
  /** The parts appended, the first passage's text first. */
  pieces: string[];
  lastText: string;
}

interface PointGroup {
  label: string;
  clauses: Clause[];
  run: Run;
}

interface NumberedGroup extends PointGroup {
  doc: string;
  section: string;
  /** The title the group's clauses bring, once one does. */
  established: string | null;
}

const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

/** How much of `next`'s start `last` ends with, on word bounds, at least 12 characters; 0 when none. */
export function overlapOf(last: string, next: string): number {
  for (let p = Math.max(0, last.length - next.length); p <= last.length - RUN_OVERLAP_MIN; p++) {
    if (p > 0 && !isSpace(last[p - 1])) continue;
    const k = last.length - p;
    if (k < next.length && !isSpace(next[k])) continue;
    if (next.startsWith(last.slice(p))) return k;
  }
  return 0;
}

function runsOf(passages: readonly Passage[]): Run[] {
  const runs: Run[] = [];
  for (const p of passages) {
    if (TABLE_FILE.test(p.file)) continue;
    const run = runs[runs.length - 1];
    if (!run || run.first.documentId !== p.documentId || run.first.label !== p.label) {
      runs.push({ first: p, text: p.text, pieces: [p.text], lastText: p.text });
      continue;
    }
    const k = overlapOf(run.lastText, p.text);
    const piece = k > 0 ? p.text.slice(k) : `\n${p.text}`;
    run.text += piece;
    run.pieces.push(piece);
    run.lastText = p.text;
  }
  return runs;
}

const isHeadingRun = (r: Run) => r.first.label !== "" && r.first.label !== "Start" && !PAGE_OR_PART_LABEL.test(r.first.label);
const linesOf = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
const wordCount = (text: string) => text.split(/\s+/).filter((w) => w !== "").length;
const startsLower = (line: string) => /^\p{Ll}/u.test(line);
const ENDS_SENTENCE_WITHIN = /[.!?]["'”’)\]]*(?:\s|$)/;

function isCompleteSentence(line: string): boolean {
  const l = line.replace(/^[-*•]\s+/, "");
  return SENTENCE_END.test(l) && wordCount(l) >= 3 && !startsLower(l);
}

interface HeadingParts {
  before: string;
  parts: { heading: string; text: string }[];
}

function headingPartsOf(run: Run, docFirstLine: string | undefined, isFirstRun: boolean, runningHeaders: ReadonlySet<string>): HeadingParts {
  const lines = linesOf(run.text);
  const isHeading = (i: number) => {
    const line = lines[i]!;
    if (isFirstRun && i === 0 && line === docFirstLine) return false;
    if (runningHeaders.has(line) || !/^\p{Lu}/u.test(line) || /[.!?,;:]/.test(line) || wordCount(line) > 6) return false;
    const next = lines[i + 1];
    if (next === undefined) return false;
    if (isCompleteSentence(next)) return true;
    return wordCount(next) >= 5 && !startsLower(next) && lines.slice(i + 1, i + 4).some((l) => ENDS_SENTENCE_WITHIN.test(l));
  };
  const out: HeadingParts = { before: "", parts: [] };
  const before: string[] = [];
  let current: { heading: string; lines: string[] } | null = null;
  const flush = () => {
    if (current) out.parts.push({ heading: current.heading, text: current.lines.join("\n") });
  };
  lines.forEach((line, i) => {
    if (isHeading(i)) {
      flush();
      current = { heading: line, lines: [] };
    } else if (current) current.lines.push(line);
    else before.push(line);
  });
  flush();
  out.before = before.join("\n");
  return out;
}

function headingTitleOf(runText: string, section: string): string | null {
  for (const m of runText.matchAll(HEADING_MARKER)) if (m[1] === section) return m[2]!.trim();
  return null;
}

/** The title a clause brings to its group, unless its own text starts with it as a label. */
const broughtTitle = (c: Clause) => (c.title !== null && !c.text.startsWith(`${c.title}:`) ? c.title : null);

function withoutRepeatedLabel(text: string, label: string): string {
  const lines = text.split("\n");
  const first = lines.findIndex((l) => l.trim() !== "");
  if (first < 0) return text;
  const line = lines[first]!.trim().replace(/^#{1,6}\s*/, "");
  if (line === label || (label.length >= 60 && line.startsWith(label))) lines.splice(first, 1);
  return lines.join("\n");
}

function pointGroupsOf(runs: readonly Run[]): PointGroup[] {
  const byDoc = new Map<string, Run[]>();
  for (const r of runs) {
    const list = byDoc.get(r.first.documentId) ?? [];
    list.push(r);
    byDoc.set(r.first.documentId, list);
  }
  const clausesOf = new Map<Run, Clause[]>(runs.map((r) => [r, parseClauses({ ...r.first, text: r.text })]));
  const numbered = new Set<string>();
  const headingParts = new Map<Run, HeadingParts>();
  const headingCount = new Map<string, number>();
  for (const [doc, docRuns] of byDoc) {
    const plain = docRuns.filter((r) => !isHeadingRun(r));
    if (plain.some((r) => clausesOf.get(r)!.some((c) => c.sectionNo !== null))) {
      numbered.add(doc);
      continue;
    }
    const startCounts = new Map<string, number>();
    for (const r of docRuns) {
      const first = linesOf(r.text)[0];
      if (first !== undefined) startCounts.set(first, (startCounts.get(first) ?? 0) + 1);
    }
    const runningHeaders = new Set([...startCounts].filter(([, n]) => n >= 2).map(([l]) => l));
    const docFirstLine = linesOf(docRuns[0]!.text)[0];
    let count = 0;
    for (const r of plain) {
      const parts = headingPartsOf(r, docFirstLine, r === docRuns[0], runningHeaders);
      headingParts.set(r, parts);
      count += parts.parts.length;
    }
    headingCount.set(doc, count);
  }

  const groups: PointGroup[] = [];
  // The numbered group that the next clause of the same section may join.
  const open: { group: NumberedGroup | null } = { group: null };
  const lastHeadingGroup = new Map<string, PointGroup>();
  const plainLabel = (r: Run) => r.first.label || r.first.file;

  for (const run of runs) {
    const doc = run.first.documentId;
    if (isHeadingRun(run)) {
      open.group = null;
      groups.push({ label: run.first.label, clauses: parseClauses({ ...run.first, text: withoutRepeatedLabel(run.text, run.first.label) }), run });
      continue;
    }
    if (numbered.has(doc)) {
      for (const c of clausesOf.get(run)!) {
        if (c.sectionNo === null) continue;
        const brings = broughtTitle(c);
        const g = open.group;
        if (g && g.doc === doc && g.section === c.sectionNo && (brings === null || g.established === null || brings === g.established)) {
          g.clauses.push(c);
          if (g.established === null && brings !== null) g.established = g.label = brings;
          continue;
        }
        const started: NumberedGroup = {
          label: brings ?? headingTitleOf(run.text, c.sectionNo) ?? plainLabel(run),
          clauses: [c],
          run,
          doc,
          section: c.sectionNo,
          established: brings,
        };
        groups.push(started);
        open.group = started;
      }
      continue;
    }
    open.group = null;
    const parts = headingParts.get(run);
    if (parts && (headingCount.get(doc) ?? 0) >= 2) {
      if (parts.before.trim() !== "") {
        const clauses = parseClauses({ ...run.first, text: parts.before });
        const previous = lastHeadingGroup.get(doc);
        if (previous) previous.clauses.push(...clauses);
        else groups.push({ label: plainLabel(run), clauses, run });
      }
      for (const part of parts.parts) {
        const g = { label: part.heading, clauses: parseClauses({ ...run.first, text: part.text }), run };
        groups.push(g);
        lastHeadingGroup.set(doc, g);
      }
      continue;
    }
    if (run.first.label === "Start" && run.pieces.length > 1) {
      run.pieces.forEach((piece, i) => groups.push({ label: `part ${i + 1}`, clauses: parseClauses({ ...run.first, text: piece }), run }));
    } else groups.push({ label: plainLabel(run), clauses: clausesOf.get(run)!, run });
  }
  return groups;
}

const SKIPPED_CLAUSE = /^\s*(?:\||```|-{3,})/;

function numberPrefix(c: Clause): string {
  if (c.number === null) return "";
  if (c.number.includes(".")) return `${c.number} `;
  if (/^\d+\([a-z]\)$/.test(c.number)) return `Clause ${c.number}: `;
  return "";
}

function capQuote(quote: string): string {
  if (quote.length <= LONGEST_QUOTE) return quote;
  let head = quote.slice(0, LONGEST_QUOTE - 1);
  if (!isSpace(quote[LONGEST_QUOTE - 1])) head = head.replace(/\S*$/, "");
  return `${head.replace(/[\s,;:]+$/, "")}…`;
}

/** The point of a group, or null when its first usable sentence is too short or there is none. */
function pointOf(group: PointGroup): string | null {
  const clauses = group.clauses;
  for (let i = 0; i < clauses.length; i++) {
    const c = clauses[i]!;
    if (SKIPPED_CLAUSE.test(c.text)) continue;
    const sentences = clauseSentences(c.text);
    let s = sentences[0] ?? "";
    let next = 1;
    while (KEY_POINT_ABBREVIATION_END.test(s) && next < sentences.length) s += ` ${sentences[next++]}`;
    if (c.number === null) {
      for (let j = i + 1; j < clauses.length && KEY_POINT_ABBREVIATION_END.test(s); j++) s += ` ${clauses[j]!.text}`;
    }
    s = s.replace(/\*\*|__/g, "").replace(/^\s*>\s*/, "").trim();
    if (!SENTENCE_END.test(s) || NOT_A_POINT.test(s)) continue;
    if (wordCount(s) < KEY_POINT_MIN_WORDS) return null;
    let quote = capQuote(`${numberPrefix(c)}${s}`);
    const extra = [
      ...sentences.slice(next).filter((x) => riskMarkersOf(x).length > 0),
      ...clauses
        .slice(i + 1)
        .filter((x) => riskMarkersOf(x.text).length > 0)
        .map((x) => `${numberPrefix(x)}${x.text}`),
    ];
    for (const e of extra) if (!quote.includes(e)) quote += ` ${e}`;
    return quote;
  }
  return null;
}

export interface KeyPointOptions {
  max?: number;
}

export function keyPoints(passages: readonly Passage[], options: KeyPointOptions = {}): ClauseAnswerItem[] {
  const max = options.max ?? MAX_KEY_POINTS;
  const items: ClauseAnswerItem[] = [];
  const seen = new Set<string>();
  for (const group of pointGroupsOf(runsOf(withoutPageFurniture(passages)))) {
    if (items.length >= max) break;
    const quote = pointOf(group);
    if (quote === null) continue;
    const p = group.run.first;
    const id = JSON.stringify([p.documentId, quote]);
    if (seen.has(id)) continue;
    seen.add(id);
    items.push({ label: group.label, quote, documentId: p.documentId, file: p.file, where: p.label, flags: riskMarkersOf(quote) });
  }
  return items;
}
