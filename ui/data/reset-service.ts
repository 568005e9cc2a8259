// The two erase operations behind the settings screen. Each runs a fixed list of
// steps, stops at the first that fails (keeping what the earlier ones did, so a
// second run can finish the job), checks that nothing is left and says so in a report.
import type { FilePort } from "../bridge";
import type { DatabaseHandle } from "./database-handle";
import { DATABASE_KEY_NAME, type KeyStorage } from "./database-key";
import { countedTables, emptiedTableCount, emptyingStatements, planReset, quoteIdentifier, type MasterRow, type ResetPlan } from "./reset-plan";
import { resetProblems, type ResetLevel } from "./reset-preconditions";

export type { ResetLevel } from "./reset-preconditions";

export class ResetPreconditionError extends Error {
  readonly problems: string[];

  constructor(problems: string[]) {
    super(`The reset cannot start: ${problems.join("; ")}`);
    this.name = "ResetPreconditionError";
    this.problems = problems;
  }
}

export type ResetStepName =
  | "stop-downloads"
  | "unload-engines"
  | "empty-database"
  | "clear-caches"
  | "delete-user-files"
  | "clear-settings"
  | "delete-model-files"
  | "verify"
  | "close-database"
  | "delete-database-files"
  | "delete-database-key"
  | "verify-final";

export type ResetStep = { name: ResetStepName; status: "ok"; detail?: string } | { name: ResetStepName; status: "failed"; error: string };

export interface ResetReport {
  level: ResetLevel;
  verified: boolean;
  rowsRemaining: number | null;
  filesRemaining: number | null;
  remainingFiles: string[];
  tablesWithRows: string[];
  /** Erase everything only: whether the key could still be read; null when unknown. */
  keyRemaining: boolean | null;
  failedStep: ResetStepName | null;
  steps: ResetStep[];
}

type Hook = () => unknown;

export interface ResetHooks {
  stopDownloads: Hook;
  unloadEngines: Hook;
  clearCaches: Hook;
}

export interface ResetConfig {
  db: DatabaseHandle;
  fs: Pick<FilePort, "exists" | "list" | "mkdirp" | "remove" | "removeDir">;
  hooks: ResetHooks;
  /** Folders whose whole content is the user's. */
  userDataDirs: readonly string[];
  /** Folders removed only when erasing everything. */
  modelDirs?: readonly string[];
  databasePath?: string;
  keyStorage?: KeyStorage;
  keyName?: string;
  /** Tables never emptied. */
  keepTables?: readonly string[];
}

const DATABASE_FILE_SUFFIXES = ["", "-wal", "-shm", "-journal"];

interface Counts {
  rows: number | null;
  tablesWithRows: string[];
  files: number | null;
  remainingFiles: string[];
  keyRemaining: boolean | null;
}

/** Thrown by a step whose own check found something left: the step fails with this message. */
class StepFailure extends Error {}

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export class ResetService {
  private readonly config: ResetConfig;
  private readonly keyName: string;
  private readonly keepTables: readonly string[];
  private running = false;
  private erased = false;
  private databaseOpen = true;

  constructor(config: ResetConfig) {
    this.config = config;
    this.keyName = config.keyName ?? DATABASE_KEY_NAME;
    this.keepTables = config.keepTables ?? ["schema_migrations"];
  }

  /** Chats, documents, settings and the user's files; models and the key stay. */
  deleteMyData(): Promise<ResetReport> {
    return this.reset("delete-my-data");
  }

  /** Everything above, the models, the database files and the database key. */
  eraseEverything(): Promise<ResetReport> {
    return this.reset("erase-everything");
  }

  private async reset(level: ResetLevel): Promise<ResetReport> {
    const c = this.config;
    const problems = resetProblems({
      level,
      erased: this.erased,
      running: this.running,
      hooks: c.hooks,
      userDataDirs: c.userDataDirs,
      modelDirs: c.modelDirs,
      databasePath: c.databasePath,
      hasKeyStorage: c.keyStorage !== undefined && c.keyStorage !== null,
    });
    if (problems.length > 0) throw new ResetPreconditionError(problems);

    this.running = true;
    try {
      return await this.runSteps(level);
    } finally {
      this.running = false;
    }
  }

  private async runSteps(level: ResetLevel): Promise<ResetReport> {
    const c = this.config;
    const everything = level === "erase-everything";
    const steps: ResetStep[] = [];
    const counts: Counts = { rows: null, tablesWithRows: [], files: null, remainingFiles: [], keyRemaining: null };

    const plan: [ResetStepName, () => Promise<unknown>][] = [
      ["stop-downloads", async () => c.hooks.stopDownloads()],
      ["unload-engines", async () => c.hooks.unloadEngines()],
      ["empty-database", () => this.emptyDatabase()],
      ["clear-caches", async () => c.hooks.clearCaches()],
      ["delete-user-files", () => this.deleteUserFiles(level)],
      ["clear-settings", () => this.clearSettings()],
    ];
    if (everything) plan.push(["delete-model-files", () => this.removeAll(c.modelDirs ?? [])]);
    plan.push([
      "verify",
      async () => {
        // The database files go later, so only the folders count here.
        await this.countRows(counts);
        await this.countFiles(counts, level, false);
        if (counts.rows !== 0 || counts.files !== 0) {
          throw new StepFailure(`${counts.rows} row(s) and ${counts.files} file(s) are still present`);
        }
        return "no rows and no files remain";
      },
    ]);
    if (everything) {
      plan.push(
        [
          "close-database",
          async () => {
            await c.db.close();
            this.databaseOpen = false;
            this.erased = true;
          },
        ],
        ["delete-database-files", () => this.deleteDatabaseFiles()],
        ["delete-database-key", () => (c.keyStorage as KeyStorage).delete(this.keyName)],
        [
          "verify-final",
          async () => {
            await this.countFiles(counts, level, true);
            counts.keyRemaining = (await (c.keyStorage as KeyStorage).get(this.keyName)) !== null;
            if (counts.files !== 0 || counts.keyRemaining) throw new StepFailure("database files, user files or the key are still present");
            return "database files and key are gone";
          },
        ],
      );
    }

    for (const [name, action] of plan) {
      try {
        const result = await action();
        steps.push(typeof result === "string" ? { name, status: "ok", detail: result } : { name, status: "ok" });
      } catch (e) {
        steps.push({ name, status: "failed", error: messageOf(e) });
        await this.refreshCounts(counts, level);
        return this.report(level, steps, counts, name);
      }
    }
    return this.report(level, steps, counts, null);
  }

  private report(level: ResetLevel, steps: ResetStep[], counts: Counts, failedStep: ResetStepName | null): ResetReport {
    const everything = level === "erase-everything";
    const verified =
      failedStep === null && counts.rows === 0 && counts.files === 0 && (!everything || counts.keyRemaining === false);
    return {
      level,
      verified,
      rowsRemaining: counts.rows,
      filesRemaining: counts.files,
      remainingFiles: counts.remainingFiles,
      tablesWithRows: counts.tablesWithRows,
      keyRemaining: everything ? counts.keyRemaining : null,
      failedStep,
      steps,
    };
  }

  /** After a failure: what is left now, as far as it can be told. */
  private async refreshCounts(counts: Counts, level: ResetLevel): Promise<void> {
    if (this.databaseOpen) await this.countRows(counts).catch(() => undefined);
    await this.countFiles(counts, level, level === "erase-everything").catch(() => undefined);
    if (level === "erase-everything") {
      counts.keyRemaining = await (this.config.keyStorage as KeyStorage)
        .get(this.keyName)
        .then((v) => v !== null)
        .catch(() => null);
    }
  }

  private async readPlan(): Promise<ResetPlan> {
    const rows = await this.config.db.all("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
    const master: MasterRow[] = rows.map((r) => ({ name: String(r.name), sql: typeof r.sql === "string" ? r.sql : null }));
    return planReset(master, this.keepTables);
  }

  private async emptyDatabase(): Promise<string> {
    const db = this.config.db;
    const plan = await this.readPlan();
    await db.exec("PRAGMA secure_delete = ON");
    const statements = emptyingStatements(plan);
    await db.transaction(async (tx) => {
      for (const sql of statements) await tx.run(sql);
    });
    // Rebuild the file and empty the log, so deleted pages survive in neither.
    await db.exec("VACUUM");
    try {
      await db.get("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch {
      // The next checkpoint writes the log back; the rows are gone either way.
    }
    return `${emptiedTableCount(plan)} table(s) emptied`;
  }

  private async deleteUserFiles(level: ResetLevel): Promise<void> {
    const fs = this.config.fs;
    for (const dir of this.config.userDataDirs) {
      await fs.removeDir(dir);
      if (level === "delete-my-data") await fs.mkdirp(dir);
    }
  }

  private async clearSettings(): Promise<void> {
    const db = this.config.db;
    const found = await db.get("SELECT 1 AS found FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
    if (found !== null) await db.run(`DELETE FROM ${quoteIdentifier("settings")}`);
  }

  private async removeAll(dirs: readonly string[]): Promise<void> {
    for (const dir of dirs) await this.config.fs.removeDir(dir);
  }

  private databaseFiles(): string[] {
    const path = this.config.databasePath as string;
    return DATABASE_FILE_SUFFIXES.map((s) => path + s);
  }

  private async deleteDatabaseFiles(): Promise<void> {
    for (const file of this.databaseFiles()) await this.config.fs.remove(file);
  }

  private async countRows(counts: Counts): Promise<void> {
    const plan = await this.readPlan();
    let rows = 0;
    const tablesWithRows: string[] = [];
    for (const table of countedTables(plan)) {
      const row = await this.config.db.get(`SELECT count(*) AS n FROM ${quoteIdentifier(table)}`);
      const n = Number(row?.n ?? 0);
      if (n > 0) tablesWithRows.push(table);
      rows += n;
    }
    counts.rows = rows;
    counts.tablesWithRows = tablesWithRows;
  }

  /** Entries of the level's folders; a removed folder lists as empty. */
  private async countFiles(counts: Counts, level: ResetLevel, withDatabaseFiles: boolean): Promise<void> {
    const c = this.config;
    const dirs = level === "erase-everything" ? [...c.userDataDirs, ...(c.modelDirs ?? [])] : c.userDataDirs;
    const remaining: string[] = [];
    for (const dir of dirs) {
      const base = dir.replace(/\/+$/, "");
      for (const name of await c.fs.list(dir)) remaining.push(`${base}/${name}`);
    }
    if (withDatabaseFiles) {
      for (const file of this.databaseFiles()) if (await c.fs.exists(file)) remaining.push(file);
    }
    counts.files = remaining.length;
    counts.remainingFiles = remaining;
  }
}
