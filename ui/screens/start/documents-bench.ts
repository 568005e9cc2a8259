// Document reading measured inside the page that users have: a PDF waiting in the
// app's tmp folder is read and chunked (embedding excluded), then read and indexed
// by the app's own reader with the real embedding model, while a watcher notes the
// longest stretch the page could not answer. One JSON line goes to the console.
import type { NativeBridge } from "../../bridge";
import { DEFAULT_CHUNKING, chunkDocumentInSlices } from "../../documents/chunker";
import { extractDocument } from "../../documents/extract-document";
import { pdfTextSource, pdfWorkerRunning } from "../../documents/pdf-source";
import { yieldToUi } from "../../documents/yield-to-ui";
import type { AppStart } from "../shell/app-services";

export const DOCUMENTS_BENCH_FILE = "documents-bench.pdf";

export interface DocumentsFigures {
  pages: number;
  sizeBytes: number;
  chunks: number;
  /** Reading the bytes through the host, extracting and chunking. */
  extractMs: number;
  extractLongestTaskMs: number;
  /** The reader end to end: read, extract, chunk, embed, store. */
  indexMs: number;
  indexLongestTaskMs: number;
  /** Embedding the same chunks again, batch by batch, with the model loaded. */
  embedMs: number;
  /** PDFs were parsed in a worker, off the page's thread. */
  pdfWorker: boolean;
}

/** Notes the longest gap between turns of the page's task queue until stopped. */
function watchMainThread(): () => number {
  let last = performance.now();
  let longest = 0;
  let on = true;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    // A timer between turns keeps the watcher from crowding out the work it measures.
    if (on) setTimeout(() => channel.port2.postMessage(null), 1);
  };
  channel.port2.postMessage(null);
  return () => {
    on = false;
    channel.port1.close();
    return longest;
  };
}

export async function runDocumentsBench(bridge: NativeBridge, start: AppStart): Promise<void> {
  try {
    const started = await start();
    if (!started.ok) throw new Error(`the app could not start: ${started.reason}`);
    const services = started.services;
    const path = `${services.dirs.base}/tmp/${DOCUMENTS_BENCH_FILE}`;
    const stat = await bridge.fsStat(path);
    if (stat === null) throw new Error(`${path} is missing`);

    let stop = watchMainThread();
    let t = performance.now();
    const bytes = new Uint8Array(stat.size);
    for (let at = 0; at < stat.size; ) {
      const piece = await bridge.fsReadRange(path, at, Math.min(4 * 1024 * 1024, stat.size - at));
      bytes.set(piece, at);
      at += piece.length;
    }
    const doc = await extractDocument("pdf", bytes, { pdf: pdfTextSource, yieldToUi });
    const chunks = await chunkDocumentInSlices("bench", doc.units, DEFAULT_CHUNKING, yieldToUi);
    const extractMs = performance.now() - t;
    const extractLongestTaskMs = stop();

    stop = watchMainThread();
    t = performance.now();
    const read = await services.reader.read({ id: "bench", name: DOCUMENTS_BENCH_FILE, mimeType: "application/pdf", path, kind: "document", sizeBytes: stat.size });
    const indexMs = performance.now() - t;
    const indexLongestTaskMs = stop();
    if (read.status !== "ready") throw new Error(`the reader said ${read.status}: ${read.message ?? ""}`);

    t = performance.now();
    await services.engine.withEmbedder(async (embedder) => {
      for (let i = 0; i < chunks.length; i += 4) await embedder.embed(chunks.slice(i, i + 4).map((c) => c.text));
    });
    const embedMs = performance.now() - t;

    const figures: DocumentsFigures = {
      pages: doc.pages ?? 0,
      sizeBytes: stat.size,
      chunks: chunks.length,
      extractMs,
      extractLongestTaskMs,
      indexMs,
      indexLongestTaskMs,
      embedMs,
      pdfWorker: await pdfWorkerRunning(),
    };
    console.info(`velmora documents-bench: ${JSON.stringify(figures)}`);
    await services.dispose();
  } catch (e) {
    console.info(`velmora documents-bench: failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}
