import { describe, expect, it } from "vitest";
import { detectFormat } from "./detect-format";
import { DocumentError } from "./document-error";
import { decodeXmlEntities, serialText } from "./office-values";
import { csvUnits, cutLabel, decodeText, indentJson, markdownUnits, paragraphUnits, textUnits } from "./text-rules";

const utf8 = (s: string) => new TextEncoder().encode(s);

describe("which reader a file goes to", () => {
  it.each<[string, string | null, string | null]>([
    ["Report.PDF", null, "pdf"],
    ["notes.markdown", null, "md"],
    ["data.CSV", "application/octet-stream", "csv"],
    ["old.doc", "application/msword", null],
    ["old.xls", null, null],
    ["notes", "text/plain", "txt"],
    ["notes", null, null],
    ["notes", "text/plain; charset=utf-8", null],
    ["archive.tar.json", null, "json"],
    ["letter.txt", "application/pdf", "txt"],
  ])("%s (%s) → %s", (name, mime, format) => {
    expect(detectFormat(name, mime)).toBe(format);
  });
});

describe("text of a file's bytes", () => {
  it.each<[string, Uint8Array, string]>([
    ["UTF-8 with its mark", new Uint8Array([0xef, 0xbb, 0xbf, ...utf8("Zoë")]), "Zoë"],
    ["UTF-16 little-endian with its mark", new Uint8Array([0xff, 0xfe, 0x5a, 0x00, 0x6f, 0x00, 0xeb, 0x00]), "Zoë"],
    ["UTF-16 big-endian with its mark", new Uint8Array([0xfe, 0xff, 0x00, 0x5a, 0x00, 0x6f, 0x00, 0xeb]), "Zoë"],
    ["Windows-1252 from a spreadsheet export", new Uint8Array([0x43, 0x61, 0x66, 0xe9, 0x3b, 0x80, 0x35]), "Café;€5"],
  ])("%s", (_name, bytes, text) => {
    expect(decodeText(bytes)).toBe(text);
  });

  it("refuses binary by a NUL among the first 2000 characters only", () => {
    expect(() => textUnits("txt", utf8(`ab\u0000cd`))).toThrow(new DocumentError("corrupt", "This looks like a binary file, not text."));
    expect(textUnits("txt", utf8(`${"a".repeat(2000)}\u0000b`))).toHaveLength(1);
    // UTF-16 is full of zero bytes, and is text.
    expect(textUnits("txt", new Uint8Array([0xff, 0xfe, 0x68, 0x00, 0x69, 0x00]))).toEqual([{ label: "part 1", text: "hi" }]);
  });

  it.each([["txt"], ["md"], ["csv"], ["json"]] as const)("a %s with only white space has no text", (format) => {
    expect(() => textUnits(format, utf8(" \r\n\r\n \t"))).toThrow(new DocumentError("empty", "The file has no text in it."));
  });
});

describe("plain text", () => {
  it("gathers paragraphs into units of at most 1800 characters; a longer one stands alone", () => {
    const p = (c: string, n: number) => c.repeat(n);
    const units = paragraphUnits([p("a", 900), p("b", 898), p("c", 10), p("d", 2500), p("e", 5)].join("\r\n\r\n".replace(/\r/g, "")));
    expect(units.map((u) => [u.label, u.text.length])).toEqual([
      ["part 1", 1800],
      ["part 2", 10],
      ["part 3", 2500],
      ["part 4", 5],
    ]);
  });
});

describe("markdown", () => {
  it("starts a unit at each heading outside code fences, with its title as the label", () => {
    const md = ["Intro line", "# Install", "run it", "```", "# not a heading", "```", "## C#", "### Notes ##", "#NoSpace"].join("\n");
    expect(markdownUnits(md).map((u) => u.label)).toEqual(["Start", "Install", "C#", "Notes"]);
    expect(markdownUnits(md)[1]!.text).toBe("# Install\nrun it\n```\n# not a heading\n```");
  });

  it("cuts a long title at 60 characters without splitting a character", () => {
    const title = `${"x".repeat(59)}😀 and more`;
    expect(markdownUnits(`# ${title}\ntext`)[0]!.label).toBe(`${"x".repeat(59)}😀`);
    expect(cutLabel("😀".repeat(61))).toBe("😀".repeat(60));
  });
});

describe("csv", () => {
  it("keeps a quoted line break inside its record and groups 40 rows under the header", () => {
    const rows = Array.from({ length: 100 }, (_, i) => `${i + 2},"line\nbreak ${i}"`);
    const units = csvUnits(["n,text", ...rows].join("\n"));
    expect(units.map((u) => u.label)).toEqual(["rows 2 to 41", "rows 42 to 81", "rows 82 to 101"]);
    expect(units[0]!.text.split("\n")[0]).toBe("n,text");
    expect(units[2]!.text).toContain('101,"line\nbreak 99"');
  });

  it("a file of one record is its header", () => {
    expect(csvUnits("a;b;c\n\n")).toEqual([{ label: "header", text: "a;b;c" }]);
  });
});

describe("json", () => {
  it("is laid out from its own text: big numbers and repeated keys stay as written", () => {
    const text = '{"id":12345678901234567890,"a":1,"a":2,"list":[1.50,{"x":"y,z"}],"empty":{},"none":[]}';
    expect(indentJson(text)).toBe(
      ['{', '  "id": 12345678901234567890,', '  "a": 1,', '  "a": 2,', '  "list": [', "    1.50,", "    {", '      "x": "y,z"', "    }", "  ],", '  "empty": {},', '  "none": []', "}"].join("\n"),
    );
    expect(indentJson("{not json")).toBe("{not json");
  });

  it("deep nesting neither hangs nor grows without bound", () => {
    const deep = `${"[".repeat(100_000)}${"]".repeat(100_000)}`;
    const out = indentJson(deep);
    expect(out.length).toBeLessThanOrEqual(deep.length * 4 + 65536 + 100);
  });
});

describe("office values", () => {
  it.each<[number, boolean, string]>([
    [45000.5, false, "2023-03-15 12:00"],
    [0.25, false, "06:00"],
    [1, false, "1900-01-01"],
    [59, false, "1900-02-28"],
    [61, false, "1900-03-01"],
    [0, true, "00:00"],
    [1, true, "1904-01-02"],
    // Rounding never carries a late time over midnight; float noise just below midnight is midnight.
    [45000 + (23 * 3600 + 59 * 60 + 59) / 86400, false, "2023-03-15 23:59"],
    [45000 + (23 * 3600 + 59 * 60 + 30) / 86400, false, "2023-03-15 23:59"],
    [(23 * 3600 + 59 * 60 + 59) / 86400, false, "23:59"],
    [45001 - 1e-9, false, "2023-03-16"],
  ])("serial %d (1904 system: %s) is %j", (v, d1904, text) => {
    expect(serialText(v, d1904)).toBe(text);
  });

  it("decodes the XML entities and references it knows and leaves the rest", () => {
    expect(decodeXmlEntities("R&amp;D &lt;b&gt; &quot;x&apos; &#65;&#x42; &nbsp; &#xD800;")).toBe(`R&D <b> "x' AB &nbsp; &#xD800;`);
  });
});
