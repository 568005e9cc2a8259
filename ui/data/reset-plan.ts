// What emptying the database touches, worked out from sqlite_master alone, so a
// table added by a later migration is emptied without anyone listing it here.

/** A table name as an SQL identifier: double-quoted, inner quotes doubled. */
export function quoteIdentifier(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

export interface MasterRow {
  name: string;
  sql: string | null;
}

export interface FullTextTable {
  name: string;
  /** The index only, its rows read from another table: emptied with the 'delete-all' command. */
  externalContent: boolean;
  /** The shadow table holding one row per indexed row, when the table keeps one. */
  docsize: string | null;
}

export interface ResetPlan {
  /** Ordinary tables to empty, in name order. */
  plain: string[];
  fullText: FullTextTable[];
  hasSequence: boolean;
}

// fts5 keeps the first five; fts3 and fts4 keep _content, _docsize and the last three.
const FULL_TEXT_SHADOWS = ["_data", "_idx", "_content", "_docsize", "_config", "_segments", "_segdir", "_stat"];
const VIRTUAL = /^\s*CREATE\s+VIRTUAL\s+TABLE\b/i;
const FTS_MODULE = /\bfts[345]?\b/i;
// content = 'name' (or "name", `name`, [name]); content_rowid and a column called content do not match.
const CONTENT_OPTION = /\bcontent\s*=\s*(?:'(?:[^']|'')+'|"(?:[^"]|"")+"|`[^`]+`|\[[^\]]+\])/i;

export function isFullTextSql(sql: string): boolean {
  return VIRTUAL.test(sql) && FTS_MODULE.test(sql);
}

export function isExternalContentSql(sql: string): boolean {
  return CONTENT_OPTION.test(sql);
}

const byName = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

/** The plan from every table row of sqlite_master. */
export function planReset(rows: readonly MasterRow[], keepTables: readonly string[]): ResetPlan {
  const names = new Set(rows.map((r) => r.name));
  const hasSequence = names.has("sqlite_sequence");
  const own = rows.filter((r) => !r.name.startsWith("sqlite_")).sort((a, b) => byName(a.name, b.name));

  const fullText: FullTextTable[] = [];
  for (const r of own) {
    if (r.sql === null || !isFullTextSql(r.sql)) continue;
    const docsize = `${r.name}_docsize`;
    fullText.push({ name: r.name, externalContent: isExternalContentSql(r.sql), docsize: names.has(docsize) ? docsize : null });
  }
  // The index's own storage is the full-text table's business, never ours.
  const shadows = new Set(fullText.flatMap((t) => FULL_TEXT_SHADOWS.map((s) => t.name + s)));
  const fullTextNames = new Set(fullText.map((t) => t.name));
  const keep = new Set(keepTables);
  const plain = own.map((r) => r.name).filter((n) => !fullTextNames.has(n) && !shadows.has(n) && !keep.has(n));
  return { plain, fullText, hasSequence };
}

/** The statements of the emptying transaction, in order. */
export function emptyingStatements(plan: ResetPlan): string[] {
  const out = ["PRAGMA defer_foreign_keys = ON"];
  for (const name of plan.plain) out.push(`DELETE FROM ${quoteIdentifier(name)}`);
  for (const t of plan.fullText) {
    const q = quoteIdentifier(t.name);
    out.push(t.externalContent ? `INSERT INTO ${q} (${q}) VALUES ('delete-all')` : `DELETE FROM ${q}`);
  }
  if (plan.hasSequence) out.push(`DELETE FROM ${quoteIdentifier("sqlite_sequence")}`);
  return out;
}

/** The tables whose rows say what is left: the plain ones and one row per indexed row of each index. */
export function countedTables(plan: ResetPlan): string[] {
  return [...plan.plain, ...plan.fullText.flatMap((t) => (t.docsize === null ? [] : [t.docsize]))];
}

/** How many tables one emptying empties. */
export function emptiedTableCount(plan: ResetPlan): number {
  return plan.plain.length + plan.fullText.length + (plan.hasSequence ? 1 : 0);
}
