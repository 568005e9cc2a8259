// Answers from the user's files: the clause answers that need no model, how they
// are written into a message and its sources, and the words of the reading stage.
import type { ClausesPart } from "../data/message-parts";
import type { Passage } from "./build-request";
import { LEFT_OUT_NOTE, isReviewQuestion, isRiskQuestion, isSummaryQuestion, keyPoints, reviewClauses, type ClauseAnswerItem } from "./grounding";

export const KEY_POINTS_HEADING = "Key points";

/** A quote an answer rests on, as it is stored beside the answer. */
export interface SourceRecord {
  documentId: string;
  file: string;
  where: string;
  quote: string;
}

/** An answer made of quoted clauses; key points carry a heading, a review none. */
export interface ClauseAnswer {
  heading: string | null;
  items: ClauseAnswerItem[];
}

export interface ClauseAnswerInput {
  question: string;
  /** The user sent files without words of their own. */
  ownTextEmpty: boolean;
  retrieved: readonly Passage[];
  /** Every ready passage of the chat; may fail or come back empty. */
  allPassages: () => Promise<Passage[]>;
}

/** The clause answer that takes the model's place, or null when the model should answer. */
export async function chooseClauseAnswer(input: ClauseAnswerInput): Promise<ClauseAnswer | null> {
  // Whole-chat readings fall back to what the search found.
  const everything = async (): Promise<readonly Passage[]> => {
    const all = await input.allPassages().catch(() => []);
    return all.length > 0 ? all : input.retrieved;
  };
  if (input.ownTextEmpty || isSummaryQuestion(input.question)) {
    const items = keyPoints(await everything());
    if (items.length > 0) return { heading: KEY_POINTS_HEADING, items };
    return null;
  }
  if (isReviewQuestion(input.question)) {
    const passages = isRiskQuestion(input.question) ? await everything() : input.retrieved;
    const items = reviewClauses(input.question, passages);
    if (items.length > 0) return { heading: null, items };
  }
  return null;
}

const placeOf = (item: { file: string; where: string }) => (item.where !== "" ? `${item.file}, ${item.where}` : item.file);

/** The message text of a clause answer: what copying, search and export see. */
export function clauseAnswerText(items: readonly ClauseAnswerItem[]): string {
  return items
    .map((item) => {
      const head = `${item.label} (${placeOf(item)})\n“${item.quote}”`;
      return item.flags.length > 0 ? `${head}\nRisk marker: ${item.flags.map((f) => f.label).join(", ")}` : head;
    })
    .join("\n\n");
}

/** The clauses part the screen draws as cards. */
export function clausesPartOf(answer: ClauseAnswer): ClausesPart {
  return {
    type: "clauses",
    ...(answer.heading !== null ? { heading: answer.heading } : {}),
    items: answer.items.map((i) => ({
      label: i.label,
      quote: i.quote,
      documentId: i.documentId,
      file: i.file,
      where: i.where,
      flags: i.flags.map(({ id, label }) => ({ id, label })),
    })),
  };
}

/** Each quoted place once. */
export function clauseSources(items: readonly ClauseAnswerItem[]): SourceRecord[] {
  const seen = new Set<string>();
  const out: SourceRecord[] = [];
  for (const i of items) {
    const key = JSON.stringify([i.file, i.where, i.quote]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ documentId: i.documentId, file: i.file, where: i.where, quote: i.quote });
  }
  return out;
}

export const sourceOfPassage = (p: Passage): SourceRecord => ({ documentId: p.documentId, file: p.file, where: p.label, quote: p.text });

/** "Reading 3 passages from lease.pdf…", or "… from 2 files…". */
export function readingLabel(passages: readonly Passage[]): string {
  const files = new Set(passages.map((p) => p.file));
  const count = `${passages.length} ${passages.length === 1 ? "passage" : "passages"}`;
  return `Reading ${count} from ${files.size === 1 ? [...files][0] : `${files.size} files`}…`;
}

const CLOSING_NOTE = `\n\n${LEFT_OUT_NOTE}`;

/** The answer without the checker's closing note: the note is ours, and names no part of any file. */
export function withoutClosingNote(text: string): string {
  return text.endsWith(CLOSING_NOTE) ? text.slice(0, -CLOSING_NOTE.length) : text;
}
