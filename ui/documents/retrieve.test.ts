import { describe, expect, it } from "vitest";
import { fitToBudget, hasSummaryIntent, mergePassages, retrievePassages, type Passage, type RetrieveDeps } from "./retrieve";

const w = (n: number, tag: string) => Array.from({ length: n }, (_, i) => `${tag}${i}`).join(" ");
const passage = (documentId: string, n: number, text: string, label = "part 1", vector?: number[]): Passage => ({
  chunkId: `${documentId}-${n}`,
  documentId,
  file: `${documentId}.txt`,
  label,
  text,
  ...(vector ? { vector: Float32Array.from(vector) } : {}),
});

/** The store's answers for one chat (the store's own queries are tested on the real database). */
function deps(all: Passage[], keyword: Passage[] = [], vector: number[] | null = null): RetrieveDeps {
  return {
    store: {
      allPassages: async () => all,
      vectorsForThread: async () => all.filter((p) => p.vector),
      keywordSearch: async () => keyword,
    },
    embedQuestion: async () => vector,
  };
}

describe("merging overlapping chunks", () => {
  it("joins chunks of one place at their longest overlap, else with a line break", () => {
    const merged = mergePassages([
      passage("d", 0, "one two three four"),
      passage("d", 1, "three four  five six"),
      passage("d", 2, "seven eight"),
      passage("d", 3, "x", "p. 2"),
    ]);
    expect(merged.map((p) => [p.label, p.text])).toEqual([
      ["part 1", "one two three four  five six\nseven eight"],
      ["p. 2", "x"],
    ]);
  });
});

describe("fitting to a budget", () => {
  it("always takes the first, skips what would pass the budget, and may add a later shorter one", () => {
    const ps = [passage("a", 0, w(400, "a")), passage("b", 0, w(100, "b")), passage("c", 0, w(20, "c")), passage("d", 0, w(5, "d"))];
    expect(fitToBudget(ps, 3, 330).map((p) => p.documentId)).toEqual(["a"]);
    expect(fitToBudget(ps, 3, 430).map((p) => p.documentId)).toEqual(["a", "c", "d"]);
  });
});

describe("retrieval", () => {
  it.each([["Summarize this"], ["Give me the key points"], ["what's the document about"], ["Tolong ringkaskan"], ["tl;dr"]])("%j asks for a summary", (q) => {
    expect(hasSummaryIntent(q)).toBe(true);
  });

  it("sends up to 400 words in all whole; past that, the one document the keywords found", async () => {
    const small = [passage("a", 0, w(250, "a")), passage("b", 0, w(150, "b"))];
    expect(await retrievePassages(deps(small), "t", "Summarize")).toMatchObject({ how: "whole", usedMeaning: false });
    const big = [passage("a", 0, w(251, "a")), passage("b", 0, w(150, "b"))];
    const r = await retrievePassages(deps(big, [big[1]!]), "t", "penalty");
    expect(r.how).toBe("whole");
    expect(r.passages.map((p) => p.documentId)).toEqual(["b"]);
  });

  it("answers a summary of a long document with its first, middle and last chunks within 660 words", async () => {
    const chunks = Array.from({ length: 40 }, (_, i) => passage("d", i, `${w(20, `c${i}x`)}`, `p. ${i + 1}`));
    const r = await retrievePassages(deps(chunks), "t", "Summarize the document");
    expect(r.how).toBe("spread");
    expect(r.passages.map((p) => p.chunkId)).toEqual(["d-0", "d-20", "d-39"]);
  });

  it("without a clear lead in meaning, the fused list decides, and keywords join it", async () => {
    const a = passage("a", 0, w(300, "a"), "p. 1", [1, 0]);
    const b = passage("b", 0, w(300, "b"), "p. 1", [0.96, 0.28]);
    // The question is closest to a (1.0) with b at 0.96: under the 0.05 margin, no focus.
    const r = await retrievePassages(deps([a, b], [], [1, 0]), "t", "which one");
    expect(r).toMatchObject({ how: "search", usedMeaning: true });
    expect(r.passages.map((p) => p.documentId)).toEqual(["a"]);
    expect(r.passages[0]).not.toHaveProperty("vector");
  });

  it("with no embedding model, keyword results alone (how words)", async () => {
    const a = passage("a", 0, w(300, "a"));
    const b = passage("b", 0, w(300, "b"));
    const r = await retrievePassages({ ...deps([a, b], [b, a]), embedQuestion: async () => Promise.reject(new Error("no embedder")) }, "t", "anything");
    expect(r).toMatchObject({ how: "words", usedMeaning: false });
    expect(r.passages.map((p) => p.documentId)).toEqual(["b"]);
  });

  it("nothing found and nothing stored are none", async () => {
    expect(await retrievePassages(deps([]), "t", "x")).toEqual({ passages: [], how: "none", usedMeaning: false });
    const big = [passage("a", 0, w(300, "a")), passage("b", 0, w(300, "b"))];
    expect(await retrievePassages(deps(big), "t", "x")).toEqual({ passages: [], how: "none", usedMeaning: false });
  });
});
