// The values of a spreadsheet's parts (workbook, relationships, shared strings,
// styles, sheets) as rows of text and the units they make. Works on the XML text;
// the ZIP archive is read elsewhere.
import type { TextUnit } from "./document-error";
import { decodeXmlEntities, durationText, serialText } from "./office-values";

export const MAX_ROWS_PER_SHEET = 5000;
export const MAX_CELLS = 60000;
const ROWS_PER_UNIT = 40;
/** A run of empty columns longer than this is written as one "…" (one value in column XFD stays one cell, not 16,000). */
const MAX_FILLED_GAP = 64;

const attr = (tag: string, name: string): string | null => {
  const m = new RegExp(`\\s${name}="([^"]*)"`).exec(tag);
  return m ? decodeXmlEntities(m[1] ?? "") : null;
};

export interface SheetEntry {
  name: string;
  relId: string | null;
  visible: boolean;
}

export interface Workbook {
  date1904: boolean;
  sheets: SheetEntry[];
}

export function parseWorkbook(xml: string): Workbook {
  const pr = /<workbookPr\b[^>]*>/.exec(xml)?.[0] ?? "";
  const d = attr(pr, "date1904");
  const sheets = [...xml.matchAll(/<sheet\b[^>]*\/?>/g)].map(([tag]) => ({
    // Names are XML text: "R&amp;D" is the sheet R&D.
    name: attr(tag, "name") ?? "Sheet",
    relId: attr(tag, "r:id"),
    visible: (attr(tag, "state") ?? "visible") === "visible",
  }));
  return { date1904: d === "1" || d === "true", sheets };
}

/** Relationship id → part name in the archive. */
export function parseRelationships(xml: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const [tag] of xml.matchAll(/<Relationship\b[^>]*\/?>/g)) {
    const id = attr(tag, "Id");
    const target = attr(tag, "Target");
    if (id && target) out.set(id, target.startsWith("/") ? target.slice(1) : `xl/${target}`);
  }
  return out;
}

export function parseSharedStrings(xml: string): string[] {
  // The empty form first: "<si/>" would otherwise open an element that runs into the next one.
  return [...xml.matchAll(/<si\b[^>]*\/>|<si\b[^>]*>([\s\S]*?)<\/si>/g)].map((m) => {
    const body = (m[1] ?? "").replace(/<rPh\b[\s\S]*?<\/rPh>/g, "").replace(/<phoneticPr\b[^>]*\/?>/g, "");
    return [...body.matchAll(/<t\b[^>]*>([\s\S]*?)<\/t>/g)].map((t) => decodeXmlEntities(t[1] ?? "")).join("");
  });
}

const BUILT_IN_DATES = new Set([14, 15, 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 45, 46, 47, 50, 51, 52, 53, 54, 55, 56, 57, 58]);

/** Whether a number format code shows a date or time. */
export function isDateFormat(code: string): boolean {
  const bare = code
    .replace(/"[^"]*"/g, "")
    .replace(/\[[^\]]*\]/g, "")
    .replace(/\\./g, "")
    .replace(/_./g, "");
  return /[dmyhs]/i.test(bare);
}

/**
 * Whether a format shows elapsed time: an hour, minute or second count in brackets
 * ("[h]:mm" of a timesheet) runs past a day instead of naming a date.
 */
export function isElapsedFormat(code: string): boolean {
  return /\[(?:h+|m+|s+)\]/i.test(code.replace(/"[^"]*"/g, ""));
}

/** How a cell style shows a number: as it is (false), as a date or time (true), or as elapsed time. */
export type DateStyle = boolean | "duration";

/** Built-in format 46 is "[h]:mm:ss". */
const BUILT_IN_DURATION = 46;

/** Per cell style index: whether its number format is a date or time, or elapsed time. */
export function parseDateStyles(xml: string | null): DateStyle[] {
  if (!xml) return [];
  const custom = new Map<number, DateStyle>();
  for (const [tag] of xml.matchAll(/<numFmt\b[^>]*\/?>/g)) {
    const id = Number(attr(tag, "numFmtId"));
    const code = attr(tag, "formatCode") ?? "";
    if (Number.isInteger(id)) custom.set(id, isElapsedFormat(code) ? "duration" : isDateFormat(code));
  }
  const xfs = /<cellXfs\b[^>]*>([\s\S]*?)<\/cellXfs>/.exec(xml)?.[1] ?? "";
  return [...xfs.matchAll(/<xf\b[^>]*\/?>/g)].map(([tag]) => {
    const id = Number(attr(tag, "numFmtId") ?? "0");
    return custom.get(id) ?? (id === BUILT_IN_DURATION ? "duration" : BUILT_IN_DATES.has(id));
  });
}

/** "A" → 0, "AA" → 26, from a reference such as "AB12". */
export function columnOf(ref: string): number | null {
  const letters = /^[A-Z]+/.exec(ref)?.[0];
  if (!letters) return null;
  let n = 0;
  for (const c of letters) n = n * 26 + (c.charCodeAt(0) - 64);
  return n - 1;
}

export interface SheetContext {
  shared: string[];
  dateStyles: DateStyle[];
  date1904: boolean;
}

export interface SheetRows {
  rows: string[][];
  /** Rows were left out: the sheet's row limit or the workbook's cell limit was reached. */
  cut: boolean;
  cells: number;
}

const clean = (s: string) => s.replace(/\s*[\r\n]+\s*/g, " ").trim();

/** The kept rows of one sheet; `cellsBefore` counts the workbook's non-empty cells so far. */
export function sheetRows(xml: string, ctx: SheetContext, cellsBefore: number): SheetRows {
  const rows: string[][] = [];
  let cells = cellsBefore;
  let cut = false;
  for (const row of xml.matchAll(/<row\b[^>]*\/>|<row\b[^>]*>([\s\S]*?)<\/row>/g)) {
    if (rows.length >= MAX_ROWS_PER_SHEET || cells >= MAX_CELLS) {
      cut = true;
      break;
    }
    const values: { col: number; text: string }[] = [];
    let next = 0;
    for (const c of (row[1] ?? "").matchAll(/<c\b([^>]*?)\/>|<c\b([^>]*)>([\s\S]*?)<\/c>/g)) {
      const tag = c[1] ?? c[2] ?? "";
      const body = c[3] ?? "";
      const ref = attr(tag, "r");
      const col = (ref !== null ? columnOf(ref) : null) ?? next;
      next = col + 1;
      const type = attr(tag, "t") ?? "n";
      const v = /<v\b[^>]*>([\s\S]*?)<\/v>/.exec(body)?.[1];
      let text = "";
      if (type === "inlineStr") {
        const is = /<is\b[^>]*>([\s\S]*?)<\/is>/.exec(body)?.[1] ?? "";
        text = [...is.matchAll(/<t\b[^>]*>([\s\S]*?)<\/t>/g)].map((t) => decodeXmlEntities(t[1] ?? "")).join("");
      } else if (v === undefined) {
        text = "";
      } else if (type === "s") {
        text = ctx.shared[Number(v)] ?? "";
      } else if (type === "b") {
        text = v === "1" ? "TRUE" : "FALSE";
      } else {
        const style = ctx.dateStyles[Number(attr(tag, "s") ?? "0")] ?? false;
        const num = Number(v);
        if (type !== "n" || style === false || !Number.isFinite(num)) text = decodeXmlEntities(v);
        else text = style === "duration" ? durationText(num) : serialText(num, ctx.date1904);
      }
      text = clean(text);
      if (text !== "") values.push({ col, text });
    }
    if (values.length === 0) continue;
    values.sort((a, b) => a.col - b.col);
    const out: string[] = [];
    let at = 0;
    for (const { col, text } of values) {
      const gap = col - at;
      if (gap > MAX_FILLED_GAP) out.push("…");
      else for (let i = 0; i < gap; i++) out.push("");
      out.push(text);
      at = col + 1;
    }
    cells += values.length;
    rows.push(out);
  }
  return { rows, cut, cells };
}

/** The units of one sheet's rows, labelled by the sheet; a cut sheet says where it stops. */
export function sheetUnits(name: string, sheet: Pick<SheetRows, "rows" | "cut">): TextUnit[] {
  const lines = sheet.rows.map((r) => r.join(" | "));
  const units: TextUnit[] = [];
  if (lines.length === 0) return units;
  if (lines.length === 1) units.push({ label: `${name}, header`, text: lines[0]! });
  else if (lines.length <= ROWS_PER_UNIT) units.push({ label: name, text: lines.join("\n") });
  else {
    const [header, ...rest] = lines;
    for (let i = 0; i < rest.length; i += ROWS_PER_UNIT) {
      const group = rest.slice(i, i + ROWS_PER_UNIT);
      units.push({ label: `${name}, rows ${i + 2} to ${i + 1 + group.length}`, text: [header, ...group].join("\n") });
    }
  }
  if (sheet.cut && units.length > 0) units[units.length - 1]!.text += `\n(This sheet was read only up to row ${lines.length}.)`;
  return units;
}

/** A sheet that could not be read at all still says so, rather than vanishing. */
export function unreadSheetUnit(name: string, why: "too_large" | "cell_limit"): TextUnit {
  return {
    label: name,
    text:
      why === "too_large"
        ? "(This sheet is too large to read.)"
        : "(This sheet was not read: the workbook holds more values than Velmora reads.)",
  };
}
