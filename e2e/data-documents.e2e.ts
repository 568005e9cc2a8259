// The document store against the real host and the real encrypted database:
// documents and chunks with their vectors, binding to chats, the full-text query
// retrieval uses, staged documents purged, and the sources of answers.
import { beforeEach, describe, expect, it } from "vitest";
import { chunkDocument } from "../ui/documents/chunker";
import { DocumentService, searchErrorText } from "../ui/documents/document-service";
import { ConversationStore, DocumentStore, documentMatchExpression, normalise, type DatabaseHandle } from "../ui/data";
import { hostWithDatabases } from "./support/host-databases";

const KEY = "d0".repeat(32);
const env = hostWithDatabases("docs", KEY);
let db: DatabaseHandle;
let docs: DocumentStore;
let chats: ConversationStore;


beforeEach(async () => {
  db = await env.fresh();
  docs = new DocumentStore(db);
  chats = new ConversationStore(db);
});

/** A document with its chunks (and vectors) stored, as indexing leaves it. */
async function indexed(id: string, name: string, text: string, threadId: string | null, createdAt = 1000, ready = true) {
  await docs.createDocument({ id, threadId: null, name, format: "txt", sizeBytes: text.length, pages: null, createdAt });
  const chunks = chunkDocument(id, [{ label: "part 1", text }]);
  await docs.addChunks(id, chunks);
  await docs.setEmbeddings(id, chunks.map((c, i) => ({ ordinal: c.ordinal, vector: normalise([i + 1, 2, 2]) })));
  if (ready) await docs.setStatus(id, "ready");
  if (threadId) await docs.bindToThread([id], threadId);
  return chunks;
}

describe("the document store", () => {
  it("stores a document, its chunks and their vectors, and hands them back as passages", async () => {
    const chat = await chats.createThread("Lease");
    const chunks = await indexed("doc0000001", "lease.txt", "The rent is 900 EUR per month. The deposit is two months of rent.", chat.id);
    expect(await docs.getDocument("doc0000001")).toMatchObject({ threadId: chat.id, name: "lease.txt", chunkCount: chunks.length, status: "ready" });
    const vectors = await docs.vectorsForThread(chat.id);
    expect(vectors).toHaveLength(1);
    expect(vectors[0]).toMatchObject({ chunkId: chunks[0]!.id, documentId: "doc0000001", file: "lease.txt", label: "part 1" });
    expect([...vectors[0]!.vector!].map((v) => Math.round(v * 1000) / 1000)).toEqual([0.333, 0.667, 0.667]);
    expect((await docs.allPassages(chat.id)).map((p) => p.text)).toEqual([chunks[0]!.text]);
    expect(await docs.passagesOfDocument("doc0000001")).toHaveLength(1);
  });

  it("binds only unattached documents, and searches only the chat's ready ones", async () => {
    const a = await chats.createThread("A");
    const b = await chats.createThread("B");
    await indexed("doca000001", "a.txt", "Penalty for late payment is five percent.", a.id);
    await indexed("docb000001", "b.txt", "Penalty clauses elsewhere.", b.id);
    await indexed("docc000001", "c.txt", "Penalty still indexing.", a.id, 1000, false);
    await docs.bindToThread(["docb000001"], a.id);
    expect((await docs.getDocument("docb000001"))?.threadId).toBe(b.id);
    await docs.bindToThread([], a.id);
    const hits = await docs.keywordSearch(a.id, "What is the penalty for late payment?", 10);
    expect(hits.map((h) => h.documentId)).toEqual(["doca000001"]);
    expect(await docs.keywordSearch(a.id, "? ! a", 10)).toEqual([]);
  });

  it.each<[string, string | null]>([
    ["What is the penalty for late payment?", '"penalty" OR "late" OR "payment"'],
    ["what is this", '"what" OR "is" OR "this"'],
    ['Kapan "tenggat" pembayaran? tenggat', '"tenggat" OR "pembayaran"'],
    ["a ? b ! c", null],
  ])("searches %j as %j", (question, expression) => {
    expect(documentMatchExpression(question)).toBe(expression);
  });

  it("purges unattached documents older than the cut, with their chunks, and nothing else", async () => {
    const chat = await chats.createThread("Kept");
    await indexed("old0000001", "old.txt", "Old staged text here.", null, 100);
    await indexed("new0000001", "new.txt", "New staged text here.", null, 5000);
    await indexed("att0000001", "att.txt", "Attached text here.", chat.id, 100);
    expect(await docs.purgeStaged(1000)).toBe(1);
    expect(await docs.getDocument("old0000001")).toBeNull();
    expect(await db.get("SELECT count(*) AS n FROM chunks WHERE document_id = 'old0000001'")).toEqual({ n: 0 });
    expect(await docs.getDocument("new0000001")).not.toBeNull();
    expect(await docs.getDocument("att0000001")).not.toBeNull();
    // The full-text index lost the purged rows too.
    expect(await db.get("SELECT count(*) AS n FROM chunks_fts WHERE chunks_fts MATCH 'old'")).toEqual({ n: 0 });
  });

  it("removes a document with its chunks", async () => {
    await indexed("gone000001", "gone.txt", "Text to remove.", null);
    await docs.removeDocument("gone000001");
    expect(await db.get("SELECT (SELECT count(*) FROM documents) AS d, (SELECT count(*) FROM chunks) AS c")).toEqual({ d: 0, c: 0 });
  });

  it("replaces an answer's sources and reads them back in order, by message", async () => {
    const s = (n: number) => ({ documentId: "d", file: "f.pdf", where: `p. ${n}`, quote: `quote ${n}` });
    await docs.setSources("m1", [s(1), s(2)]);
    await docs.setSources("m1", [s(3), s(1)]);
    await docs.setSources("m2", [s(9)]);
    const got = await docs.sourcesFor(["m1", "m2", "m3"]);
    expect(Object.fromEntries(got)).toEqual({ m1: [s(3), s(1)], m2: [s(9)] });
    expect((await docs.sourcesFor([])).size).toBe(0);
  });

  it("serves the chat pipeline: ready documents, whole small ones merged, all passages, failures told first", async () => {
    const chat = await chats.createThread("Notes");
    const service = new DocumentService({ store: docs });
    expect(await service.has(chat.id)).toBe(false);
    const long = Array.from({ length: 30 }, (_, i) => `Sentence ${i} of the memo has a few words in it.`).join(" ");
    await indexed("memo000001", "memo.txt", long, chat.id);
    await indexed("wait000001", "wait.txt", "Still being indexed here.", chat.id, 1000, false);
    expect(await service.has(chat.id)).toBe(true);
    // 300 words in overlapping chunks come back as one merged passage.
    const whole = await service.wholeDocument("memo000001");
    expect(whole?.map((p) => p.text)).toEqual([long]);
    expect(await service.wholeDocument("wait000001")).toBeNull();
    expect((await service.allPassages(chat.id)).map((p) => p.documentId)).toEqual(["memo000001"]);
    expect((await service.retrieve(chat.id, "memo sentence")).passages.map((p) => p.documentId)).toEqual(["memo000001"]);

    const told: string[] = [];
    const broken = new DocumentService({ store: docs, onError: (e) => told.push(searchErrorText(e)), embedQuestion: async () => [1, 0, 0] });
    // A store that cannot be read: the search fails, and the pipeline is told why.
    await db.exec("ALTER TABLE chunks RENAME TO chunks_away");
    await expect(broken.retrieve(chat.id, "memo")).rejects.toThrow();
    expect(told).toHaveLength(1);
    expect(told[0]).toMatch(/^DatabaseError: /);
  });
});
