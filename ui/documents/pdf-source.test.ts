import { describe, expect, it } from "vitest";
import { pageTextOf, pdfTextSource } from "./pdf-source";
import "./test-support/node-polyfills";

// The smallest PDF with one page of text, written by hand (its offsets computed here).
function onePagePdf(text: string): Uint8Array {
  const stream = `BT /F1 12 Tf 72 720 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

describe("the PDF text source", () => {
  it("joins a page's items, with line breaks where lines end", () => {
    expect(pageTextOf([{ str: "Hello", hasEOL: false }, { str: "world", hasEOL: true }, { str: "next" }])).toBe("Hello world\nnext ");
  });

  it("opens a PDF from bytes and gives each page's text", async () => {
    const doc = await pdfTextSource.open(onePagePdf("The quick brown fox jumps over the lazy dog"));
    expect(doc.numPages).toBe(1);
    expect((await doc.pageText(1)).trim()).toBe("The quick brown fox jumps over the lazy dog");
    await doc.destroy();
  });

  it("says a file that is not a PDF could not be opened", async () => {
    await expect(pdfTextSource.open(new TextEncoder().encode("not a pdf at all"))).rejects.toMatchObject({ name: "DocumentError", kind: "corrupt" });
  });
});
