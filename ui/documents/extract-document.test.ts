import { strToU8, zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import { DocumentError } from "./document-error";
import { cleanPageText, extractDocument, type PdfTextSource } from "./extract-document";
import { ZipError, readEntry, zipEntries } from "./zip";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const docx = (body: string, extra: Record<string, Uint8Array> = {}) =>
  zipSync({ "[Content_Types].xml": strToU8("<Types/>"), "word/document.xml": strToU8(`<w:document ${W}><w:body>${body}</w:body></w:document>`), ...extra });
const para = (t: string, style?: string) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ""}<w:r><w:t>${t}</w:t></w:r></w:p>`;
const ole = (encrypted: boolean) => {
  const b = new Uint8Array(2048);
  b.set([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]);
  if (encrypted) b.set([..."EncryptedPackage"].flatMap((c) => [c.charCodeAt(0), 0]), 700);
  return b;
};
const fails = async (p: Promise<unknown>) => {
  try {
    await p;
  } catch (e) {
    return e instanceof DocumentError ? `${e.kind}: ${e.message}` : `other: ${String(e)}`;
  }
  return "no error";
};

describe("ZIP entries", () => {
  it("reads stored and compressed entries by name", () => {
    const bytes = zipSync({ "a.txt": [strToU8("stored"), { level: 0 }], "b/c.xml": strToU8("x".repeat(5000)) });
    const entries = zipEntries(bytes);
    expect([...entries.keys()].sort()).toEqual(["a.txt", "b/c.xml"]);
    expect(new TextDecoder().decode(readEntry(bytes, entries.get("a.txt")!, 100))).toBe("stored");
    expect(readEntry(bytes, entries.get("b/c.xml")!, 5000)).toHaveLength(5000);
  });

  it("stops inflating at the limit whatever the entry declares", () => {
    const bomb = zipSync({ "big.xml": new Uint8Array(20 * 1024 * 1024) });
    expect(bomb.length).toBeLessThan(100_000);
    const entry = zipEntries(bomb).get("big.xml")!;
    // The archive may lie about the size; only the inflated bytes count.
    const liar = { ...entry, declaredSize: 10 };
    expect(() => readEntry(bomb, liar, 1024 * 1024)).toThrow(new ZipError("too_large", "an entry over the size limit"));
  });

  it.each<[string, Uint8Array]>([
    ["a cut archive", zipSync({ "a.txt": strToU8("text") }).subarray(0, 30)],
    ["not an archive", strToU8("just some text that is long enough")],
  ])("refuses %s", (_name, bytes) => {
    expect(() => zipEntries(bytes)).toThrow(ZipError);
  });
});

describe("Word documents", () => {
  it("reads the main part with the heading styles of the styles part", async () => {
    const styles = strToU8(`<w:styles ${W}><w:style w:styleId="Titre1"><w:name w:val="heading 1"/></w:style></w:styles>`);
    const doc = await extractDocument("docx", docx(para("Intro") + para("Objet", "Titre1") + para("Texte"), { "word/styles.xml": styles }));
    expect(doc).toEqual({ units: [{ label: "Start", text: "Intro" }, { label: "Objet", text: "Objet\n\nTexte" }], pages: null });
  });

  it.each<[string, Uint8Array, string]>([
    ["an old Word file", ole(false), "unsupported: Old Word files (.doc) cannot be read. Save it as .docx."],
    ["an encrypted document", ole(true), "locked: The document is protected by a password."],
    ["an archive without the text part", zipSync({ "word/other.xml": strToU8("<x/>") }), "corrupt: The document has no text part."],
    ["a picture named .docx", new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...new Uint8Array(40)]), "corrupt: The file is not a readable Word document."],
    ["a truncated archive", docx(para("x")).subarray(0, 60), "corrupt: The file is not a readable Word document."],
    ["no text", docx("<w:p/>"), "empty: The document has no text in it."],
    ["no bytes", new Uint8Array(0), "empty: The file is empty."],
  ])("%s", async (_name, bytes, outcome) => {
    expect(await fails(extractDocument("docx", bytes))).toBe(outcome);
  });

  it("a main part that inflates past 40 MiB is refused without being held", async () => {
    const huge = zipSync({ "word/document.xml": new Uint8Array(41 * 1024 * 1024).fill(0x20) });
    expect(await fails(extractDocument("docx", huge))).toBe("unsupported: The document is too large to read.");
  });
});

describe("spreadsheets", () => {
  const book = (sheets: Record<string, string>, shared = "<sst/>") =>
    zipSync({
      "xl/workbook.xml": strToU8(
        `<workbook><workbookPr/><sheets>${Object.keys(sheets)
          .map((n, i) => `<sheet name="${n}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`)
          .join("")}</sheets></workbook>`,
      ),
      "xl/_rels/workbook.xml.rels": strToU8(
        `<Relationships>${Object.keys(sheets)
          .map((_, i) => `<Relationship Id="rId${i + 1}" Target="worksheets/sheet${i + 1}.xml"/>`)
          .join("")}</Relationships>`,
      ),
      "xl/sharedStrings.xml": strToU8(shared),
      "xl/styles.xml": strToU8('<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>'),
      ...Object.fromEntries(Object.values(sheets).map((xml, i) => [`xl/worksheets/sheet${i + 1}.xml`, strToU8(`<worksheet><sheetData>${xml}</sheetData></worksheet>`)])),
    });

  it("reads each sheet in order with shared strings and dates", async () => {
    const doc = await extractDocument(
      "xlsx",
      book(
        {
          "Q&amp;A": '<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row><row><c><v>1</v></c><c s="1"><v>45000</v></c></row>',
          Empty: "",
          Notes: '<row><c t="inlineStr"><is><t>only a header</t></is></c></row>',
        },
        "<sst><si><t>Item</t></si><si><t>Due</t></si></sst>",
      ),
    );
    expect(doc.units).toEqual([
      { label: "Q&A", text: "Item | Due\n1 | 2023-03-15" },
      { label: "Notes, header", text: "only a header" },
    ]);
  });

  it.each<[string, Uint8Array, string]>([
    ["an old Excel file", ole(false), "unsupported: Old Excel files (.xls) cannot be read. Save it as .xlsx."],
    ["an encrypted workbook", ole(true), "locked: The spreadsheet is protected by a password."],
    ["no workbook part", zipSync({ "xl/styles.xml": strToU8("<x/>") }), "corrupt: The spreadsheet has no workbook part."],
    ["not an archive", strToU8("a,b,c\n1,2,3 and more text here"), "corrupt: The file is not a readable spreadsheet."],
  ])("%s", async (_name, bytes, outcome) => {
    expect(await fails(extractDocument("xlsx", bytes))).toBe(outcome);
  });

  it("a workbook without values says so", async () => {
    expect(await fails(extractDocument("xlsx", book({ A: "", B: "<row/>" })))).toBe("empty: The spreadsheet has no values in it.");
  });
});

describe("PDF rules", () => {
  // The library's side scripted: page texts as it would give them.
  function source(pages: string[], log: string[] = []): PdfTextSource {
    return {
      open: async () => ({
        numPages: pages.length,
        pageText: async (n: number) => pages[n - 1] ?? "",
        destroy: () => void log.push("destroyed"),
      }),
    };
  }
  const text = "This page has plenty of words on it.";

  it.each<[string, string[], string]>([
    ["one text page in ten", [text, ...Array(9).fill("")], "scanned: The pages are pictures with no text to read."],
    ["no pages", [], "empty: The PDF has no pages."],
    ["a page under 25 characters", ["Page 1"], "scanned: The pages are pictures with no text to read."],
  ])("%s", async (_name, pages, outcome) => {
    const log: string[] = [];
    expect(await fails(extractDocument("pdf", new Uint8Array([1]), { pdf: source(pages, log) }))).toBe(outcome);
    expect(log).toEqual(["destroyed"]);
  });

  it("reads two text pages in ten, labelled by page, with progress after each page", async () => {
    const progress: number[] = [];
    const doc = await extractDocument("pdf", new Uint8Array([1]), {
      pdf: source([text, "", "", "", "", "", "", "", "", `  ${text}  `]),
      onProgress: (f) => progress.push(f),
      yieldToUi: async () => undefined,
    });
    expect(doc).toEqual({ units: [{ label: "p. 1", text }, { label: "p. 10", text }], pages: 10 });
    expect(progress).toHaveLength(10);
    expect(progress.at(-1)).toBe(1);
  });

  it("stops when the read is cancelled, and still releases the document", async () => {
    const log: string[] = [];
    let pagesRead = 0;
    const outcome = await fails(
      extractDocument("pdf", new Uint8Array([1]), { pdf: source([text, text, text], log), isCancelled: () => pagesRead++ >= 1 }),
    );
    expect(outcome).toBe("cancelled: cancelled");
    expect(log).toEqual(["destroyed"]);
  });

  it.each<[string, string]>([
    ["Due in 1. 5 days", "Due in 1.5 days"],
    ["Rate 12. 25 %", "Rate 12.25 %"],
    ["Total 3. 5 Kg", "Total 3.5 Kg"],
    ["see 1. 5, then", "see 1.5, then"],
    ["ends 2. 75", "ends 2.75"],
    ["Item 1. 5 apples", "Item 1. 5 apples"],
    ["v1.2. 3 Next", "v1.2. 3 Next"],
    ["a  \t b \n  c", "a b\nc"],
    ["Terms:\n2. 5 days for returns", "Terms:\n2. 5 days for returns"],
    ["  1. 5 days to pay", "1. 5 days to pay"],
  ])("cleans %j", (raw, clean) => {
    expect(cleanPageText(raw)).toBe(clean);
  });
});
