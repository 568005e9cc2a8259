// The paragraphs of a Word document's main part (word/document.xml), and the units
// they make. Works on the XML text; the ZIP archive is read elsewhere.
import type { TextUnit } from "./document-error";
import { decodeXmlEntities } from "./office-values";
import { cutLabel } from "./text-rules";

export interface DocxParagraph {
  style: string | null;
  text: string;
  /** Set by the paragraph itself (an outline level). */
  outline: boolean;
}

/** What the styles part says of each style id: whether it is a heading. */
export type HeadingStyles = ReadonlySet<string>;

const HEADING_NAME = /^(heading|title|subtitle)/i;

/**
 * The style ids that are headings. Built-in styles keep their English name in
 * `w:name` whatever the language of Word ("Titre1" is named "heading 1"), and any
 * style with an outline level is a heading too.
 */
export function headingStyles(stylesXml: string | null): HeadingStyles {
  const out = new Set<string>();
  if (!stylesXml) return out;
  for (const m of stylesXml.matchAll(/<w:style\b([^>]*)>([\s\S]*?)<\/w:style>/g)) {
    const id = /w:styleId="([^"]*)"/.exec(m[1] ?? "")?.[1];
    if (!id) continue;
    const body = m[2] ?? "";
    const name = /<w:name\b[^>]*w:val="([^"]*)"/.exec(body)?.[1] ?? "";
    if (HEADING_NAME.test(name) || /<w:outlineLvl\b/.test(body)) out.add(id);
  }
  return out;
}

/** A heading by its style id (English ids, or what the styles part says) or its own outline level. */
export function isHeading(p: DocxParagraph, styles: HeadingStyles): boolean {
  if (p.outline) return true;
  if (p.style === null) return false;
  return HEADING_NAME.test(p.style) || styles.has(p.style);
}

/** Text pieces of one paragraph's XML, in order. */
function paragraphText(xml: string): string {
  let out = "";
  // Text, tabs, breaks of any kind (line, page, column) and non-breaking hyphens.
  for (const m of xml.matchAll(/<w:t(?:\s[^>]*)?>([\s\S]*?)<\/w:t>|<w:tab\b[^>]*\/>|<w:(?:br|cr)\b[^>]*\/>|<w:noBreakHyphen\b[^>]*\/>/g)) {
    const tag = m[0];
    if (m[1] !== undefined) out += decodeXmlEntities(m[1]);
    else if (tag.startsWith("<w:tab")) out += "\t";
    else if (tag.startsWith("<w:noBreakHyphen")) out += "-";
    else out += "\n";
  }
  return out
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\t+$/, "")
    .trim();
}

/**
 * The paragraphs in document order. A text box is written twice in the file (the
 * drawing and a fallback for old readers): only the first is read.
 */
export function docxParagraphs(documentXml: string): DocxParagraph[] {
  // Text boxes hold paragraphs inside a paragraph: taken out first, read where they stand.
  const boxes: string[] = [];
  const xml = documentXml
    .replace(/<mc:Fallback\b[\s\S]*?<\/mc:Fallback>/g, "")
    .replace(/<w:txbxContent\b[^>]*>([\s\S]*?)<\/w:txbxContent>/g, (_all, inner: string) => `<velmora-box n="${boxes.push(inner) - 1}"/>`);
  const out: DocxParagraph[] = [];
  for (const m of xml.matchAll(/<w:p\b(?:\s[^>]*)?(?:\/>|>([\s\S]*?)<\/w:p>)/g)) {
    const body = m[1] ?? "";
    const text = paragraphText(body);
    const props = /<w:pPr\b[\s\S]*?<\/w:pPr>/.exec(body)?.[0] ?? "";
    const style = /<w:pStyle\b[^>]*w:val="([^"]*)"/.exec(props)?.[1] ?? null;
    if (text !== "") out.push({ style, text, outline: /<w:outlineLvl\b/.test(props) });
    for (const box of body.matchAll(/<velmora-box n="(\d+)"\/>/g)) out.push(...docxParagraphs(boxes[Number(box[1])] ?? ""));
  }
  return out;
}

/** Units: "Start", then one per heading, labelled with it; paragraphs joined by a blank line. */
export function docxUnits(paragraphs: DocxParagraph[], styles: HeadingStyles): TextUnit[] {
  const units: { label: string; parts: string[] }[] = [{ label: "Start", parts: [] }];
  for (const p of paragraphs) {
    if (isHeading(p, styles)) units.push({ label: cutLabel(p.text.replace(/\s+/g, " ")), parts: [] });
    units[units.length - 1]!.parts.push(p.text);
  }
  return units.filter((u) => u.parts.length > 0).map((u) => ({ label: u.label, text: u.parts.join("\n\n") }));
}

const OLE_MAGIC = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];
const ENCRYPTED_PACKAGE = new Uint8Array([..."EncryptedPackage"].flatMap((c) => [c.charCodeAt(0), 0]));

export function isCompoundFile(bytes: Uint8Array): boolean {
  return OLE_MAGIC.every((b, i) => bytes[i] === b);
}

/**
 * Whether a compound file is an encrypted Office document. Its directory, which
 * holds the name, may lie anywhere in the file (at the end of a large one), so the
 * whole file is searched, not only its start.
 */
export function compoundIsEncrypted(bytes: Uint8Array): boolean {
  const first = ENCRYPTED_PACKAGE[0]!;
  for (let i = bytes.indexOf(first); i >= 0 && i + ENCRYPTED_PACKAGE.length <= bytes.length; i = bytes.indexOf(first, i + 1)) {
    let j = 1;
    while (j < ENCRYPTED_PACKAGE.length && bytes[i + j] === ENCRYPTED_PACKAGE[j]) j++;
    if (j === ENCRYPTED_PACKAGE.length) return true;
  }
  return false;
}
