import { describe, expect, it } from "vitest";
import type { DocumentRecord } from "../data";
import { DocumentError } from "./document-error";
import { indexDocument, type IndexDeps } from "./index-document";

/** The store's writes as they would land, kept in memory (the store itself is tested on the real database). */
function memoryStore() {
  const documents = new Map<string, Partial<DocumentRecord>>();
  const chunks = new Map<string, { ordinal: number; text: string; vector?: number[] }[]>();
  const store: IndexDeps["store"] = {
    createDocument: async (d) => void documents.set(d.id, { ...d, status: "indexing" }),
    addChunks: async (id, cs) => void chunks.set(id, [...(chunks.get(id) ?? []), ...cs.map((c) => ({ ordinal: c.ordinal, text: c.text }))]),
    setEmbeddings: async (id, vs) => {
      for (const v of vs) chunks.get(id)!.find((c) => c.ordinal === v.ordinal)!.vector = [...(v.vector as Float32Array)];
    },
    setStatus: async (id, status) => void (documents.get(id)!.status = status),
    removeDocument: async (id) => {
      documents.delete(id);
      chunks.delete(id);
    },
  };
  return { store, documents, chunks };
}

const sentences = (n: number) => Array.from({ length: n }, (_, i) => `Sentence number ${i} has exactly seven words here.`).join(" ");
const input = (text: string) => ({ name: "a.txt", format: "txt" as const, sizeBytes: text.length, threadId: null, extracted: { units: [{ label: "part 1", text }], pages: null } });

describe("indexing a document", () => {
  it("embeds four chunks at a time, stores unit vectors and ends ready, with progress", async () => {
    const { store, documents, chunks } = memoryStore();
    const batches: number[] = [];
    const progress: number[] = [];
    const result = await indexDocument(
      { store, embed: async (texts) => (batches.push(texts.length), texts.map(() => [3, 4])), now: () => 7, newId: () => "doc1" },
      input(sentences(80)),
      (f) => progress.push(f),
    );
    expect(result).toEqual({ documentId: "doc1", pages: null, chunks: chunks.get("doc1")!.length });
    expect(batches.every((b) => b <= 4)).toBe(true);
    expect(batches.reduce((a, b) => a + b, 0)).toBe(result.chunks);
    expect(documents.get("doc1")).toMatchObject({ status: "ready", createdAt: 7, threadId: null });
    expect(chunks.get("doc1")!.every((c) => c.vector?.[0] === 0.6000000238418579 && c.vector?.[1] === 0.800000011920929)).toBe(true);
    expect(progress.at(-1)).toBe(1);
  });

  it.each<[string, Partial<IndexDeps>, string]>([
    ["the wrong number of vectors", { embed: async (t) => t.slice(1).map(() => [1]) }, "corrupt: The search model returned the wrong number of vectors."],
    ["a failing embedder", { embed: async () => Promise.reject(new DocumentError("corrupt", "engine gone")) }, "corrupt: engine gone"],
    ["a cancel", { isCancelled: () => true }, "cancelled: cancelled"],
  ])("leaves nothing behind after %s", async (_name, over, outcome) => {
    const { store, documents, chunks } = memoryStore();
    const error = await indexDocument({ store, embed: async (t) => t.map(() => [1]), now: () => 1, newId: () => "doc2", ...over }, input(sentences(20))).then(
      () => null,
      (e: DocumentError) => `${e.kind}: ${e.message}`,
    );
    expect(error).toBe(outcome);
    expect(documents.size + chunks.size).toBe(0);
  });

  it("a large document taken off while its chunks are stored stops there and leaves nothing", async () => {
    const { store, documents, chunks } = memoryStore();
    let stored = 0;
    const counting = { ...store, addChunks: async (id: string, cs: Parameters<typeof store.addChunks>[1]) => ((stored += 1), store.addChunks(id, cs)) };
    let embedded = 0;
    const error = await indexDocument(
      { store: counting, embed: async (t) => ((embedded += t.length), t.map(() => [1])), now: () => 1, newId: () => "doc3", isCancelled: () => stored >= 1 },
      input(sentences(20_000)),
    ).then(
      () => null,
      (e: DocumentError) => e.kind,
    );
    expect(error).toBe("cancelled");
    expect(stored).toBe(1);
    expect(embedded).toBe(0);
    expect(documents.size + chunks.size).toBe(0);
  });

  it("refuses a document without words before storing anything", async () => {
    const { store, documents } = memoryStore();
    await expect(indexDocument({ store, embed: async () => [], now: () => 1, newId: () => "d" }, input("   "))).rejects.toThrow("The document has no text in it.");
    expect(documents.size).toBe(0);
  });
});
