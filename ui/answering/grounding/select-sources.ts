// Which passages a finished answer drew on, best first: these become its sources.
import { buildCorpus, type Passage } from "./corpus";
import { FUNCTION_WORDS } from "./grounding-data";
import { inNorm, isNotFoundStatement, quotedParts } from "./checker";
import { cutSentences } from "./sentences";
import { keysOf, nameCandidates, stem, wordsOf } from "./text";

export function selectSources<P extends Passage>(answer: string, passages: readonly P[], question: string): P[] {
  if (passages.length === 0 || answer.trim() === "") return [];
  const sentences = cutSentences(`${answer}\n`)
    .sentences.map((s) => s.trim())
    .filter((s) => s !== "" && !isNotFoundStatement(s));
  if (sentences.length === 0) return [];

  const text = sentences.join(" ");
  const questionStems = new Set(wordsOf(question).map(stem));
  const keys = new Set(keysOf(text, "answer").filter((k) => k.kind !== "currency").map((k) => k.key));
  const names = new Set(nameCandidates(text, questionStems).map((n) => n.toLowerCase()));
  const quotes = quotedParts(text);
  const stems = new Set(
    wordsOf(text)
      .filter((w) => !FUNCTION_WORDS.has(w))
      .map(stem)
      .filter((s) => s.length >= 4 && !FUNCTION_WORDS.has(s) && !questionStems.has(s)),
  );

  const scored = passages.map((p, order) => {
    const c = buildCorpus([p], "");
    let score = 0;
    for (const q of quotes) if (inNorm(c.norm, q)) score += 10;
    for (const k of keys) if (c.keys.has(k)) score += 3;
    for (const n of names) if (c.words.has(n)) score += 2;
    if (stems.size > 0) score += (6 * [...stems].filter((s) => c.stems.has(s)).length) / stems.size;
    return { p, order, score };
  });
  const best = Math.max(...scored.map((s) => s.score));
  if (best <= 0) return [];
  const floor = Math.max(2, 0.45 * best);
  const seen = new Set<string>();
  return scored
    .filter((s) => s.score >= floor)
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .filter(({ p }) => {
      const id = JSON.stringify([p.file, p.label, p.text]);
      if (seen.has(id)) return false;
      seen.add(id);
      return true;
    })
    .map((s) => s.p);
}
