// A document's units chunked, embedded four chunks at a time and stored; either it
// ends ready or nothing of it is left.
import { normalise, type DocumentStore } from "../data";
import { DEFAULT_CHUNKING, chunkDocument, chunkDocumentInSlices, type ChunkOptions } from "./chunker";
import { DocumentError, type DocumentFormat, type ExtractedDocument } from "./document-error";

export interface IndexDeps {
  store: Pick<DocumentStore, "createDocument" | "addChunks" | "setEmbeddings" | "setStatus" | "removeDocument">;
  /** Texts to vectors, in order (the embedding engine, inside the engine manager's embedder gate). */
  embed(texts: string[]): Promise<ArrayLike<number>[]>;
  now(): number;
  newId(): string;
  yieldToUi?: () => Promise<void>;
  isCancelled?: () => boolean;
  chunking?: ChunkOptions;
  batch?: number;
}

export interface IndexInput {
  name: string;
  format: DocumentFormat;
  sizeBytes: number;
  extracted: ExtractedDocument;
  threadId: string | null;
}

export interface IndexResult {
  documentId: string;
  pages: number | null;
  chunks: number;
}

const CHUNKS_PER_STORE = 500;

export async function indexDocument(deps: IndexDeps, input: IndexInput, onProgress: (fraction: number) => void = () => undefined): Promise<IndexResult> {
  const documentId = deps.newId();
  const options = deps.chunking ?? DEFAULT_CHUNKING;
  const chunks = deps.yieldToUi
    ? await chunkDocumentInSlices(documentId, input.extracted.units, options, deps.yieldToUi)
    : chunkDocument(documentId, input.extracted.units, options);
  if (chunks.length === 0) throw new DocumentError("empty", "The document has no text in it.");
  await deps.store.createDocument({
    id: documentId,
    threadId: input.threadId,
    name: input.name,
    format: input.format,
    sizeBytes: input.sizeBytes,
    pages: input.extracted.pages,
    createdAt: deps.now(),
  });
  try {
    // Stored a slice at a time: a large file can be taken off while it is stored.
    for (let i = 0; i < chunks.length; i += CHUNKS_PER_STORE) {
      if (deps.isCancelled?.()) throw new DocumentError("cancelled");
      await deps.store.addChunks(documentId, chunks.slice(i, i + CHUNKS_PER_STORE));
      await deps.yieldToUi?.();
    }
    const batch = deps.batch ?? 4;
    for (let i = 0; i < chunks.length; i += batch) {
      if (deps.isCancelled?.()) throw new DocumentError("cancelled");
      const part = chunks.slice(i, i + batch);
      const vectors = await deps.embed(part.map((c) => c.text));
      if (vectors.length !== part.length) throw new DocumentError("corrupt", "The search model returned the wrong number of vectors.");
      await deps.store.setEmbeddings(
        documentId,
        part.map((c, k) => ({ ordinal: c.ordinal, vector: normalise(vectors[k]!) })),
      );
      onProgress(Math.min(1, (i + part.length) / chunks.length));
      await deps.yieldToUi?.();
    }
    await deps.store.setStatus(documentId, "ready");
  } catch (e) {
    await deps.store.removeDocument(documentId).catch(() => undefined);
    throw e;
  }
  return { documentId, pages: input.extracted.pages, chunks: chunks.length };
}
