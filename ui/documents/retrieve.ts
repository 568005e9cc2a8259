// Which passages of a chat's documents go into an answer: small sets whole, a spread
// for summaries, else vector and keyword search fused by reciprocal rank fusion.
import { normalise, type DocumentStore, type StoredPassage } from "../data";

export type Passage = StoredPassage;

export interface RetrieveOptions {
  topK: number;
  maxWords: number;
  candidates: number;
  wholeWords: number;
}

export const DEFAULT_RETRIEVE: RetrieveOptions = { topK: 3, maxWords: 330, candidates: 12, wholeWords: 400 };

const RRF_K = 60;
const FOCUS_MARGIN = 0.05;
const MAX_OVERLAP = 40;

export const QUERY_INSTRUCTION = "Instruct: Given a question about a document, retrieve the passages that answer it\nQuery: ";

export type RetrieveHow = "none" | "whole" | "spread" | "search" | "words";

export interface RetrieveResult {
  passages: Passage[];
  how: RetrieveHow;
  usedMeaning: boolean;
}

export interface RetrieveDeps {
  store: Pick<DocumentStore, "allPassages" | "vectorsForThread" | "keywordSearch">;
  embedQuestion?: (text: string) => Promise<ArrayLike<number> | null>;
}

// A summary of the document, as clause answers read it too: a summary word followed by a
// topic that is not the document ("key points about the deposit clause") asks about that
// topic, and is searched for like any other question.
const DOCUMENT = "(?:document|doc|file|contract|agreement|lease|pdf|docx|paper|report|text|notes|letter|article)s?";
const REFERENCE = `(?:(?:this|the|that|my|our|attached|uploaded)\\s+${DOCUMENT}|${DOCUMENT}|this|that|it)`;
const NO_TOPIC = `(?!\\s+(?:of|in|from|for|on|about|regarding|concerning)\\s+(?!${REFERENCE}\\b))`;
const FILLER = "(?:\\s+(?:please|for me|for us|briefly|quickly|in short|in a nutshell|in (?:a )?few (?:words|sentences|lines)))*";
const END = "\\s*[.?!]*\\s*$";
const SUMMARY = new RegExp(
  [
    `\\b(?:summary|overview|(?:key|main) (?:points?|takeaways?)|takeaways?|highlights?|gist|synopsis|recap|tl\\s*[;:]?\\s*dr)\\b${NO_TOPIC}`,
    `\\b(?:summar(?:i[sz]e|ise)|sum up|recap|outline)(?:\\s+${REFERENCE})?${FILLER}${END}`,
    `\\b(?:what(?:['’]s|s| is| are)?|tell me(?: what)?|explain(?: what)?|describe(?: what)?)\\s+${REFERENCE}(?:\\s+is)?(?:\\s+all)?\\s+about${END}`,
    `\\b(?:tell me about|describe|explain|what(?:['’]s|s)?(?: is)? (?:in|inside)|what does)\\s+${REFERENCE}(?:\\s+(?:say|cover|contain))?${FILLER}${END}`,
    "\\b(?:ringkas\\w*|rangkum\\w*|intisari)\\b",
  ].join("|"),
  "i",
);

export function hasSummaryIntent(question: string): boolean {
  return SUMMARY.test(question);
}

const wordsOf = (text: string) => text.split(/\s+/).filter((w) => w !== "");
export const wordCount = (text: string) => wordsOf(text).length;

/** Overlapping chunks of one place joined back into one passage each. */
export function mergePassages(passages: readonly Passage[]): Passage[] {
  const out: Passage[] = [];
  // The words of the last merged passage, kept rather than split again at every join.
  let lastWords: string[] = [];
  for (const p of passages) {
    const prev = out[out.length - 1];
    const b = wordsOf(p.text);
    if (!prev || prev.documentId !== p.documentId || prev.label !== p.label) {
      out.push({ ...p });
      lastWords = b;
      continue;
    }
    const a = lastWords;
    let n = Math.min(MAX_OVERLAP, a.length, b.length);
    // Word by word, stopping at the first difference: no texts built per try.
    const overlaps = (k: number) => {
      for (let i = 0; i < k; i++) if (a[a.length - k + i] !== b[i]) return false;
      return true;
    };
    while (n > 0 && !overlaps(n)) n--;
    if (n === 0) {
      prev.text = `${prev.text}\n${p.text}`;
      lastWords = a.concat(b);
      continue;
    }
    // The rest of the new text after its n-th word, with its own spacing.
    prev.text += p.text.replace(new RegExp(`^\\s*(?:\\S+\\s+){${n - 1}}\\S+`), "");
    lastWords = a.concat(b.slice(n));
  }
  return out;
}

/** At most `k` passages within `words`; one that would pass the budget is skipped, the first is always taken. */
export function fitToBudget(passages: readonly Passage[], k: number, words: number): Passage[] {
  const out: Passage[] = [];
  let total = 0;
  for (const p of passages) {
    if (out.length >= k) break;
    const n = wordCount(p.text);
    if (out.length > 0 && total + n > words) continue;
    out.push(p);
    total += n;
  }
  return out;
}

const scored = (ps: readonly Passage[], score: number) => ps.map((p) => ({ ...p, score }));

export async function retrievePassages(deps: RetrieveDeps, threadId: string, question: string, options: RetrieveOptions = DEFAULT_RETRIEVE): Promise<RetrieveResult> {
  const all = await deps.store.allPassages(threadId);
  if (all.length === 0) return { passages: [], how: "none", usedMeaning: false };
  const merged = mergePassages(all);
  const wordsByDoc = new Map<string, number>();
  for (const p of merged) wordsByDoc.set(p.documentId, (wordsByDoc.get(p.documentId) ?? 0) + wordCount(p.text));
  const total = [...wordsByDoc.values()].reduce((a, b) => a + b, 0);
  const summary = hasSummaryIntent(question);

  if (total <= options.wholeWords && (wordsByDoc.size === 1 || summary)) return { passages: scored(merged, 1), how: "whole", usedMeaning: false };

  if (summary) {
    const n = all.length;
    const picks = n <= options.topK ? all : Array.from({ length: options.topK }, (_, r) => all[Math.round((r * (n - 1)) / (options.topK - 1))]!);
    return { passages: fitToBudget(scored(picks, 1), options.topK, 2 * options.maxWords), how: "spread", usedMeaning: false };
  }

  // Vector search: a failed embedding counts as none.
  let vectorList: Passage[] = [];
  const bestByDoc = new Map<string, number>();
  const raw = await deps.embedQuestion?.(QUERY_INSTRUCTION + question).catch(() => null);
  if (raw) {
    const q = normalise(raw);
    const scoredChunks = (await deps.store.vectorsForThread(threadId)).map((p, i) => {
      let dot = 0;
      const v = p.vector ?? new Float32Array(0);
      for (let d = 0; d < Math.min(v.length, q.length); d++) dot += (v[d] as number) * (q[d] as number);
      return { p, dot, i };
    });
    scoredChunks.sort((a, b) => b.dot - a.dot || a.i - b.i);
    for (const { p, dot } of scoredChunks) if (!bestByDoc.has(p.documentId)) bestByDoc.set(p.documentId, dot);
    vectorList = scoredChunks.slice(0, options.candidates).map(({ p }) => p);
  }
  const usedMeaning = vectorList.length > 0;
  const keywordList = await deps.store.keywordSearch(threadId, question, options.candidates);

  // Reciprocal rank fusion; ties keep the order chunks were first met.
  const fused = new Map<string, { p: Passage; score: number; first: number }>();
  let met = 0;
  for (const list of [vectorList, keywordList]) {
    list.forEach((p, position) => {
      const entry = fused.get(p.chunkId) ?? { p, score: 0, first: met++ };
      entry.score += 1 / (RRF_K + position + 1);
      fused.set(p.chunkId, entry);
    });
  }
  const ranked = [...fused.values()].sort((a, b) => b.score - a.score || a.first - b.first);

  let focus: string | null = null;
  const keywordDocs = new Set(keywordList.map((p) => p.documentId));
  if (keywordDocs.size === 1) focus = [...keywordDocs][0]!;
  else if (keywordList.length === 0 && bestByDoc.size > 0) {
    const best = [...bestByDoc.entries()].sort((a, b) => b[1] - a[1]);
    if (best.length === 1 || best[0]![1] - best[1]![1] >= FOCUS_MARGIN) focus = best[0]![0];
  }

  if (ranked.length === 0) return { passages: [], how: "none", usedMeaning };
  if (focus !== null && wordsByDoc.size > 1 && (wordsByDoc.get(focus) ?? Infinity) <= options.wholeWords) {
    return { passages: scored(merged.filter((p) => p.documentId === focus), 1), how: "whole", usedMeaning };
  }
  if ((wordsByDoc.size === 1 && total <= options.wholeWords) || total <= options.wholeWords) return { passages: scored(merged, 1), how: "whole", usedMeaning };
  const passages = fitToBudget(
    // The vectors stay here: what goes on is text.
    ranked.map(({ p: { vector: _vector, ...p }, score }) => ({ ...p, score })),
    options.topK,
    options.maxWords,
  );
  return { passages, how: usedMeaning ? "search" : "words", usedMeaning };
}
