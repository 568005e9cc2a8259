// The PDF text source over pdf.js (its build for older engines, which the web views
// of some systems are). In the page, PDFs are parsed in a worker whose script is
// embedded in the executable and served beside the page (same origin: the content
// policy's script-src 'self' covers it; no eval, no network). pdf.js itself is not in
// the UI's bundle: the bundler turns the two imports below into imports of the files
// served beside it, so they load on the first PDF. Where no worker can start (tests
// under Node, a shell that refuses one), pdf.js runs in the page's own thread from the
// worker's file, and the reader yields after every page.
import { DocumentError } from "./document-error";
import type { PdfDocument, PdfTextSource } from "./extract-document";

type PdfJs = typeof import("pdfjs-dist/legacy/build/pdf.mjs");

interface TextItem {
  str?: string;
  hasEOL?: boolean;
}

export const PDF_WORKER_FILE = "pdf-worker.js";
const WORKER_START_MS = 15_000;

export interface Library {
  pdfjs: PdfJs;
  /** The worker every document shares, or null to parse in this thread. */
  worker: InstanceType<PdfJs["PDFWorker"]> | null;
}

/** The page's pdf.js worker once it said it is ready; null where none can start. */
async function startWorker(): Promise<Worker | null> {
  const g = globalThis as { Worker?: typeof Worker; location?: Location; window?: unknown };
  if (typeof g.Worker !== "function" || !g.location || !g.window) return null;
  let worker: Worker;
  try {
    worker = new g.Worker(new URL(PDF_WORKER_FILE, g.location.href), { type: "module" });
  } catch {
    return null;
  }
  const ready = await new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), WORKER_START_MS);
    const done = (ok: boolean) => {
      clearTimeout(timer);
      resolve(ok);
    };
    // The worker's first message is its "ready".
    worker.addEventListener("message", (e: MessageEvent) => done((e.data as { action?: string } | null)?.action === "ready"), { once: true });
    worker.addEventListener("error", () => done(false), { once: true });
  });
  if (ready) return worker;
  worker.terminate();
  return null;
}

/** Where pdf.js and its worker come from. */
export interface PdfLoaders {
  startWorker(): Promise<Worker | null>;
  pdfjs(): Promise<PdfJs>;
  /** The worker's code, for parsing in this thread. */
  workerCode(): Promise<unknown>;
}

const served: PdfLoaders = {
  startWorker,
  pdfjs: () => import("pdfjs-dist/legacy/build/pdf.mjs"),
  workerCode: () => import("pdfjs-dist/legacy/build/pdf.worker.mjs"),
};

async function load(from: PdfLoaders): Promise<Library> {
  const started = await from.startWorker();
  try {
    if (!started) (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await from.workerCode();
    const pdfjs = await from.pdfjs();
    return { pdfjs, worker: started ? new pdfjs.PDFWorker({ port: started as never }) : null };
  } catch (e) {
    started?.terminate();
    throw e;
  }
}

/** pdf.js with its worker, loaded on first use. A load that failed (a served file that did not come) is tried again by the next PDF. */
export function libraryLoader(from: PdfLoaders): () => Promise<Library> {
  let loaded: Promise<Library> | null = null;
  return () => {
    loaded ??= load(from).catch((e: unknown) => {
      loaded = null;
      throw e;
    });
    return loaded;
  };
}

const library = libraryLoader(served);

/** Whether PDFs are parsed off the page's thread (figures and tests ask). */
export async function pdfWorkerRunning(): Promise<boolean> {
  return (await library()).worker !== null;
}

/** A page's text: its items in order, each followed by a line break when it ends a line, else a space. */
export function pageTextOf(items: readonly TextItem[]): string {
  return items.map((i) => `${i.str ?? ""}${i.hasEOL ? "\n" : " "}`).join("");
}

function openFailure(e: unknown): DocumentError {
  const name = e instanceof Error ? e.name : "";
  if (name === "PasswordException") return new DocumentError("locked", "The PDF is protected by a password.");
  const message = e instanceof Error && e.message ? `${name || "Error"}: ${e.message.slice(0, 200)}` : "";
  return new DocumentError("corrupt", message || "The PDF could not be opened.");
}

export const pdfTextSource: PdfTextSource = {
  async open(bytes: Uint8Array): Promise<PdfDocument> {
    const { pdfjs, worker } = await library();
    const task = pdfjs.getDocument({
      // The worker takes the bytes over: the caller's copy stays whole.
      data: worker ? bytes.slice() : bytes,
      ...(worker ? { worker } : {}),
      disableFontFace: true,
      useSystemFonts: false,
      useWorkerFetch: false,
      stopAtErrors: false,
      verbosity: 0,
      enableXfa: false,
      isOffscreenCanvasSupported: false,
    });
    let doc: Awaited<typeof task.promise>;
    try {
      doc = await task.promise;
    } catch (e) {
      await task.destroy().catch(() => undefined);
      throw openFailure(e);
    }
    return {
      numPages: doc.numPages,
      async pageText(n: number): Promise<string> {
        const page = await doc.getPage(n);
        try {
          const content = await page.getTextContent();
          return pageTextOf(content.items as TextItem[]);
        } finally {
          page.cleanup();
        }
      },
      async destroy(): Promise<void> {
        await task.destroy().catch(() => undefined);
      },
    };
  },
};
