// Plain text, Markdown, CSV and JSON files turned into labelled text units.
import { DocumentError, type DocumentFormat, type TextUnit } from "./document-error";

const UNIT_CHARS = 1800;
const LABEL_CHARS = 60;
const CSV_ROWS_PER_UNIT = 40;
const BINARY_PROBE_CHARS = 2000;

// Windows-1252's 0x80–0x9F; the rest of its bytes are Latin-1 (and Unicode's first 256 code points).
const CP1252_HIGH = "€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008DŽ\u008F\u0090‘’“”•–—˜™š›œ\u009DžŸ";

function decodeWindows1252(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 8192) {
    const part = bytes.subarray(i, i + 8192);
    out += String.fromCharCode(...Array.from(part, (b) => (b >= 0x80 && b <= 0x9f ? CP1252_HIGH.charCodeAt(b - 0x80) : b)));
  }
  return out;
}

/**
 * The text of a file's bytes. UTF-8 is the rule; a UTF-16 file says so with its
 * byte-order mark, and bytes that are not UTF-8 at all are the usual single-byte
 * export of spreadsheet programs (Windows-1252, a superset of Latin-1 in practice):
 * read as such rather than turned into replacement characters.
 */
export function decodeText(bytes: Uint8Array): string {
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le").decode(bytes.subarray(2));
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be").decode(bytes.subarray(2));
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    text = decodeWindows1252(bytes);
  }
  return text.startsWith("\uFEFF") ? text.slice(1) : text;
}

/** The first `max` characters of a label, never cutting a character in two. */
export function cutLabel(text: string, max = LABEL_CHARS): string {
  const chars = [...text];
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

/** Paragraphs gathered into units of at most 1800 characters, labelled "part {n}". */
export function paragraphUnits(text: string): TextUnit[] {
  const paragraphs = text
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
  const units: string[] = [];
  let current = "";
  for (const p of paragraphs) {
    if (current === "") current = p;
    else if (current.length + p.length + 2 <= UNIT_CHARS) current += `\n\n${p}`;
    else {
      units.push(current);
      current = p;
    }
  }
  if (current !== "") units.push(current);
  return units.map((t, i) => ({ label: `part ${i + 1}`, text: t }));
}

const FENCE = /^\s*(```|~~~)/;
const HEADING = /^\s*#{1,6}[ \t]+(.*)$/;

/** A heading's title: a closing run of "#" goes only when a space stands before it ("C#" stays). */
export function headingTitle(rest: string): string {
  return rest.replace(/(^|[ \t]+)#+[ \t]*$/, "").trim();
}

export function markdownUnits(text: string): TextUnit[] {
  const units: { label: string; lines: string[] }[] = [{ label: "Start", lines: [] }];
  let fenced = false;
  for (const line of text.split("\n")) {
    if (FENCE.test(line)) fenced = !fenced;
    const heading = fenced ? null : HEADING.exec(line);
    if (heading) units.push({ label: cutLabel(headingTitle(heading[1] ?? "")), lines: [] });
    units[units.length - 1]!.lines.push(line);
  }
  return units.map((u) => ({ label: u.label, text: u.lines.join("\n").trim() })).filter((u) => u.text !== "");
}

/** Records split at line breaks outside double quotes; the quotes stay in the text. */
export function csvRecords(text: string): string[] {
  const records: string[] = [];
  let start = 0;
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (c === "\n" && !quoted) {
      records.push(text.slice(start, i));
      start = i + 1;
    }
  }
  records.push(text.slice(start));
  return records.filter((r) => r.trim() !== "");
}

export function csvUnits(text: string): TextUnit[] {
  const [header, ...rows] = csvRecords(text);
  if (header === undefined) return [];
  if (rows.length === 0) return [{ label: "header", text: header }];
  const units: TextUnit[] = [];
  for (let i = 0; i < rows.length; i += CSV_ROWS_PER_UNIT) {
    const group = rows.slice(i, i + CSV_ROWS_PER_UNIT);
    // The header is row 1: the first data row is row 2.
    units.push({ label: `rows ${i + 2} to ${i + 1 + group.length}`, text: [header, ...group].join("\n") });
  }
  return units;
}

/**
 * JSON laid out with two-space indentation from its own tokens: numbers keep their
 * digits (a value read back would lose those beyond 2^53) and repeated keys stay.
 * Text that is not JSON is returned as it is.
 */
export function indentJson(text: string): string {
  try {
    JSON.parse(text);
  } catch {
    return text;
  }
  const token = /"(?:[^"\\]|\\.)*"|[{}[\],:]|[^\s{}[\],:"]+/g;
  let out = "";
  let depth = 0;
  let prev = "";
  // Deep nesting would make the indentation outgrow the file many times over.
  const budget = text.length * 4 + 65536;
  const newline = () => `\n${"  ".repeat(Math.min(depth, 32))}`;
  for (const m of text.matchAll(token)) {
    if (out.length > budget) return text;
    const t = m[0];
    if (t === "}" || t === "]") {
      depth--;
      out += prev === "{" || prev === "[" ? t : `${newline()}${t}`;
    } else if (t === "{" || t === "[") {
      out += t;
      depth++;
    } else if (t === ",") out += `,${newline()}`;
    else if (t === ":") out += ": ";
    else out += prev === "{" || prev === "[" ? `${newline()}${t}` : t;
    prev = t;
  }
  return out;
}

/** The units of a text format, or the format's errors. */
export function textUnits(format: Extract<DocumentFormat, "txt" | "md" | "csv" | "json">, bytes: Uint8Array): TextUnit[] {
  const text = decodeText(bytes).replace(/\r\n?/g, "\n");
  if (text.slice(0, BINARY_PROBE_CHARS).includes("\u0000")) throw new DocumentError("corrupt", "This looks like a binary file, not text.");
  const units =
    format === "md" ? markdownUnits(text) : format === "csv" ? csvUnits(text) : paragraphUnits(format === "json" ? indentJson(text) : text);
  if (units.length === 0) throw new DocumentError("empty", "The file has no text in it.");
  return units;
}
