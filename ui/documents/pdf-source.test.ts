import { describe, expect, it } from "vitest";
import { pageTextOf, pdfTextSource } from "./pdf-source";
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

  it("says a file that is not a PDF could not be opened", async () => {
    await expect(pdfTextSource.open(new TextEncoder().encode("not a pdf at all"))).rejects.toMatchObject({ name: "DocumentError", kind: "corrupt" });
  });
});
