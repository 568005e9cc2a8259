import type { DatabaseHandle } from "./database-handle";
import type { Clock } from "./ids";
import { wallClock } from "./ids";
import { MIGRATIONS, type Migration } from "./schema";

export class MigrationError extends Error {
  readonly version: number | undefined;

  constructor(message: string, version?: number, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "MigrationError";
    this.version = version;
  }
}

export interface MigrationOptions {
  /** Replaces the built-in list (tests of the runner only). */
  migrations?: readonly (Migration | undefined | null)[];
  clock?: Clock;
}

export interface MigrationResult {
  applied: number[];
  current: number;
}

function checkedList(list: readonly (Migration | undefined | null)[]): Migration[] {
  const sorted = [...list];
  for (const m of sorted) {
    if (!m || !Number.isInteger(m.version) || m.version < 1) {
      throw new MigrationError("Migration versions must be positive integers.");
    }
  }
  const ms = sorted as Migration[];
  ms.sort((a, b) => a.version - b.version);
  for (let i = 1; i < ms.length; i++) {
    const v = (ms[i] as Migration).version;
    if (v === (ms[i - 1] as Migration).version) throw new MigrationError(`Duplicate migration version ${v}.`, v);
  }
  return ms;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export async function runMigrations(db: DatabaseHandle, options: MigrationOptions = {}): Promise<MigrationResult> {
  const list = checkedList(options.migrations ?? MIGRATIONS);
  const clock = options.clock ?? wallClock;

  await db.exec(
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)",
  );
  const rows = await db.all("SELECT version FROM schema_migrations");
  const recorded = new Set(rows.map((r) => Number(r.version)));
  const known = list.length === 0 ? 0 : (list[list.length - 1] as Migration).version;
  const stored = Math.max(0, ...recorded);
  if (stored > known) {
    throw new MigrationError(
      `The database schema (version ${stored}) is newer than this app supports (version ${known}).`,
      stored,
    );
  }

  const applied: number[] = [];
  for (const m of list) {
    if (recorded.has(m.version)) continue;
    try {
      await db.transaction(async (tx) => {
        await tx.exec(m.sql);
        await tx.run("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)", [
          m.version,
          m.name,
          clock.now(),
        ]);
      });
    } catch (e) {
      throw new MigrationError(`Migration ${m.version} (${m.name}) failed: ${messageOf(e)}`, m.version, { cause: e });
    }
    applied.push(m.version);
  }
  return { applied, current: Math.max(stored, ...applied, 0) };
}
