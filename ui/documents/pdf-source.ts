// The PDF text source over pdf.js (its build for older engines, which the web views
// of some systems are). Its worker code is bundled with the UI and runs in
// the page's own thread (pdf.js's main-thread mode): no worker file, no network, no
// eval, nothing the content policy would have to allow. The reader yields to the UI
// after every page, which keeps the page responsive.
import { DocumentError } from "./document-error";
import type { PdfDocument, PdfTextSource } from "./extract-document";

type PdfJs = typeof import("pdfjs-dist/legacy/build/pdf.mjs");

interface TextItem {
  str?: string;
  hasEOL?: boolean;
}

let loaded: Promise<PdfJs> | null = null;

/** pdf.js and its worker code, loaded on first use. */
function library(): Promise<PdfJs> {
  loaded ??= (async () => {
    const worker = await import("pdfjs-dist/legacy/build/pdf.worker.mjs");
    (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = worker;
    return import("pdfjs-dist/legacy/build/pdf.mjs");
  })();
  return loaded;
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
    const pdfjs = await library();
    const task = pdfjs.getDocument({
      data: bytes,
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
