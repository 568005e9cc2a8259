import { describe, expect, it, onTestFinished } from "vitest";
import { libraryLoader, pageTextOf, pdfTextSource, type Library } from "./pdf-source";
import "./test-support/node-polyfills";
import { textPdf } from "./test-support/text-pdf";

describe("the PDF text source", () => {
  it("joins a page's items, with line breaks where lines end", () => {
    expect(pageTextOf([{ str: "Hello", hasEOL: false }, { str: "world", hasEOL: true }, { str: "next" }])).toBe("Hello world\nnext ");
  });

  it("opens a PDF from bytes and gives each page's text", async () => {
    const doc = await pdfTextSource.open(textPdf([["The quick brown fox jumps over the lazy dog"]]));
    expect(doc.numPages).toBe(1);
    expect((await doc.pageText(1)).trim()).toBe("The quick brown fox jumps over the lazy dog");
    await doc.destroy();
  });

  it.each([
    ["pdf.js", true],
    ["the worker's code, with no worker", false],
  ])("tries %s that did not load again on the next PDF, and lets go of a worker it started", async (_, withWorker) => {
    // The in-thread load sets pdf.js's global; the other cases use the real one.
    const g = globalThis as { pdfjsWorker?: unknown };
    const real = g.pdfjsWorker;
    onTestFinished(() => {
      g.pdfjsWorker = real;
    });
    let starts = 0;
    const terminated: number[] = [];
    let failing = true;
    class PDFWorker {
      constructor(readonly options: unknown) {}
    }
    const pdfjs = { PDFWorker } as unknown as Library["pdfjs"];
    const fetched = async <T>(value: T): Promise<T> => {
      if (failing) throw new TypeError("Importing a module script failed.");
      return value;
    };
    const load = libraryLoader({
      startWorker: async () => {
        const n = ++starts;
        return withWorker ? ({ terminate: () => terminated.push(n) } as unknown as Worker) : null;
      },
      pdfjs: () => (withWorker ? fetched(pdfjs) : Promise.resolve(pdfjs)),
      workerCode: () => fetched({ WorkerMessageHandler: {} }),
    });
    await expect(load()).rejects.toThrow("Importing a module script failed.");
    expect(terminated).toEqual(withWorker ? [1] : []);
    failing = false;
    const library = await load();
    expect(library.pdfjs).toBe(pdfjs);
    expect(library.worker === null).toBe(!withWorker);
    // Loaded once, kept.
    expect(await load()).toBe(library);
    expect(starts).toBe(2);
    expect(terminated).toEqual(withWorker ? [1] : []);
  });

  it("says a file that is not a PDF could not be opened", async () => {
    await expect(pdfTextSource.open(new TextEncoder().encode("not a pdf at all"))).rejects.toMatchObject({ name: "DocumentError", kind: "corrupt" });
  });
});
