// The readers against documents that real programs write: pandoc and LibreOffice for
// Word, LibreOffice for Excel, groff with Ghostscript, LibreOffice and qpdf for PDF,
// LibreOffice and iconv for text in the encodings people get. Every file is made at
// test time.
import "./test-support/node-polyfills";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunkDocument } from "./chunker";
import { detectFormat } from "./detect-format";
import { DocumentError, type ExtractedDocument } from "./document-error";
import { extractDocument } from "./extract-document";
import { pdfTextSource } from "./pdf-source";
import { RealFiles, requireTools } from "./test-support/real-files";

// LibreOffice's first start in a fresh profile takes several seconds on a busy machine.
const MAKING_MS = 180_000;

let files: RealFiles;
beforeAll(() => {
  files = new RealFiles();
});
afterAll(() => files?.remove());

/** What the reader makes of a file, found by its name as an attachment would be. */
async function read(name: string): Promise<ExtractedDocument> {
  const format = detectFormat(name, null);
  if (format === null) throw new Error(`no format for ${name}`);
  return extractDocument(format, files.read(name), { pdf: pdfTextSource });
}

/** The error kind and text a file is refused with, or "read" when it is not refused. */
async function refusal(name: string): Promise<string> {
  try {
    await read(name);
    return "read";
  } catch (e) {
    if (e instanceof DocumentError) return `${e.kind}: ${e.message}`;
    throw e;
  }
}

const paragraphs = (doc: ExtractedDocument, label: string) => doc.units.find((u) => u.label === label)?.text.split("\n\n");

describe("Word documents", () => {
  const markdown = `---
title: Rental Agreement
---

Opening words before any heading.

# Payment Terms

The tenant pays **1,250.50 EUR** each month.
A hard line break follows\\
and the next line stays in the same paragraph.

- First item with Zoë
- Second item, naïve café

1. Numbered one
2. Numbered two

| Item | Price |
|------|-------|
| Desk | 120   |
| Lamp | 35.5  |

## Überschrift mit Umlauten

Text in Ελληνικά, 日本語 and an emoji 😀.
`;

  // A French document as LibreOffice keeps it: a heading in the localised style
  // "Titre 1", a tab and a line break, a text box, a table and a tracked change.
  const fodt = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:styles>
  <style:style style:name="Titre_20_1" style:display-name="Titre 1" style:family="paragraph" style:default-outline-level="1"/>
 </office:styles>
 <office:body><office:text>
  <text:tracked-changes text:track-changes="true">
   <text:changed-region xml:id="ct1" text:id="ct1"><text:deletion><office:change-info><dc:creator>Ann</dc:creator><dc:date>2024-01-01T10:00:00</dc:date></office:change-info><text:p>deux</text:p></text:deletion></text:changed-region>
   <text:changed-region xml:id="ct2" text:id="ct2"><text:insertion><office:change-info><dc:creator>Ann</dc:creator><dc:date>2024-01-01T10:00:00</dc:date></office:change-info></text:insertion></text:changed-region>
  </text:tracked-changes>
  <text:p>Préambule du contrat.</text:p>
  <text:h text:style-name="Titre_20_1" text:outline-level="1">Article premier</text:h>
  <text:p>Le loyer est de 900 €<text:tab/>payable<text:line-break/>le 5 du mois.</text:p>
  <text:p>Ancre du cadre<draw:frame draw:name="Cadre1" text:anchor-type="as-char" svg:width="5cm" svg:height="2cm"><draw:text-box><text:p>Texte dans le cadre</text:p></draw:text-box></draw:frame> et la suite.</text:p>
  <table:table table:name="T1"><table:table-column table:number-columns-repeated="2"/>
   <table:table-row><table:table-cell><text:p>Cellule A</text:p></table:table-cell><table:table-cell><text:p>Cellule B</text:p></table:table-cell></table:table-row>
  </table:table>
  <text:p>Le préavis est de <text:change text:change-id="ct1"/><text:change-start text:change-id="ct2"/>trois<text:change-end text:change-id="ct2"/> mois.</text:p>
  <text:h text:outline-level="2">Deuxième article</text:h>
  <text:p>Fin.</text:p>
 </office:text></office:body></office:document>
`;

  const html = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Notice</title></head><body>
<p>Before the first heading: R&amp;D &lt;team&gt;.</p>
<h1>Notice period</h1>
<p>Either party may end the lease<br>with three months&nbsp;notice.</p>
<table border="1"><tr><th>Fee</th><th>Amount</th></tr><tr><td>Late payment</td><td>25 EUR</td></tr></table>
<h2>Keys &amp; locks</h2>
<ul><li>Two keys</li><li>One fob</li></ul>
</body></html>
`;

  beforeAll(async () => {
    requireTools("pandoc", "soffice");
    files.write("agreement.md", markdown);
    await files.pandocDocx("agreement.md", "pandoc.docx");
    files.write("contrat.fodt", fodt);
    files.write("notice.html", html);
    await files.officeConvert("docx:MS Word 2007 XML", ["contrat.fodt", "notice.html"]);
  }, MAKING_MS);

  it("pandoc: title and headings start units; breaks, lists, table cells and non-ASCII text come through", async () => {
    const doc = await read("pandoc.docx");
    expect(doc.pages).toBeNull();
    // The title comes first, so nothing is left for a "Start" unit.
    expect(doc.units.map((u) => u.label)).toEqual(["Rental Agreement", "Payment Terms", "Überschrift mit Umlauten"]);
    expect(paragraphs(doc, "Rental Agreement")).toEqual(["Rental Agreement", "Opening words before any heading."]);
    expect(paragraphs(doc, "Payment Terms")).toEqual([
      "Payment Terms",
      "The tenant pays 1,250.50 EUR each month. A hard line break follows\nand the next line stays in the same paragraph.",
      "First item with Zoë",
      "Second item, naïve café",
      "Numbered one",
      "Numbered two",
      ...["Item", "Price", "Desk", "120", "Lamp", "35.5"],
    ]);
    expect(paragraphs(doc, "Überschrift mit Umlauten")).toEqual(["Überschrift mit Umlauten", "Text in Ελληνικά, 日本語 and an emoji 😀."]);
  });

  it("LibreOffice: a localised heading style, a tab and a line break, a text box read once, no deleted text", async () => {
    const doc = await read("contrat.docx");
    expect(doc.units).toEqual([
      { label: "Start", text: "Préambule du contrat." },
      {
        label: "Article premier",
        text: [
          "Article premier",
          "Le loyer est de 900 €\tpayable\nle 5 du mois.",
          // LibreOffice writes the frame after the rest of its anchor paragraph.
          "Ancre du cadre et la suite.",
          "Texte dans le cadre",
          "Cellule A",
          "Cellule B",
          "Le préavis est de trois mois.",
        ].join("\n\n"),
      },
      { label: "Deuxième article", text: "Deuxième article\n\nFin." },
    ]);
  });

  it("LibreOffice from a web page: headings, entities, a <br> and a non-breaking space", async () => {
    const doc = await read("notice.docx");
    expect(doc.units.map((u) => u.label)).toEqual(["Start", "Notice period", "Keys & locks"]);
    expect(paragraphs(doc, "Start")).toEqual(["Before the first heading: R&D <team>."]);
    expect(paragraphs(doc, "Notice period")).toEqual([
      "Notice period",
      "Either party may end the lease\nwith three months\u00a0notice.",
      ...["Fee", "Amount", "Late payment", "25 EUR"],
    ]);
    expect(paragraphs(doc, "Keys & locks")).toEqual(["Keys & locks", "Two keys", "One fob"]);
  });
});

describe("spreadsheets from LibreOffice", () => {
  const ods = (body: string, settings = "") => `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:date-style style:name="Nday"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
  <number:date-style style:name="Nstamp"><number:day number:style="long"/><number:text>.</number:text><number:month number:style="long"/><number:text>.</number:text><number:year number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:date-style>
  <number:time-style style:name="Nhours" number:truncate-on-overflow="false"><number:hours/><number:text>:</number:text><number:minutes number:style="long"/></number:time-style>
  <number:time-style style:name="Ntime"><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:time-style>
  <style:style style:name="day" style:family="table-cell" style:data-style-name="Nday"/>
  <style:style style:name="stamp" style:family="table-cell" style:data-style-name="Nstamp"/>
  <style:style style:name="time" style:family="table-cell" style:data-style-name="Ntime"/>
  <style:style style:name="hours" style:family="table-cell" style:data-style-name="Nhours"/>
  <style:style style:name="hidden" style:family="table"><style:table-properties table:display="false"/></style:style>
 </office:automatic-styles>
 <office:body><office:spreadsheet>${settings}${body}</office:spreadsheet></office:body></office:document>
`;
  const s = (text: string) => `<table:table-cell office:value-type="string"><text:p>${text}</text:p></table:table-cell>`;
  const n = (v: number) => `<table:table-cell office:value-type="float" office:value="${v}"/>`;
  // No cached value in the source: LibreOffice calculates it and writes it into the workbook.
  const f = (formula: string) => `<table:table-cell table:formula="of:=${formula}"/>`;
  const cell = (style: string, attrs: string) => `<table:table-cell table:style-name="${style}" ${attrs}/>`;
  const row = (...cells: string[]) => `<table:table-row>${cells.join("")}</table:table-row>`;

  const book = ods(
    `<table:table table:name="Sales &amp; Costs">
      ${row(...["Item", "Qty", "Price", "Total", "Due", "Closes", "Signed off"].map(s))}
      ${row(s("Desk"), n(3), n(120.5), f("[.B2]*[.C2]"), cell("day", 'office:value-type="date" office:date-value="2024-03-15"'), cell("time", 'office:value-type="time" office:time-value="PT23H59M59S"'), cell("stamp", 'office:value-type="date" office:date-value="2024-12-31T23:59:59"'))}
      ${row('<table:table-cell office:value-type="string"><text:p>Lamp</text:p><text:p>with shade</text:p></table:table-cell>', n(2), n(35), f("[.B3]*[.C3]"), cell("day", 'office:value-type="date" office:date-value="2024-02-29"'), cell("time", 'office:value-type="time" office:time-value="PT06H00M00S"'), f('IF([.B3]&gt;1;&quot;several&quot;;&quot;one&quot;)'))}
      ${row(s("Total"), f("SUM([.B2:.B3])"), '<table:table-cell/>', f("SUM([.D2:.D3])"))}
    </table:table>
    <table:table table:name="Hidden" table:style-name="hidden">${row(s("secret hidden value"))}</table:table>
    <table:table table:name="Hours">
      ${row(s("Week"), s("Worked"))}
      ${row(n(12), cell("hours", 'office:value-type="time" office:time-value="PT38H30M00S"'))}
      ${row(n(13), cell("hours", 'office:value-type="time" office:time-value="PT7H15M00S"'))}
    </table:table>
    <table:table table:name="Notes">${row(s("Only a header here"))}</table:table>`,
  );
  const mac = ods(
    `<table:table table:name="Mac">${row(s("Signed"), s("Approved"))}${row(cell("day", 'office:value-type="date" office:date-value="2023-03-15"'), f("1=1"))}</table:table>`,
    '<table:calculation-settings><table:null-date table:date-value="1904-01-01"/></table:calculation-settings>',
  );
  // LibreOffice's CSV import finds the dates itself; 45 rows cross 29 February.
  const day = (i: number) => new Date(Date.UTC(2024, 0, 31 + i)).toISOString().slice(0, 10);
  const ledger = ["Entry,Booked,Amount", ...Array.from({ length: 45 }, (_, i) => `Entry ${i + 1},${day(i + 1)},${(i + 1) * 10.5}`)];

  beforeAll(async () => {
    requireTools("soffice");
    files.write("book.fods", book);
    files.write("mac.fods", mac);
    files.write("ledger.csv", `${ledger.join("\n")}\n`);
    files.write("long.csv", `n\n${Array.from({ length: 5003 }, (_, i) => i + 1).join("\n")}\n`);
    await files.officeConvert("xlsx", ["book.fods", "mac.fods", "ledger.csv", "long.csv"]);
  }, MAKING_MS);

  it("reads visible sheets in order: shared strings, calculated formulas, dates, times and hours to the minute, a sheet named with &", async () => {
    const doc = await read("book.xlsx");
    expect(doc.units).toEqual([
      {
        label: "Sales & Costs",
        text: [
          "Item | Qty | Price | Total | Due | Closes | Signed off",
          // 23:59:59 stays on its own day: never the next day's midnight.
          "Desk | 3 | 120.5 | 361.5 | 2024-03-15 | 23:59 | 2024-12-31 23:59",
          "Lamp with shade | 2 | 35 | 70 | 2024-02-29 | 06:00 | several",
          "Total | 5 |  | 431.5",
        ].join("\n"),
      },
      // A timesheet's total of hours is elapsed time, not a day in January 1900.
      { label: "Hours", text: "Week | Worked\n12 | 38:30\n13 | 07:15" },
      { label: "Notes, header", text: "Only a header here" },
    ]);
  });

  it("reads a workbook in the 1904 date system, with a calculated TRUE", async () => {
    expect((await read("mac.xlsx")).units).toEqual([{ label: "Mac", text: "Signed | Approved\n2023-03-15 | TRUE" }]);
  });

  it("groups 45 imported rows under their header in forties, with every date as LibreOffice found it", async () => {
    const doc = await read("ledger.xlsx");
    expect(doc.units.map((u) => u.label)).toEqual(["ledger, rows 2 to 41", "ledger, rows 42 to 46"]);
    const lines = doc.units.flatMap((u) => u.text.split("\n"));
    expect(lines.filter((l) => l === "Entry | Booked | Amount")).toHaveLength(2);
    expect(lines.filter((l) => l !== "Entry | Booked | Amount")).toEqual(
      Array.from({ length: 45 }, (_, i) => `Entry ${i + 1} | ${day(i + 1)} | ${(i + 1) * 10.5}`),
    );
    expect(lines).toContain("Entry 29 | 2024-02-29 | 304.5");
  });

  it("stops a sheet of 5004 rows at row 5000 and says so", async () => {
    const doc = await read("long.xlsx");
    expect(doc.units).toHaveLength(125);
    const last = doc.units.at(-1)!;
    expect(last.label).toBe("long, rows 4962 to 5000");
    expect(last.text.split("\n")).toEqual(["n", ...Array.from({ length: 39 }, (_, i) => String(4961 + i)), "(This sheet was read only up to row 5000.)"]);
  });
});

describe("Office files that cannot be read", () => {
  const fodt = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p>Confidential terms of the lease.</text:p></office:text></office:body></office:document>
`;
  const fods = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Salaries"><table:table-row>
  <table:table-cell office:value-type="string"><text:p>Confidential</text:p></table:table-cell>
 </table:table-row></table:table></office:spreadsheet></office:body></office:document>
`;

  beforeAll(async () => {
    requireTools("soffice");
    files.write("terms.fodt", fodt);
    files.write("salaries.fods", fods);
    // Old binary files keep a new name, as when someone renames them by hand.
    await files.officeSave([
      { source: "terms.fodt", target: "locked.docx", filter: "MS Word 2007 XML", password: "tenant-pw" },
      { source: "salaries.fods", target: "locked.xlsx", filter: "Calc Office Open XML", password: "payroll-pw" },
      { source: "terms.fodt", target: "word-97.docx", filter: "MS Word 97" },
      { source: "salaries.fods", target: "excel-97.xlsx", filter: "MS Excel 97" },
      // The same documents saved plainly: the refusals above are the password's and the format's, nothing else.
      { source: "terms.fodt", target: "open.docx", filter: "MS Word 2007 XML" },
      { source: "salaries.fods", target: "open.xlsx", filter: "Calc Office Open XML" },
    ]);
  }, MAKING_MS);

  it.each<[string, string]>([
    ["locked.docx", "locked: The document is protected by a password."],
    ["locked.xlsx", "locked: The spreadsheet is protected by a password."],
    ["word-97.docx", "unsupported: Old Word files (.doc) cannot be read. Save it as .docx."],
    ["excel-97.xlsx", "unsupported: Old Excel files (.xls) cannot be read. Save it as .xlsx."],
  ])("%s is refused: %s", async (name, outcome) => {
    expect(await refusal(name)).toBe(outcome);
  });

  it.each<[string, string, string]>([
    ["open.docx", "Start", "Confidential terms of the lease."],
    ["open.xlsx", "Salaries, header", "Confidential"],
  ])("%s without a password is read", async (name, label, text) => {
    expect((await read(name)).units).toEqual([{ label, text }]);
  });
});

describe("PDF files from groff, Ghostscript, LibreOffice and qpdf", () => {
  const contract = `.nh
.ps 11
.vs 14
Rental agreement between Jane Roe and the Example Housing Company.
The deposit is 1.5 months of rent and falls due within 14 days.
.sp
Clause 3. The tenant pays 1,250.50 EUR each month, on the fifth day.
A late payment costs 1.\\h'0.4m'5 percent more.
.bp
Maintenance and repairs are shared equally between the parties.
The landlord answers a repair request within 5 working days.
.bp
Either party may end the agreement with three months notice.
Signed in Köln on 15 March 2024 by Zoë Dubois for Café Müller.
`;
  // Two columns side by side, the left one set first: .mk marks the top, .rt goes back to it.
  const columns = `.nh
.ps 10
.vs 12
.ll 3i
.mk
Left column: the tenant keeps the garden tidy and waters the plants all through the summer months.
The left column ends with leftend.
.rt
.po +3.5i
Right column: the landlord paints the front of the house every ten years at his own cost.
The right column ends with rightend.
`;

  // A letter as LibreOffice exports it: a heading, a justified paragraph full of
  // ligatures, a numbered list whose second item starts with a number, a second page.
  const letter = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <style:style style:name="Justified" style:family="paragraph"><style:paragraph-properties fo:text-align="justify"/></style:style>
  <style:style style:name="NewPage" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style>
  <text:list-style style:name="Numbered">
   <text:list-level-style-number text:level="1" style:num-suffix="." style:num-format="1">
    <style:list-level-properties text:list-level-position-and-space-mode="label-alignment">
     <style:list-level-label-alignment text:label-followed-by="listtab" text:list-tab-stop-position="1.27cm" fo:text-indent="-0.635cm" fo:margin-left="1.27cm"/>
    </style:list-level-properties>
   </text:list-level-style-number>
  </text:list-style>
 </office:automatic-styles>
 <office:body><office:text>
  <text:h text:outline-level="1">Official financial offer</text:h>
  <text:p text:style-name="Justified">The affluent office of the firm offers a fixed fee of 1.5 percent, payable within 14 days of the invoice, and the final figure is confirmed in writing by both parties before the first delivery.</text:p>
  <text:list text:style-name="Numbered">
   <text:list-item><text:p>Delivery within 10 days.</text:p></text:list-item>
   <text:list-item><text:p>5 days for returns.</text:p></text:list-item>
  </text:list>
  <text:p text:style-name="NewPage">The second page holds the signatures of both parties.</text:p>
 </office:text></office:body></office:document>
`;

  beforeAll(async () => {
    requireTools("groff", "ps2pdf", "gs", "qpdf", "soffice");
    files.write("letter.fodt", letter);
    await files.officeConvert("pdf:writer_pdf_Export", ["letter.fodt"]);
    files.write("contract.tr", contract);
    files.write("columns.tr", columns);
    await files.troffPdf("contract.tr", "contract.pdf");
    await files.troffPdf("columns.tr", "columns.pdf");
    await files.rasterisePdf("contract.pdf", "scan.pdf");
    // One text page among four pictures is 20 percent: read. Among five it is not.
    await files.joinPdfs("mixed-read.pdf", [["scan.pdf", "1-2"], ["contract.pdf", "2"], ["scan.pdf", "1-2"]]);
    await files.joinPdfs("mixed-scanned.pdf", [["scan.pdf", "1-3"], ["contract.pdf", "2"], ["scan.pdf", "1-2"]]);
    await files.encryptPdf("contract.pdf", "user-aes.pdf", "tenant-pw", "owner-pw", 256);
    await files.encryptPdf("contract.pdf", "user-rc4.pdf", "tenant-pw", "owner-pw", 128);
    // Only the owner's password, forbidding copying and printing: the user's own file still opens, and is read.
    await files.encryptPdf("contract.pdf", "owner-only.pdf", "", "owner-pw", 256, ["--extract=n", "--print=none", "--modify=none"]);
  }, MAKING_MS);

  const contractPages = [
    "Rental agreement between Jane Roe and the Example Housing Company. The deposit is 1.5 months of rent and falls due within 14 days.",
    "Maintenance and repairs are shared equally between the parties. The landlord answers a repair request within 5 working days.",
    "Either party may end the agreement with three months notice. Signed in Köln on 15 March 2024 by Zoë Dubois for Café Müller.",
  ];
  // groff fills and breaks lines where it likes: compare words, not line breaks.
  const flat = (text: string) => text.replace(/\s+/g, " ");

  it.each<[string]>([["contract.pdf"], ["owner-only.pdf"]])("%s: every page is a unit labelled with its page, words and numbers intact", async (name) => {
    const doc = await read(name);
    expect(doc.pages).toBe(3);
    expect(doc.units.map((u) => u.label)).toEqual(["p. 1", "p. 2", "p. 3"]);
    // The late fee is drawn as "1." and "5" with a gap between them, as some writers set a decimal.
    expect(flat(doc.units[0]!.text)).toBe(`${contractPages[0]} Clause 3. The tenant pays 1,250.50 EUR each month, on the fifth day. A late payment costs 1.5 percent more.`);
    expect(flat(doc.units[1]!.text)).toBe(contractPages[1]);
    expect(flat(doc.units[2]!.text)).toBe(contractPages[2]);
  });

  it("the page labels carry into the chunks a citation names", async () => {
    const chunks = chunkDocument("doc", (await read("contract.pdf")).units);
    expect(chunks.find((c) => c.text.includes("1,250.50 EUR"))?.label).toBe("p. 1");
    expect(chunks.find((c) => c.text.includes("Café Müller"))?.label).toBe("p. 3");
  });

  it("LibreOffice's PDF: ligatures as letters, and a list label never taken for half a decimal", async () => {
    const doc = await read("letter.pdf");
    expect(doc.pages).toBe(2);
    expect(doc.units.map((u) => u.label)).toEqual(["p. 1", "p. 2"]);
    const lines = doc.units[0]!.text.split("\n");
    expect(lines[0]).toBe("Official financial offer");
    expect(flat(doc.units[0]!.text)).toContain("The affluent office of the firm offers a fixed fee of 1.5 percent, payable within 14 days of the invoice,");
    expect(lines.slice(-2)).toEqual(["1. Delivery within 10 days.", "2. 5 days for returns."]);
    expect(doc.units[1]!.text).toBe("The second page holds the signatures of both parties.");
  });

  it("reads two columns one after the other, never line by line across them", async () => {
    const doc = await read("columns.pdf");
    expect(doc.units.map((u) => u.label)).toEqual(["p. 1"]);
    const [left, right, ...rest] = doc.units[0]!.text.split("Right column:");
    expect(rest).toEqual([]);
    expect(flat(left!).trim()).toBe("Left column: the tenant keeps the garden tidy and waters the plants all through the summer months. The left column ends with leftend.");
    expect(flat(right!).trim()).toBe("the landlord paints the front of the house every ten years at his own cost. The right column ends with rightend.");
    // Lines stay lines: the narrow columns take several each.
    expect(left!.trim().split("\n").length).toBeGreaterThan(1);
  });

  it.each<[string, string]>([
    ["scan.pdf", "scanned: The pages are pictures with no text to read."],
    ["mixed-scanned.pdf", "scanned: The pages are pictures with no text to read."],
    ["user-aes.pdf", "locked: The PDF is protected by a password."],
    ["user-rc4.pdf", "locked: The PDF is protected by a password."],
  ])("%s is refused: %s", async (name, outcome) => {
    expect(await refusal(name)).toBe(outcome);
  });

  it("reads the text page of a mostly scanned PDF under its own page number", async () => {
    const doc = await read("mixed-read.pdf");
    expect(doc.pages).toBe(5);
    expect(doc.units.map((u) => [u.label, flat(u.text)])).toEqual([["p. 3", contractPages[1]]]);
  });
});

describe("text files from LibreOffice and iconv", () => {
  // Names, a quoted field with quotes in it, and a cell of two lines: LibreOffice's CSV export quotes it across the break.
  const fods = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Guests">
  <table:table-row><table:table-cell office:value-type="string"><text:p>Name</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Order</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Amount</text:p></table:table-cell></table:table-row>
  <table:table-row><table:table-cell office:value-type="string"><text:p>Müller; Jörg</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Café</text:p><text:p>au lait</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>1.250,50 €</text:p></table:table-cell></table:table-row>
  <table:table-row><table:table-cell office:value-type="string"><text:p>Zoë "Zee" Dubois</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Crème brûlée</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="12"/></table:table-row>
 </table:table></office:spreadsheet></office:body></office:document>
`;
  const expectedCsv = [{ label: "rows 2 to 3", text: '"Name";"Order";"Amount"\n"Müller; Jörg";"Café\nau lait";"1.250,50 €"\n"Zoë ""Zee"" Dubois";"Crème brûlée";12' }];

  const notes = "# Überschrift\n\nGrüße aus Köln.\n\n## Zweiter Teil\n\nÀ bientôt, señor.\n";
  const expectedNotes = [
    { label: "Überschrift", text: "# Überschrift\n\nGrüße aus Köln." },
    { label: "Zweiter Teil", text: "## Zweiter Teil\n\nÀ bientôt, señor." },
  ];

  beforeAll(async () => {
    requireTools("soffice", "iconv");
    files.write("guests.fods", fods);
    // Semicolons, double quotes, UTF-8: what a European spreadsheet user exports.
    await files.officeSave([{ source: "guests.fods", target: "guests.csv", filter: "Text - txt - csv (StarCalc)", options: "59,34,76,1" }]);
    // Excel's "CSV UTF-8" starts with a byte-order mark.
    files.write("guests-bom.csv", new Uint8Array([0xef, 0xbb, 0xbf, ...files.read("guests.csv")]));
    await files.recode("guests.csv", "guests-utf16.csv", "UTF-16");
    await files.recode("guests.csv", "guests-1252.csv", "WINDOWS-1252");
    files.write("notes.md", notes);
    // A mark written as U+FEFF in UTF-8 becomes FE FF in UTF-16BE.
    files.write("notes-marked.md", `\uFEFF${notes}`);
    await files.recode("notes.md", "notes-latin1.md", "ISO-8859-1");
    await files.recode("notes-marked.md", "notes-utf16be.md", "UTF-16BE");
    await files.recode("notes.md", "notes-utf16.txt", "UTF-16");
  }, MAKING_MS);

  it("the files are what they claim: marks and single-byte encodings as made", () => {
    const head = (name: string) => [...files.read(name).subarray(0, 3)];
    expect(head("guests-bom.csv")).toEqual([0xef, 0xbb, 0xbf]);
    expect(head("guests-utf16.csv").slice(0, 2)).toEqual([0xff, 0xfe]);
    expect(head("notes-utf16be.md").slice(0, 2)).toEqual([0xfe, 0xff]);
    // "ü" is one byte in both single-byte files, and "€" is Windows-1252's 0x80.
    expect([...files.read("notes-latin1.md")]).toContain(0xfc);
    expect([...files.read("guests-1252.csv")]).toContain(0x80);
  });

  it.each<[string]>([["guests.csv"], ["guests-bom.csv"], ["guests-utf16.csv"], ["guests-1252.csv"]])(
    "%s: a quoted line break stays in its record, semicolons and doubled quotes as written",
    async (name) => {
      expect(await read(name)).toEqual({ units: expectedCsv, pages: null });
    },
  );

  it.each<[string]>([["notes.md"], ["notes-latin1.md"], ["notes-utf16be.md"]])("%s: headings with accents label their units", async (name) => {
    expect((await read(name)).units).toEqual(expectedNotes);
  });

  it("UTF-16 plain text is read as text, not refused as binary", async () => {
    expect((await read("notes-utf16.txt")).units).toEqual([{ label: "part 1", text: notes.trim() }]);
  });
});
