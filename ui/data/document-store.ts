// Documents, their chunks and vectors, and the sources an answer cites: every
// database operation on them, including the full-text query retrieval uses.
import type { DatabaseHandle } from "./database-handle";
import { decodeEmbedding, encodeEmbedding } from "./embedding";
import type { Row } from "./sql-values";

const CHUNK_ROWS_PER_INSERT = 100;
export type DocumentStatus = "indexing" | "ready" | "failed";

export interface DocumentRecord {
  id: string;
  threadId: string | null;
  name: string;
  format: string;
  sizeBytes: number;
  pages: number | null;
  chunkCount: number;
  status: DocumentStatus;
  createdAt: number;
}

export interface StoredChunk {
  id: string;
  ordinal: number;
  label: string;
  text: string;
}

export interface Passage {
  chunkId: string;
  documentId: string;
  file: string;
  label: string;
  text: string;
  vector?: Float32Array;
  score?: number;
}

export interface SourceRecord {
  documentId: string;
  file: string;
  where: string;
  quote: string;
}

const STOP_WORDS = new Set(
  (
    "a an the and or but if of to in on at by for with from as is are was were be been being do does did have has had it its this that these those " +
    "i you he she we they me my your our their what which who whom when where why how can could should would will shall may might must not no yes " +
    "about into over under than then there here so such very just also any all some yang dan atau di ke dari untuk dengan pada adalah itu ini apa " +
    "siapa kapan dimana mengapa bagaimana berapa saya kamu anda dia kami kita mereka tidak ada akan sudah bisa dapat juga"
  ).split(" "),
);
const MAX_TERMS = 24;

/** The FTS5 match expression of a question, or null when nothing in it can be searched. */
export function documentMatchExpression(question: string): string | null {
  const tokens = question
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((t) => [...t].length >= 2);
  const meaningful = tokens.filter((t) => !STOP_WORDS.has(t));
  const chosen = [...new Set(meaningful.length > 0 ? meaningful : tokens)].slice(0, MAX_TERMS);
  if (chosen.length === 0) return null;
  return chosen.map((t) => `"${t.replace(/"/g, "")}"`).join(" OR ");
}

const DOCUMENT_COLUMNS = "id, thread_id, name, format, size_bytes, pages, chunk_count, status, created_at";

function documentOf(r: Row): DocumentRecord {
  return {
    id: String(r.id),
    threadId: r.thread_id === null ? null : String(r.thread_id),
    name: String(r.name),
    format: String(r.format),
    sizeBytes: Number(r.size_bytes),
    pages: r.pages === null ? null : Number(r.pages),
    chunkCount: Number(r.chunk_count),
    status: String(r.status) as DocumentStatus,
    createdAt: Number(r.created_at),
  };
}

const PASSAGE_COLUMNS = "c.id AS chunk_id, c.document_id, d.name AS file, c.label, c.text";

function passageOf(r: Row): Passage {
  const p: Passage = { chunkId: String(r.chunk_id), documentId: String(r.document_id), file: String(r.file), label: String(r.label), text: String(r.text) };
  if (r.embedding instanceof Uint8Array) p.vector = decodeEmbedding(r.embedding);
  return p;
}

/** Each vector divided by its length; a zero vector stays zero. */
export function normalise(vector: ArrayLike<number>): Float32Array {
  let sum = 0;
  for (let i = 0; i < vector.length; i++) sum += (vector[i] as number) ** 2;
  const norm = Math.sqrt(sum);
  const out = new Float32Array(vector.length);
  for (let i = 0; i < vector.length; i++) out[i] = norm === 0 ? 0 : (vector[i] as number) / norm;
  return out;
}

export class DocumentStore {
  constructor(private readonly db: DatabaseHandle) {}

  async createDocument(d: Omit<DocumentRecord, "chunkCount" | "status">): Promise<void> {
    await this.db.run(`INSERT INTO documents (${DOCUMENT_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, 0, 'indexing', ?)`, [
      d.id,
      d.threadId,
      d.name,
      d.format,
      d.sizeBytes,
      d.pages,
      d.createdAt,
    ]);
  }

  async addChunks(documentId: string, chunks: readonly StoredChunk[]): Promise<void> {
    await this.db.transaction(async (tx) => {
      // Many rows per statement: one round trip through the host per hundred chunks.
      for (let i = 0; i < chunks.length; i += CHUNK_ROWS_PER_INSERT) {
        const rows = chunks.slice(i, i + CHUNK_ROWS_PER_INSERT);
        await tx.run(
          `INSERT INTO chunks (id, document_id, ordinal, label, text) VALUES ${rows.map(() => "(?, ?, ?, ?, ?)").join(", ")}`,
          rows.flatMap((c) => [c.id, documentId, c.ordinal, c.label, c.text]),
        );
      }
      await tx.run("UPDATE documents SET chunk_count = (SELECT count(*) FROM chunks WHERE document_id = ?) WHERE id = ?", [documentId, documentId]);
    });
  }

  async setEmbeddings(documentId: string, vectors: readonly { ordinal: number; vector: ArrayLike<number> }[]): Promise<void> {
    await this.db.transaction(async (tx) => {
      for (const v of vectors) {
        await tx.run("UPDATE chunks SET embedding = ? WHERE document_id = ? AND ordinal = ?", [encodeEmbedding(v.vector), documentId, v.ordinal]);
      }
    });
  }

  async setStatus(documentId: string, status: DocumentStatus): Promise<void> {
    await this.db.run("UPDATE documents SET status = ? WHERE id = ?", [status, documentId]);
  }

  async getDocument(id: string): Promise<DocumentRecord | null> {
    const r = await this.db.get(`SELECT ${DOCUMENT_COLUMNS} FROM documents WHERE id = ?`, [id]);
    return r ? documentOf(r) : null;
  }

  async listForThread(threadId: string): Promise<DocumentRecord[]> {
    const rows = await this.db.all(`SELECT ${DOCUMENT_COLUMNS} FROM documents WHERE thread_id = ? ORDER BY created_at, id`, [threadId]);
    return rows.map(documentOf);
  }

  async bindToThread(documentIds: readonly string[], threadId: string): Promise<void> {
    if (documentIds.length === 0) return;
    await this.db.run(
      `UPDATE documents SET thread_id = ? WHERE thread_id IS NULL AND id IN (${documentIds.map(() => "?").join(", ")})`,
      [threadId, ...documentIds],
    );
  }

  async removeDocument(id: string): Promise<void> {
    await this.db.transaction(async (tx) => {
      await tx.run("DELETE FROM chunks WHERE document_id = ?", [id]);
      await tx.run("DELETE FROM documents WHERE id = ?", [id]);
    });
  }

  async purgeStaged(beforeMs: number): Promise<number> {
    return this.db.transaction(async (tx) => {
      const row = await tx.get("SELECT count(*) AS n FROM documents WHERE thread_id IS NULL AND created_at < ?", [beforeMs]);
      await tx.run("DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE thread_id IS NULL AND created_at < ?)", [beforeMs]);
      await tx.run("DELETE FROM documents WHERE thread_id IS NULL AND created_at < ?", [beforeMs]);
      return Number(row?.n ?? 0);
    });
  }

  async vectorsForThread(threadId: string): Promise<Passage[]> {
    const rows = await this.db.all(
      `SELECT ${PASSAGE_COLUMNS}, c.embedding FROM chunks c JOIN documents d ON d.id = c.document_id
       WHERE d.thread_id = ? AND d.status = 'ready' AND c.embedding IS NOT NULL ORDER BY d.created_at, c.ordinal`,
      [threadId],
    );
    return rows.map(passageOf);
  }

  async keywordSearch(threadId: string, question: string, limit: number): Promise<Passage[]> {
    const match = documentMatchExpression(question);
    if (match === null) return [];
    const rows = await this.db.all(
      `SELECT ${PASSAGE_COLUMNS} FROM chunks_fts JOIN chunks c ON c.rid = chunks_fts.rowid JOIN documents d ON d.id = c.document_id
       WHERE chunks_fts MATCH ? AND d.thread_id = ? AND d.status = 'ready' ORDER BY bm25(chunks_fts) LIMIT ?`,
      [match, threadId, limit],
    );
    return rows.map(passageOf);
  }

  async allPassages(threadId: string): Promise<Passage[]> {
    const rows = await this.db.all(
      `SELECT ${PASSAGE_COLUMNS} FROM chunks c JOIN documents d ON d.id = c.document_id
       WHERE d.thread_id = ? AND d.status = 'ready' ORDER BY d.created_at, d.id, c.ordinal`,
      [threadId],
    );
    return rows.map(passageOf);
  }

  async passagesOfDocument(documentId: string): Promise<Passage[]> {
    const rows = await this.db.all(
      `SELECT ${PASSAGE_COLUMNS} FROM chunks c JOIN documents d ON d.id = c.document_id WHERE c.document_id = ? ORDER BY c.ordinal`,
      [documentId],
    );
    return rows.map(passageOf);
  }

  async setSources(messageId: string, sources: readonly SourceRecord[]): Promise<void> {
    await this.db.transaction(async (tx) => {
      await tx.run("DELETE FROM message_sources WHERE message_id = ?", [messageId]);
      for (const [position, s] of sources.entries()) {
        await tx.run("INSERT INTO message_sources (message_id, position, document_id, file, place, quote) VALUES (?, ?, ?, ?, ?, ?)", [
          messageId,
          position,
          s.documentId,
          s.file,
          s.where,
          s.quote,
        ]);
      }
    });
  }

  async sourcesFor(messageIds: readonly string[]): Promise<Map<string, SourceRecord[]>> {
    const out = new Map<string, SourceRecord[]>();
    if (messageIds.length === 0) return out;
    const rows = await this.db.all(
      `SELECT message_id, document_id, file, place, quote FROM message_sources WHERE message_id IN (${messageIds.map(() => "?").join(", ")})
       ORDER BY message_id, position`,
      [...messageIds],
    );
    for (const r of rows) {
      const id = String(r.message_id);
      const list = out.get(id) ?? [];
      list.push({ documentId: String(r.document_id), file: String(r.file), where: String(r.place), quote: String(r.quote) });
      out.set(id, list);
    }
    return out;
  }
}
