// Runs the grounding checker over the evaluation answers and counts what it dropped.
import { readFileSync } from "node:fs";
import { GroundingChecker, type Dropped } from "../checker";
import { buildCorpus, type Passage } from "../corpus";
import { CASES, type EvalCase, type Labelled } from "./cases";

/** A document's passages: its pages when it has form feeds (as a PDF gives them), else its paragraphs. */
export function documentPassages(doc: EvalCase["doc"]): Passage[] {
  const text = readFileSync(new URL(`./${doc}.txt`, import.meta.url), "utf8");
  if (text.includes("\f")) {
    return text
      .split("\f")
      .map((page) => page.trim())
      .map((page, i) => ({ documentId: doc, file: `${doc}.pdf`, label: `p. ${i + 1}`, text: page, chunkId: `${doc}-${i}` }));
  }
  return text
    .split(/\n\s*\n/)
    .map((b) => b.trim())
    .filter((b) => b !== "")
    .map((block, i) => ({ documentId: doc, file: `${doc}.txt`, label: `p. ${Math.floor(i / 3) + 1}`, text: block, chunkId: `${doc}-${i}` }));
}

export function answerText(answer: readonly Labelled[]): string {
  return answer
    .map((l, i) => {
      const next = answer[i + 1];
      const sep = next === undefined ? "" : l.bullet || next.bullet ? "\n" : " ";
      return `${l.bullet ? "- " : ""}${l.s}${sep}`;
    })
    .join("");
}

/** Model-sized pieces: a few characters with their leading space. */
export const tokensOf = (text: string) => text.match(/\s*\S{1,4}|\s+/g) ?? [];

export interface SentenceOutcome {
  label: Labelled;
  dropped: Dropped | null;
  question: string;
}

export interface CaseOutcome {
  eval: EvalCase;
  checked: number;
  shown: string;
  sentences: SentenceOutcome[];
}

export function runCase(c: EvalCase): CaseOutcome {
  const all = documentPassages(c.doc);
  const passages = c.passages.map((start) => {
    // Pages all begin with their running header: those are found by a line they hold.
    const p = all.find((x) => x.text.startsWith(start)) ?? all.find((x) => x.text.includes(`\n${start}`));
    if (!p) throw new Error(`no passage of ${c.doc} starts with "${start}"`);
    return p;
  });
  const checker = new GroundingChecker(buildCorpus(passages, c.question));
  let shown = "";
  for (const token of tokensOf(answerText(c.answer))) shown += checker.push(token);
  shown += checker.finish();
  const result = checker.result();
  const sentences = c.answer.map((label) => ({
    label,
    question: c.question,
    // A sentence the splitter joined with its neighbour shares that neighbour's fate.
    dropped: result.dropped.find((d) => d.sentence.includes(label.s)) ?? null,
  }));
  return { eval: c, checked: result.checked, shown, sentences };
}

export interface Share {
  hit: number;
  of: number;
}

export interface EvalSummary {
  /** Unsupported sentences dropped, overall and by kind of error. */
  droppedWrong: Share;
  droppedByKind: Map<string, Share>;
  /** Supported sentences kept, overall and by how they say it. */
  keptRight: Share;
  keptByStyle: Map<string, Share>;
  outcomes: CaseOutcome[];
}

const count = (map: Map<string, Share>, key: string, hit: boolean) => {
  const s = map.get(key) ?? { hit: 0, of: 0 };
  s.of++;
  if (hit) s.hit++;
  map.set(key, s);
};

export function runEval(cases: readonly EvalCase[] = CASES): EvalSummary {
  const outcomes = cases.map(runCase);
  const droppedByKind = new Map<string, Share>();
  const keptByStyle = new Map<string, Share>();
  for (const o of outcomes) {
    for (const s of o.sentences) {
      if (s.label.ok) count(keptByStyle, s.label.style, s.dropped === null);
      else count(droppedByKind, s.label.kind, s.dropped !== null);
    }
  }
  const sum = (m: Map<string, Share>) => [...m.values()].reduce((a, b) => ({ hit: a.hit + b.hit, of: a.of + b.of }), { hit: 0, of: 0 });
  return { droppedWrong: sum(droppedByKind), droppedByKind, keptRight: sum(keptByStyle), keptByStyle, outcomes };
}

const pct = (s: Share) => `${s.of === 0 ? "-" : ((100 * s.hit) / s.of).toFixed(0)}% (${s.hit}/${s.of})`;

export function report(summary: EvalSummary): string {
  const lines = [
    `unsupported sentences dropped: ${pct(summary.droppedWrong)}`,
    ...[...summary.droppedByKind].map(([k, s]) => `  ${k.padEnd(10)} ${pct(s)}`),
    `supported sentences kept: ${pct(summary.keptRight)}`,
    ...[...summary.keptByStyle].map(([k, s]) => `  ${k.padEnd(11)} ${pct(s)}`),
    "wrong sentences kept:",
    ...summary.outcomes.flatMap((o) => o.sentences.filter((s) => !s.label.ok && s.dropped === null).map((s) => `  [${s.label.ok ? "" : s.label.kind}] ${s.label.s}`)),
    "supported sentences dropped:",
    ...summary.outcomes.flatMap((o) =>
      o.sentences.filter((s) => s.label.ok && s.dropped !== null).map((s) => `  [${s.dropped!.reason}: ${s.dropped!.detail}] ${s.label.s}`),
    ),
  ];
  return lines.join("\n");
}
