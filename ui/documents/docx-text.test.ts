import { describe, expect, it } from "vitest";
import { compoundIsEncrypted, docxParagraphs, docxUnits, headingStyles, isCompoundFile } from "./docx-text";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const doc = (body: string) => `<?xml version="1.0"?><w:document ${W}><w:body>${body}</w:body></w:document>`;
const p = (text: string, style?: string) =>
  `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ""}<w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;

describe("a Word document's paragraphs", () => {
  it("reads text, tabs, every kind of break and hyphens; trims each paragraph", () => {
    const xml = doc(
      '<w:p><w:r><w:t>Line one</w:t><w:br/><w:t>two </w:t><w:br w:type="page"/><w:t>three</w:t><w:tab/><w:t>4</w:t><w:noBreakHyphen/><w:t>5 &amp; 6</w:t><w:tab/></w:r></w:p>' +
        '<w:p><w:r><w:t>A</w:t><w:cr/><w:t>B</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>   </w:t></w:r></w:p>',
    );
    expect(docxParagraphs(xml).map((x) => x.text)).toEqual(["Line one\ntwo\nthree\t4-5 & 6", "A\nB"]);
  });

  it("reads a text box once, where it stands, and not its fallback copy", () => {
    const box = '<w:txbxContent><w:p><w:r><w:t>In the box</w:t></w:r></w:p></w:txbxContent>';
    const xml = doc(
      p("Before") +
        `<w:p><w:r><w:t>Anchor</w:t><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing>${box}</w:drawing></mc:Choice><mc:Fallback><w:pict>${box}</w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>` +
        p("After"),
    );
    expect(docxParagraphs(xml).map((x) => x.text)).toEqual(["Before", "Anchor", "In the box", "After"]);
  });
});

describe("headings", () => {
  const styles = `<w:styles ${W}>
    <w:style w:type="paragraph" w:styleId="Titre1"><w:name w:val="heading 1"/></w:style>
    <w:style w:type="paragraph" w:styleId="Berschrift2"><w:name w:val="Überschrift 2"/><w:pPr><w:outlineLvl w:val="1"/></w:pPr></w:style>
    <w:style w:type="paragraph" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  </w:styles>`;

  it("knows localised heading styles by their English built-in name or an outline level", () => {
    expect([...headingStyles(styles)].sort()).toEqual(["Berschrift2", "Titre1"]);
  });

  it("starts a unit at each heading, labelled with it, the first one 'Start'", () => {
    const xml = doc(
      p("Preface") + p("Chapitre un", "Titre1") + p("Texte.") + p("Teil zwei", "Berschrift2") + p("English", "Heading1") + p("Body", "Normal") +
        '<w:p><w:pPr><w:outlineLvl w:val="0"/></w:pPr><w:r><w:t>Own level</w:t></w:r></w:p>',
    );
    const units = docxUnits(docxParagraphs(xml), headingStyles(styles));
    expect(units).toEqual([
      { label: "Start", text: "Preface" },
      { label: "Chapitre un", text: "Chapitre un\n\nTexte." },
      { label: "Teil zwei", text: "Teil zwei" },
      { label: "English", text: "English\n\nBody" },
      { label: "Own level", text: "Own level" },
    ]);
  });
});

describe("old and encrypted Office files", () => {
  const ole = (size: number, nameAt: number | null) => {
    const bytes = new Uint8Array(size);
    bytes.set([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]);
    if (nameAt !== null) bytes.set([..."EncryptedPackage"].flatMap((c) => [c.charCodeAt(0), 0]), nameAt);
    return bytes;
  };

  it.each<[string, Uint8Array, boolean, boolean]>([
    ["an old Word file", ole(4096, null), true, false],
    ["an encrypted package named near its start", ole(4096, 1024), true, true],
    ["a large encrypted package named past its first 4 MiB", ole(6 * 1024 * 1024, 5 * 1024 * 1024 + 17), true, true],
    ["a ZIP file", new Uint8Array([0x50, 0x4b, 0x03, 0x04, 0, 0, 0, 0]), false, false],
  ])("%s", (_name, bytes, compound, encrypted) => {
    expect(isCompoundFile(bytes)).toBe(compound);
    expect(compoundIsEncrypted(bytes)).toBe(encrypted);
  });
});
