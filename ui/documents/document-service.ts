// What the chat pipeline reaches documents through: attach, ask, read whole, cite.
import type { DocumentStore, StoredSource } from "../data";
import { DEFAULT_RETRIEVE, mergePassages, retrievePassages, wordCount, type Passage, type RetrieveOptions } from "./retrieve";

export interface DocumentServiceDeps {
  store: DocumentStore;
  options?: RetrieveOptions;
  /** Told of every failed search before it is thrown on. */
  onError?: (error: unknown) => void;
  embedQuestion?: (text: string) => Promise<ArrayLike<number> | null>;
}

export class DocumentService {
  private readonly options: RetrieveOptions;

  constructor(private readonly deps: DocumentServiceDeps) {
    this.options = deps.options ?? DEFAULT_RETRIEVE;
  }

  attach(documentIds: string[], threadId: string): Promise<void> {
    return this.deps.store.bindToThread(documentIds, threadId);
  }

  async has(threadId: string): Promise<boolean> {
    return (await this.deps.store.listForThread(threadId)).some((d) => d.status === "ready");
  }

  async retrieve(threadId: string, question: string): Promise<{ passages: Passage[] }> {
    try {
      const found = await retrievePassages(
        { store: this.deps.store, ...(this.deps.embedQuestion ? { embedQuestion: this.deps.embedQuestion } : {}) },
        threadId,
        question,
        this.options,
      );
      return { passages: found.passages };
    } catch (e) {
      this.deps.onError?.(e);
      throw e;
    }
  }

  /** A ready document of 1 to `wholeWords` words, merged; null otherwise. */
  async wholeDocument(documentId: string): Promise<Passage[] | null> {
    const doc = await this.deps.store.getDocument(documentId);
    if (!doc || doc.status !== "ready") return null;
    // Every chunk holds at least one word the chunk before it did not: more chunks than
    // the word limit is too long, known without reading (and merging) them all.
    if (doc.chunkCount > this.options.wholeWords) return null;
    const merged = mergePassages(await this.deps.store.passagesOfDocument(documentId));
    const words = merged.reduce((n, p) => n + wordCount(p.text), 0);
    if (words < 1 || words > this.options.wholeWords) return null;
    return merged.map((p) => ({ ...p, score: 1 }));
  }

  async allPassages(threadId: string): Promise<Passage[]> {
    return mergePassages(await this.deps.store.allPassages(threadId)).map((p) => ({ ...p, score: 1 }));
  }

  saveSources(messageId: string, sources: StoredSource[]): Promise<void> {
    return this.deps.store.setSources(messageId, sources);
  }
}

/** The last search failure as the app keeps it: its name, ": " and its message, cut to 300 characters. */
export function searchErrorText(e: unknown): string {
  const name = e instanceof Error ? e.name : "Error";
  const message = e instanceof Error ? e.message : String(e);
  return `${name}: ${message}`.slice(0, 300);
}
