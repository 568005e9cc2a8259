import { describe, expect, it } from "vitest";
import { countedTables, emptyingStatements, isExternalContentSql, isFullTextSql, planReset, quoteIdentifier, type MasterRow } from "./reset-plan";
import { MIGRATIONS } from "./schema";

// The full-text tables exactly as the migrations create them, so the rules are
// tried on the text SQLite keeps in sqlite_master.
function virtualTablesOfSchema(): MasterRow[] {
  const sql = MIGRATIONS.map((m) => m.sql).join("\n");
  return [...sql.matchAll(/CREATE VIRTUAL TABLE (\w+) USING fts5\([\s\S]*?\n\);/g)].map((m) => ({ name: m[1]!, sql: m[0].replace(/;$/, "") }));
}

const shadowsOf = (name: string, suffixes = ["_data", "_idx", "_docsize", "_config"]): MasterRow[] =>
  suffixes.map((s) => ({ name: `${name}${s}`, sql: `CREATE TABLE '${name}${s}'(id INTEGER PRIMARY KEY, block BLOB)` }));

const table = (name: string): MasterRow => ({ name, sql: `CREATE TABLE ${quoteIdentifier(name)} (x)` });

// What a migrated database lists, in no particular order.
const SCHEMA_ROWS: MasterRow[] = [
  ...virtualTablesOfSchema(),
  ...shadowsOf("messages_fts"),
  ...shadowsOf("chunks_fts"),
  table("threads"),
  table("messages"),
  table("answer_metrics"),
  { name: "sqlite_sequence", sql: "CREATE TABLE sqlite_sequence(name,seq)" },
  table("settings"),
  table("documents"),
  table("chunks"),
  table("message_sources"),
  table("schema_migrations"),
];

describe("quoteIdentifier", () => {
  it.each([
    ["messages", '"messages"'],
    ['we"ird', '"we""ird"'],
    ['"', '""""'],
    ["a b; DROP TABLE x --", '"a b; DROP TABLE x --"'],
    ["", '""'],
  ])("%s → %s", (name, quoted) => {
    expect(quoteIdentifier(name)).toBe(quoted);
  });
});

describe("planReset on the app's schema", () => {
  const plan = planReset(SCHEMA_ROWS, ["schema_migrations"]);

  it("empties the ordinary tables in name order, keeps schema_migrations, never names a shadow table", () => {
    expect(plan.plain).toEqual(["answer_metrics", "chunks", "documents", "message_sources", "messages", "settings", "threads"]);
    expect(plan.fullText).toEqual([
      { name: "chunks_fts", externalContent: true, docsize: "chunks_fts_docsize" },
      { name: "messages_fts", externalContent: true, docsize: "messages_fts_docsize" },
    ]);
    expect(plan.hasSequence).toBe(true);
  });

  it("writes one transaction's statements: plain deletes, then delete-all on each index, then the counters", () => {
    expect(emptyingStatements(plan)).toEqual([
      "PRAGMA defer_foreign_keys = ON",
      'DELETE FROM "answer_metrics"',
      'DELETE FROM "chunks"',
      'DELETE FROM "documents"',
      'DELETE FROM "message_sources"',
      'DELETE FROM "messages"',
      'DELETE FROM "settings"',
      'DELETE FROM "threads"',
      `INSERT INTO "chunks_fts" ("chunks_fts") VALUES ('delete-all')`,
      `INSERT INTO "messages_fts" ("messages_fts") VALUES ('delete-all')`,
      'DELETE FROM "sqlite_sequence"',
    ]);
  });

  it("counts the plain tables and one docsize table per index", () => {
    expect(countedTables(plan)).toEqual([...plan.plain, "chunks_fts_docsize", "messages_fts_docsize"]);
  });
});

describe("planReset on other shapes", () => {
  it("quotes odd names, deletes from an index that holds its own text, skips a missing docsize and a missing sequence", () => {
    const rows: MasterRow[] = [
      table('we"ird'),
      { name: "notes", sql: "CREATE VIRTUAL TABLE notes USING fts5(body)" },
      ...shadowsOf("notes", ["_data", "_idx", "_content", "_docsize", "_config"]),
      { name: "old", sql: "CREATE VIRTUAL TABLE old USING fts3(body)" },
      ...shadowsOf("old", ["_content", "_segments", "_segdir"]),
      { name: "fts_words", sql: "CREATE TABLE fts_words (w)" },
      { name: "places", sql: "CREATE VIRTUAL TABLE places USING rtree(id, x0, x1)" },
      { name: "sqlite_stat1", sql: "CREATE TABLE sqlite_stat1(tbl,idx,stat)" },
    ];
    const plan = planReset(rows, []);
    // Emptying an fts3 table's segments by hand would leave its index pointing at nothing.
    expect(plan.plain).toEqual(["fts_words", "places", 'we"ird']);
    expect(plan.fullText).toEqual([
      { name: "notes", externalContent: false, docsize: "notes_docsize" },
      { name: "old", externalContent: false, docsize: null },
    ]);
    expect(plan.hasSequence).toBe(false);
    expect(emptyingStatements(plan).slice(-3)).toEqual(['DELETE FROM "we""ird"', 'DELETE FROM "notes"', 'DELETE FROM "old"']);
  });

  it("keeps every table it is told to keep", () => {
    const plan = planReset([table("a"), table("b"), table("c")], ["a", "c"]);
    expect(plan.plain).toEqual(["b"]);
  });
});

describe("full-text and external-content recognition", () => {
  it.each([
    ["CREATE VIRTUAL TABLE t USING fts5(x)", true, false],
    ["create virtual table t using FTS4(x, content=\"src\")", true, true],
    ["CREATE VIRTUAL TABLE t USING fts3(x)", true, false],
    ["CREATE VIRTUAL TABLE t USING fts5(x, content = 'src', content_rowid = 'rid')", true, true],
    ["CREATE VIRTUAL TABLE t USING fts5(x, content=[src])", true, true],
    ["CREATE VIRTUAL TABLE t USING fts5(x, content_rowid = 'rid')", true, false],
    ["CREATE VIRTUAL TABLE t USING fts5(content, body)", true, false],
    ["CREATE VIRTUAL TABLE t USING fts5vocab(main, messages_fts, row)", false, false],
    ["CREATE VIRTUAL TABLE t USING rtree(id, a, b)", false, false],
    ["CREATE TABLE fts5 (x)", false, false],
  ])("%s", (sql, fullText, external) => {
    expect(isFullTextSql(sql)).toBe(fullText);
    if (fullText) expect(isExternalContentSql(sql)).toBe(external);
  });
});
