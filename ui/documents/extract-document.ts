// A document's bytes turned into labelled text units, by format.
import { DocumentError, type DocumentFormat, type ExtractedDocument, type TextUnit } from "./document-error";
import { compoundIsEncrypted, docxParagraphs, docxUnits, headingStyles, isCompoundFile } from "./docx-text";
import { textUnits } from "./text-rules";
import {
  MAX_CELLS,
  parseDateStyles,
  parseRelationships,
  parseSharedStrings,
  parseWorkbook,
  sheetRows,
  sheetUnits,
  unreadSheetUnit,
  type SheetContext,
} from "./xlsx-text";
import { ZipError, readEntry, zipEntries, type ZipEntry } from "./zip";

/** Office parts larger than this (uncompressed) are not read. */
export const MAX_PART_BYTES = 40 * 1024 * 1024;

/** What a PDF library gives: page count and each page's text. */
export interface PdfDocument {
  numPages: number;
  pageText(page: number): Promise<string>;
  destroy(): Promise<void> | void;
}

export interface PdfTextSource {
  open(bytes: Uint8Array): Promise<PdfDocument>;
}

export interface ExtractOptions {
  pdf?: PdfTextSource | null;
  isCancelled?: () => boolean;
  /** 0 to 1. */
  onProgress?: (fraction: number) => void;
  yieldToUi?: () => Promise<void>;
}

const utf8 = new TextDecoder("utf-8");

function readPart(bytes: Uint8Array, entry: ZipEntry): string {
  return utf8.decode(readEntry(bytes, entry, MAX_PART_BYTES));
}

function extractDocx(bytes: Uint8Array): TextUnit[] {
  if (isCompoundFile(bytes)) {
    if (compoundIsEncrypted(bytes)) throw new DocumentError("locked", "The document is protected by a password.");
    throw new DocumentError("unsupported", "Old Word files (.doc) cannot be read. Save it as .docx.");
  }
  const unreadable = () => new DocumentError("corrupt", "The file is not a readable Word document.");
  let documentXml: string;
  let stylesXml: string | null = null;
  try {
    const entries = zipEntries(bytes);
    const main = entries.get("word/document.xml");
    if (!main) throw new DocumentError("corrupt", "The document has no text part.");
    documentXml = readPart(bytes, main);
    const styles = entries.get("word/styles.xml");
    if (styles) stylesXml = readPart(bytes, styles);
  } catch (e) {
    if (e instanceof DocumentError) throw e;
    // The main part has the same cap as a spreadsheet's: a bigger one is not read at all.
    if (e instanceof ZipError && e.reason === "too_large") throw new DocumentError("unsupported", "The document is too large to read.");
    throw unreadable();
  }
  const units = docxUnits(docxParagraphs(documentXml), headingStyles(stylesXml));
  if (units.length === 0) throw new DocumentError("empty", "The document has no text in it.");
  return units;
}

function extractXlsx(bytes: Uint8Array): TextUnit[] {
  if (isCompoundFile(bytes)) {
    if (compoundIsEncrypted(bytes)) throw new DocumentError("locked", "The spreadsheet is protected by a password.");
    throw new DocumentError("unsupported", "Old Excel files (.xls) cannot be read. Save it as .xlsx.");
  }
  let entries: Map<string, ZipEntry>;
  try {
    entries = zipEntries(bytes);
  } catch {
    throw new DocumentError("corrupt", "The file is not a readable spreadsheet.");
  }
  const part = (name: string): string | null => {
    const entry = entries.get(name);
    if (!entry) return null;
    try {
      return readPart(bytes, entry);
    } catch (e) {
      if (e instanceof ZipError && e.reason === "too_large") throw e;
      throw new DocumentError("corrupt", "The file is not a readable spreadsheet.");
    }
  };
  const workbookXml = part("xl/workbook.xml");
  if (workbookXml === null) throw new DocumentError("corrupt", "The spreadsheet has no workbook part.");
  let shared: string[];
  try {
    shared = parseSharedStrings(part("xl/sharedStrings.xml") ?? "");
  } catch (e) {
    // Without its shared strings every text cell would read as empty: say so instead.
    if (e instanceof ZipError) throw new DocumentError("unsupported", "The spreadsheet is too large to read.");
    throw e;
  }
  const workbook = parseWorkbook(workbookXml);
  const rels = parseRelationships(part("xl/_rels/workbook.xml.rels") ?? "");
  let styles: string | null = null;
  try {
    styles = part("xl/styles.xml");
  } catch {
    styles = null;
  }
  const ctx: SheetContext = { shared, dateStyles: parseDateStyles(styles), date1904: workbook.date1904 };
  const units: TextUnit[] = [];
  let cells = 0;
  for (const sheet of workbook.sheets) {
    if (!sheet.visible || sheet.relId === null) continue;
    const target = rels.get(sheet.relId);
    if (!target || !target.startsWith("xl/worksheets/")) continue;
    if (cells >= MAX_CELLS) {
      units.push(unreadSheetUnit(sheet.name, "cell_limit"));
      continue;
    }
    let xml: string | null;
    try {
      xml = part(target);
    } catch {
      units.push(unreadSheetUnit(sheet.name, "too_large"));
      continue;
    }
    if (xml === null) continue;
    const rows = sheetRows(xml, ctx, cells);
    cells = rows.cells;
    units.push(...sheetUnits(sheet.name, rows));
  }
  if (units.length === 0) throw new DocumentError("empty", "The spreadsheet has no values in it.");
  return units;
}

const MIN_PAGE_CHARS = 25;

/**
 * A page's text as read: runs of spaces collapsed, none around line breaks, split
 * decimals joined ("1. 5 days" → "1.5 days"). A number that begins a line is a list
 * label ("2. 5 days for returns" is item 2), never half of a decimal.
 */
export function cleanPageText(text: string): string {
  return text
    .replace(/[ \t]+/g, " ")
    .replace(/ *\n */g, "\n")
    .trim()
    .replace(/(?<=[^\d.,\n])(\d{1,2})\. (\d{1,3})(?=\s+[A-Z]|\s+(?:(?:hours?|days?|weeks?|months?|years?|percent|kg|km|GB|MB|EUR|USD|GBP|IDR)\b|%)|\s*[,;:)]|$)/gm, "$1.$2");
}

async function extractPdf(bytes: Uint8Array, source: PdfTextSource, options: ExtractOptions): Promise<ExtractedDocument> {
  // The library may take the bytes over: it gets a copy.
  const doc = await source.open(bytes.slice());
  try {
    const units: TextUnit[] = [];
    for (let page = 1; page <= doc.numPages; page++) {
      if (options.isCancelled?.()) throw new DocumentError("cancelled");
      const text = cleanPageText(await doc.pageText(page));
      if (text.length >= MIN_PAGE_CHARS) units.push({ label: `p. ${page}`, text });
      options.onProgress?.(page / doc.numPages);
      await options.yieldToUi?.();
    }
    if (doc.numPages === 0) throw new DocumentError("empty", "The PDF has no pages.");
    if (units.length === 0 || units.length < doc.numPages * 0.2) throw new DocumentError("scanned", "The pages are pictures with no text to read.");
    return { units, pages: doc.numPages };
  } finally {
    await doc.destroy();
  }
}

export async function extractDocument(format: DocumentFormat, bytes: Uint8Array, options: ExtractOptions = {}): Promise<ExtractedDocument> {
  if (bytes.length === 0) throw new DocumentError("empty", "The file is empty.");
  switch (format) {
    case "pdf":
      if (!options.pdf) throw new DocumentError("unsupported", "PDF files cannot be read in this build.");
      return extractPdf(bytes, options.pdf, options);
    case "docx":
      return { units: extractDocx(bytes), pages: null };
    case "xlsx":
      return { units: extractXlsx(bytes), pages: null };
    default:
      return { units: textUnits(format, bytes), pages: null };
  }
}
