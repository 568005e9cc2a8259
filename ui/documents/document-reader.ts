// An attachment read on the spot: its size checked, its bytes read through the host,
// its text extracted and indexed, and one status for the composer at the end.
import type { FilePort } from "../bridge";
import { detectFormat } from "./detect-format";
import { DocumentError, type DocumentFormat, type ExtractedDocument } from "./document-error";
import { extractDocument, type PdfTextSource } from "./extract-document";
import type { IndexResult } from "./index-document";
import { wordCount } from "./retrieve";

export const MAX_FILE_BYTES = 50_000_000;
const READ_PIECE_BYTES = 4 * 1024 * 1024;
const WORDS_PER_PAGE = 400;

export interface Attachment {
  id: string;
  name: string;
  mimeType: string | null;
  path: string;
  kind: "image" | "document";
  sizeBytes: number;
}

export type ReaderStatus = "ready" | "locked" | "scan" | "unsupported" | "failed" | "too_big";

export interface ReaderResult {
  status: ReaderStatus;
  pages?: number;
  sizeBytes?: number;
  documentId?: string;
  /** The reason, in words, when the status is not ready. */
  message?: string;
}

export interface ReaderDeps {
  fs: Pick<FilePort, "stat" | "readRange">;
  /** Indexes the extracted units (inside the engine manager's embedder gate, in bulk). */
  index(input: { name: string; format: DocumentFormat; sizeBytes: number; extracted: ExtractedDocument }, onProgress: (f: number) => void, isCancelled: () => boolean): Promise<IndexResult>;
  /** Removes an indexed document (an attachment taken off before sending). */
  remove(documentId: string): Promise<void>;
  pdf?: PdfTextSource | null;
  /** A document became ready: the chat pipeline warms it up. */
  onReady?: (documentId: string) => void;
  yieldToUi?: () => Promise<void>;
}

export class DocumentReader {
  private readonly cancelled = new Set<string>();
  private readonly running = new Set<string>();

  constructor(private readonly deps: ReaderDeps) {}

  get readsDocuments(): boolean {
    return true;
  }

  cancel(attachmentId: string): void {
    if (this.running.has(attachmentId)) this.cancelled.add(attachmentId);
  }

  async discard(attachment: { documentId?: string }): Promise<void> {
    if (attachment.documentId) await this.deps.remove(attachment.documentId);
  }

  async read(attachment: Attachment, onProgress: (percent: number) => void = () => undefined): Promise<ReaderResult> {
    const stat = await this.deps.fs.stat(attachment.path).catch(() => null);
    if (!stat) return { status: "failed", message: "The file could not be found." };
    if (stat.size > MAX_FILE_BYTES) return { status: "too_big", sizeBytes: stat.size };
    if (attachment.kind === "image") {
      onProgress(100);
      return { status: "ready", pages: 1, sizeBytes: stat.size };
    }
    const format = detectFormat(attachment.name, attachment.mimeType);
    if (format === null) return { status: "unsupported" };

    this.running.add(attachment.id);
    const isCancelled = () => this.cancelled.has(attachment.id);
    try {
      const bytes = await this.readAll(attachment.path, stat.size, isCancelled);
      const extracted = await extractDocument(format, bytes, {
        pdf: this.deps.pdf ?? null,
        isCancelled,
        onProgress: (f) => onProgress(Math.round(f * 10)),
        ...(this.deps.yieldToUi ? { yieldToUi: this.deps.yieldToUi } : {}),
      });
      onProgress(10);
      const indexed = await this.deps.index(
        { name: attachment.name, format, sizeBytes: stat.size, extracted },
        (f) => onProgress(10 + Math.round(f * 90)),
        isCancelled,
      );
      this.deps.onReady?.(indexed.documentId);
      const words = extracted.units.reduce((n, u) => n + wordCount(u.text), 0);
      const pages = extracted.pages ?? Math.max(1, Math.ceil(words / WORDS_PER_PAGE));
      return { status: "ready", pages, sizeBytes: stat.size, documentId: indexed.documentId };
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      if (e instanceof DocumentError) {
        if (e.kind === "locked") return { status: "locked", message };
        if (e.kind === "scanned") return { status: "scan", message };
        if (e.kind === "unsupported") return { status: "unsupported", message };
      }
      return { status: "failed", message };
    } finally {
      this.running.delete(attachment.id);
      this.cancelled.delete(attachment.id);
    }
  }

  private async readAll(path: string, size: number, isCancelled: () => boolean): Promise<Uint8Array> {
    const out = new Uint8Array(size);
    let at = 0;
    while (at < size) {
      if (isCancelled()) throw new DocumentError("cancelled");
      const piece = await this.deps.fs.readRange(path, at, Math.min(READ_PIECE_BYTES, size - at));
      if (piece.length === 0) break;
      out.set(piece.subarray(0, Math.min(piece.length, size - at)), at);
      at += piece.length;
    }
    // A file that shrank while being read ends where its bytes did.
    return at < size ? out.subarray(0, at) : out;
  }
}
