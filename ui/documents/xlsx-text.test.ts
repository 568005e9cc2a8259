import { describe, expect, it } from "vitest";
import {
  MAX_ROWS_PER_SHEET,
  columnOf,
  isDateFormat,
  parseDateStyles,
  parseRelationships,
  parseSharedStrings,
  parseWorkbook,
  sheetRows,
  sheetUnits,
  type SheetContext,
} from "./xlsx-text";

const ctx = (over: Partial<SheetContext> = {}): SheetContext => ({ shared: [], dateStyles: [], date1904: false, ...over });
const sheet = (rows: string) => `<worksheet><sheetData>${rows}</sheetData></worksheet>`;

describe("workbook parts", () => {
  it("reads the date system, visible sheets with their decoded names, and relationships", () => {
    const wb = parseWorkbook(
      '<workbook><workbookPr date1904="true"/><sheets><sheet name="R&amp;D" sheetId="1" r:id="rId1"/><sheet name="Hidden" sheetId="2" state="hidden" r:id="rId2"/></sheets></workbook>',
    );
    expect(wb).toEqual({
      date1904: true,
      sheets: [
        { name: "R&D", relId: "rId1", visible: true },
        { name: "Hidden", relId: "rId2", visible: false },
      ],
    });
    const rels = parseRelationships('<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>');
    expect([...rels]).toEqual([
      ["rId1", "xl/worksheets/sheet1.xml"],
      ["rId2", "xl/worksheets/sheet2.xml"],
    ]);
  });

  it("joins rich text runs and leaves phonetic guides out of shared strings", () => {
    const sst = '<sst><si><t>plain</t></si><si><r><t>rich </t></r><r><t>text</t></r><rPh><t>ふりがな</t></rPh></si><si/><si><t>a &lt; b</t></si></sst>';
    expect(parseSharedStrings(sst)).toEqual(["plain", "rich text", "", "a < b"]);
  });

  it.each<[string, boolean]>([
    ["yyyy-mm-dd", true],
    ["h:mm AM/PM", true],
    ['0.00" days"', false],
    ["[Red]0.00", false],
    ["#,##0_);(#,##0)", false],
    ["\\d0", false],
  ])("format %j is a date: %s", (code, date) => {
    expect(isDateFormat(code)).toBe(date);
  });

  it("knows date styles by custom and built-in number formats", () => {
    const styles = '<styleSheet><numFmts><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/><numFmt numFmtId="165" formatCode="0.0%"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>';
    expect(parseDateStyles(styles)).toEqual([false, true, false, true]);
  });

  it("knows elapsed-time formats, whose hours run past a day, and writes them as hours and minutes", () => {
    const styles =
      '<styleSheet><numFmts><numFmt numFmtId="164" formatCode="[h]:mm"/><numFmt numFmtId="165" formatCode="[Red][mm]:ss"/><numFmt numFmtId="166" formatCode="0.0&quot;[h]&quot;"/></numFmts>' +
      '<cellXfs><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="46"/><xf numFmtId="21"/><xf numFmtId="166"/></cellXfs></styleSheet>';
    const dateStyles = parseDateStyles(styles);
    expect(dateStyles).toEqual(["duration", "duration", "duration", true, false]);
    const rows = sheetRows(sheet('<row><c s="0"><v>1.60416666666667</v></c><c s="0"><v>-0.5</v></c><c s="3"><v>1.60416666666667</v></c></row>'), ctx({ dateStyles }), 0);
    expect(rows.rows).toEqual([["38:30", "-12:00", "1900-01-01 14:30"]]);
  });

  it.each([["A1", 0], ["Z9", 25], ["AA10", 26], ["XFD1", 16383]])("column of %s is %d", (ref, col) => {
    expect(columnOf(ref)).toBe(col);
  });
});

describe("sheet rows", () => {
  it("reads each kind of cell, fills short gaps and trims trailing emptiness", () => {
    const rows = sheetRows(
      sheet(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="inlineStr"><is><t>inline</t></is></c><c r="D1" t="b"><v>1</v></c><c r="E1"/></row>' +
          '<row r="2"><c r="A2" s="1"><v>45000.5</v></c><c r="B2"><v>3.14</v></c><c r="C2" t="str"><v>line\nbreak</v></c></row>' +
          '<row r="3"><c r="A3" t="s"><v>9</v></c></row>',
      ),
      ctx({ shared: ["shared"], dateStyles: [false, true] }),
      0,
    );
    expect(rows.rows).toEqual([
      ["shared", "", "inline", "TRUE"],
      ["2023-03-15 12:00", "3.14", "line break"],
    ]);
    expect(rows.cells).toBe(6);
  });

  it("writes a long run of empty columns as one cell: a value in XFD stays small", () => {
    const rows = sheetRows(sheet('<row><c r="A1"><v>1</v></c><c r="XFD1"><v>2</v></c></row>'), ctx(), 0);
    expect(rows.rows).toEqual([["1", "…", "2"]]);
  });

  it("stops a sheet at 5000 rows or at the workbook's cell limit, and says so", () => {
    const many = Array.from({ length: MAX_ROWS_PER_SHEET + 3 }, (_, i) => `<row><c><v>${i}</v></c></row>`).join("");
    const long = sheetRows(sheet(many), ctx(), 0);
    expect([long.rows.length, long.cut]).toEqual([MAX_ROWS_PER_SHEET, true]);
    const full = sheetRows(sheet("<row><c><v>1</v></c></row>"), ctx(), 60000);
    expect([full.rows.length, full.cut]).toEqual([0, true]);
    const units = sheetUnits("Big", long);
    expect(units.at(-1)!.text.endsWith("(This sheet was read only up to row 5000.)")).toBe(true);
    expect(units[0]!.label).toBe("Big, rows 2 to 41");
  });

  it.each<[number, string[]]>([
    [1, ["S, header"]],
    [40, ["S"]],
    [41, ["S, rows 2 to 41"]],
    [82, ["S, rows 2 to 41", "S, rows 42 to 81", "S, rows 82 to 82"]],
  ])("%d rows make units %j", (n, labels) => {
    const rows = Array.from({ length: n }, (_, i) => [`r${i + 1}`]);
    expect(sheetUnits("S", { rows, cut: false }).map((u) => u.label)).toEqual(labels);
  });
});
