// Contract passages read as clauses: numbered headings, sub-clauses, titled and
// lettered clauses, bullet and label lines; and the risk markers of a text.
import {
  ARTICLE_MARKER,
  BULLET_LINE,
  CLAUSE_SENTENCE_ABBREVIATIONS,
  HEADING_MARKER,
  LABEL_LINE,
  LETTERED_MARKER,
  LINE_END,
  PAGE_NUMBER_LINE,
  RISK_MARKERS,
  SPLIT_SECTION_NUMBER,
  SUB_MARKER,
  TITLED_MARKER,
  TITLE_SENTENCE_WORDS,
} from "./clause-data";
import type { Passage } from "./corpus";

export interface RiskFlag {
  id: string;
  label: string;
}

export interface Clause<P extends Passage = Passage> {
  title: string | null;
  /** The clause's own number: 5, 5.2, 5.2.1 or 5(a). */
  number: string | null;
  /** The leading digits of the section the clause belongs to. */
  sectionNo: string | null;
  text: string;
  passage: P;
}

export function riskMarkersOf(text: string): RiskFlag[] {
  return RISK_MARKERS.filter((m) => m.pattern.test(text)).map(({ id, label }) => ({ id, label }));
}

const SENTENCE_END = /[.!?]["'”’)\]]*(?=\s+(?:[\p{Lu}(“"]|\d+(?:\.\d+)*\s)|\s*$)/gu;
const WORD_BEFORE = /([A-Za-z]+)$/;

/** The sentences of a clause; a stop after "Mr", "Ltd" and the like ends none while text follows. */
export function clauseSentences(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  for (const m of text.matchAll(SENTENCE_END)) {
    const end = m.index + m[0].length;
    if (m[0][0] === ".") {
      // Only the last few characters: the pattern is anchored at the end.
      const word = WORD_BEFORE.exec(text.slice(Math.max(0, m.index - 8), m.index))?.[1]?.toLowerCase();
      if (word !== undefined && CLAUSE_SENTENCE_ABBREVIATIONS.has(word) && text.slice(end).trim() !== "") continue;
    }
    const s = text.slice(start, end).trim();
    if (s !== "") out.push(s);
    start = end;
  }
  const rest = text.slice(start).trim();
  if (rest !== "") out.push(rest);
  return out;
}

interface Item {
  title: string | null;
  text: string;
}

const WRAPPED_START = /^[ \t]*[a-z0-9(]/;

/** The items of a block of lines: one per bullet or label line when it has any, else one. */
export function itemsOf(block: string, title: string | null): Item[] {
  const lines: string[] = [];
  for (const line of block.split("\n")) {
    const prev = lines[lines.length - 1];
    if (prev !== undefined && prev.trim() !== "" && !LINE_END.test(prev.trimEnd()) && WRAPPED_START.test(line) && !BULLET_LINE.test(line)) {
      lines[lines.length - 1] = `${prev.trimEnd()} ${line.trim()}`;
    } else lines.push(line);
  }
  const listed = lines.some((l) => BULLET_LINE.test(l) || LABEL_LINE.test(l.replace(BULLET_LINE, "")));
  if (!listed) {
    const text = lines
      .map((l) => l.trim())
      .filter((l) => l !== "")
      .join(" ");
    return text === "" ? [] : [{ title, text }];
  }
  const items: Item[] = [];
  for (const line of lines) {
    const text = line.replace(BULLET_LINE, "").trim();
    if (text === "") continue;
    items.push({ title: LABEL_LINE.exec(text)?.[1] ?? title, text });
  }
  return items;
}

type MarkerKind = "titled" | "lettered" | "heading" | "sub";
const RANK: Record<MarkerKind, number> = { titled: 0, lettered: 0, heading: 1, sub: 2 };

interface Marker {
  kind: MarkerKind;
  start: number;
  end: number;
  number: string;
  title: string | null;
}

/** "All fees are non-refundable" is a sentence, "Late payment" a title. */
const readsAsSentence = (title: string) => title.toLowerCase().split(/[\s/-]+/).some((w) => TITLE_SENTENCE_WORDS.has(w));

/** Where a match begins past the line break it may have consumed. */
const startOf = (m: RegExpMatchArray) => m.index! + (m[0].startsWith("\n") ? 1 : 0);

function markersOf(text: string): Marker[] {
  const found: Marker[] = [];
  for (const m of text.matchAll(HEADING_MARKER)) found.push({ kind: "heading", start: m.index, end: m.index + m[0].length, number: m[1]!, title: m[2]!.trim() });
  for (const m of text.matchAll(SUB_MARKER)) found.push({ kind: "sub", start: startOf(m), end: m.index + m[0].length, number: m[1]!, title: null });
  for (const m of text.matchAll(TITLED_MARKER)) {
    if (m[3] !== undefined && readsAsSentence(m[3])) continue;
    found.push({ kind: "titled", start: startOf(m), end: m.index + m[0].length, number: m[1]!, title: (m[2] ?? m[3] ?? "").trim() });
  }
  for (const m of text.matchAll(ARTICLE_MARKER)) found.push({ kind: "titled", start: startOf(m), end: m.index + m[0].length, number: m[1]!, title: m[2]!.trim() });
  for (const m of text.matchAll(LETTERED_MARKER)) {
    found.push({ kind: "lettered", start: startOf(m), end: m.index + m[0].length, number: `${m[1]!}(${m[2]!})`, title: null });
  }
  found.sort((a, b) => a.start - b.start || RANK[a.kind] - RANK[b.kind]);
  const kept: Marker[] = [];
  for (const m of found) if (kept.length === 0 || m.start >= kept[kept.length - 1]!.end) kept.push(m);
  return kept;
}

const leadingDigits = (n: string) => /^\d+/.exec(n)?.[0] ?? null;
const joinLines = (body: string) => body.replace(/\s*\n\s*/g, " ").trim();

/** A text without the lines that only number its page. */
export const withoutPageNumbers = (text: string) => text.replace(PAGE_NUMBER_LINE, "");

const maskDigits = (line: string) => line.trim().replace(/\d+/g, "#");

const COMPLETE_SENTENCE = /[.!?]["'”’)\]]*$/;

/** The first and last lines of a text of several lines, unless they are sentences of some length. */
function edgeLines(text: string): string[] {
  const lines = text.split("\n").filter((l) => l.trim() !== "");
  if (lines.length < 2) return [];
  const furnitureLike = (l: string) => !COMPLETE_SENTENCE.test(l.trim()) || l.trim().split(/\s+/).length < 3;
  return [...new Set([lines[0]!, lines[lines.length - 1]!])].filter(furnitureLike);
}

/**
 * The passages without their running headers and footers: lines (numbers aside) that begin
 * or end the passages of two or more places of one document, and page number lines.
 */
export function withoutPageFurniture<P extends Passage>(passages: readonly P[]): P[] {
  const placesOf = new Map<string, Set<string>>();
  for (const p of passages) {
    for (const line of edgeLines(p.text)) {
      const key = JSON.stringify([p.documentId, maskDigits(line)]);
      const places = placesOf.get(key) ?? new Set<string>();
      places.add(p.label);
      placesOf.set(key, places);
    }
  }
  const running = new Set([...placesOf].filter(([, places]) => places.size >= 2).map(([key]) => key));
  return passages.map((p) => {
    const lines = p.text.split("\n");
    const kept = running.size === 0 ? lines : lines.filter((l) => !running.has(JSON.stringify([p.documentId, maskDigits(l)])));
    const text = withoutPageNumbers(kept.join("\n"));
    return text === p.text ? p : { ...p, text };
  });
}

export function parseClauses<P extends Passage>(passage: P): Clause<P>[] {
  const text = withoutPageNumbers(passage.text).replace(SPLIT_SECTION_NUMBER, "$1.$2");
  const markers = markersOf(text);
  const out: Clause<P>[] = [];
  const add = (title: string | null, number: string | null, sectionNo: string | null, body: string) => {
    if (body.trim() !== "") out.push({ title, number, sectionNo, text: body.trim(), passage });
  };

  if (markers.length === 0) {
    for (const item of itemsOf(text, null)) {
      if (item.title !== null) add(item.title, null, null, item.text);
      else for (const s of clauseSentences(item.text)) add(null, null, null, s);
    }
    return out;
  }

  for (const item of itemsOf(text.slice(0, markers[0]!.start), null)) add(item.title, null, null, item.text);
  let title: string | null = null;
  let section: string | null = null;
  markers.forEach((m, i) => {
    const body = text.slice(m.end, markers[i + 1]?.start ?? text.length);
    switch (m.kind) {
      case "heading":
        title = m.title;
        section = m.number;
        for (const item of itemsOf(body, title)) add(item.title, m.number, m.number, item.text);
        break;
      case "titled":
        title = m.title;
        section = leadingDigits(m.number);
        add(title, null, section, joinLines(body));
        break;
      // A clause of another section than the current title's does not take that title.
      case "lettered": {
        const own = leadingDigits(m.number) ?? section;
        add(own === section ? title : null, m.number, own, joinLines(body));
        break;
      }
      case "sub": {
        const own = leadingDigits(m.number) ?? section;
        for (const item of itemsOf(body, own === section ? title : null)) add(item.title, m.number, own, item.text);
        break;
      }
    }
  });
  return out;
}
