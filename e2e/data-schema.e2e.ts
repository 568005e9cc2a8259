// The UI's database handle and migration runner against the real host and the
// real encrypted database, driven from Node through the bus.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { NativeBridge as Bridge, NativeError } from "../ui/bridge";
import {
  DatabaseError,
  MIGRATIONS,
  MigrationError,
  decodeEmbedding,
  encodeEmbedding,
  openDatabase,
  runMigrations,
  type DatabaseHandle,
  type Migration,
} from "../ui/data";
import { startHost, type RunningHost } from "./support/host";
import { NodeTransport, connectBridge } from "./support/node-transport";
import type { NativeBridge } from "../ui/bridge";

const KEY = "5e".repeat(32);
let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let files = 0;

beforeAll(async () => {
  host = await startHost();
  ({ bridge, transport } = connectBridge(host));
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
});

/** A new, empty database file; opening it closes the previous one. */
async function freshDb(): Promise<DatabaseHandle> {
  files += 1;
  return (await openDatabase(bridge, { name: `state/schema-${files}.db`, keyHex: KEY })).db;
}

async function objects(db: DatabaseHandle): Promise<string[]> {
  const rows = await db.all("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  return rows.map((r) => `${r.type} ${r.name}`);
}

async function caught(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

describe("migrations", () => {
  it("builds both migrations on an empty database, exactly as laid out, and then has nothing to do", async () => {
    const db = await freshDb();
    expect(await runMigrations(db, { clock: { now: () => 1234 } })).toEqual({ applied: [1, 2], current: 2 });
    expect(await db.all("SELECT version, name, applied_at FROM schema_migrations ORDER BY version")).toEqual([
      { version: 1, name: "conversations-metrics-settings", applied_at: 1234 },
      { version: 2, name: "documents", applied_at: 1234 },
    ]);

    const columns = async (table: string) =>
      (await db.all(`SELECT name, type, "notnull" AS nn, dflt_value AS d, pk FROM pragma_table_info('${table}')`)).map(
        (c) => `${c.name} ${c.type}${c.nn ? " NOT NULL" : ""}${c.d !== null ? ` DEFAULT ${c.d}` : ""}${c.pk ? ` PK${c.pk}` : ""}`,
      );
    expect(await columns("threads")).toEqual([
      "id TEXT NOT NULL PK1", "title TEXT NOT NULL", "favorite INTEGER NOT NULL DEFAULT 0",
      "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL", "deleted_at INTEGER",
    ]);
    expect(await columns("messages")).toEqual([
      "rid INTEGER PK1", "id TEXT NOT NULL", "thread_id TEXT NOT NULL", "seq INTEGER NOT NULL", "role TEXT NOT NULL",
      "parts TEXT NOT NULL", "search_text TEXT NOT NULL DEFAULT ''", "reasoning TEXT NOT NULL DEFAULT ''",
      "status TEXT NOT NULL", "model_label TEXT", "model_id TEXT", "created_at INTEGER NOT NULL", "metrics_id TEXT",
    ]);
    expect(await columns("answer_metrics")).toEqual([
      "id INTEGER PK1", "at INTEGER NOT NULL", "model_code INTEGER NOT NULL", "outcome_code INTEGER NOT NULL",
      "load_ms REAL", "time_to_first_token_ms REAL", "prompt_tokens INTEGER NOT NULL", "generated_tokens INTEGER NOT NULL",
      "tokens_per_second REAL NOT NULL", "prompt_tokens_per_second REAL NOT NULL", "total_ms REAL NOT NULL",
      "context_used INTEGER NOT NULL", "context_cap INTEGER NOT NULL", "peak_memory_bytes INTEGER",
      "used_sources INTEGER NOT NULL", "thinking INTEGER NOT NULL",
    ]);
    expect(await columns("settings")).toEqual(["key TEXT NOT NULL PK1", "value TEXT NOT NULL", "updated_at INTEGER NOT NULL"]);
    expect(await columns("documents")).toEqual([
      "id TEXT NOT NULL PK1", "thread_id TEXT", "name TEXT NOT NULL", "format TEXT NOT NULL", "size_bytes INTEGER NOT NULL",
      "pages INTEGER", "chunk_count INTEGER NOT NULL DEFAULT 0", "status TEXT NOT NULL", "created_at INTEGER NOT NULL",
    ]);
    expect(await columns("chunks")).toEqual([
      "rid INTEGER PK1", "id TEXT NOT NULL", "document_id TEXT NOT NULL", "ordinal INTEGER NOT NULL", "label TEXT NOT NULL",
      "text TEXT NOT NULL", "embedding BLOB",
    ]);
    expect(await columns("message_sources")).toEqual([
      "message_id TEXT NOT NULL PK1", "position INTEGER NOT NULL PK2", "document_id TEXT NOT NULL", "file TEXT NOT NULL",
      "place TEXT NOT NULL", "quote TEXT NOT NULL",
    ]);
    expect(await columns("schema_migrations")).toEqual(["version INTEGER NOT NULL PK1", "name TEXT NOT NULL", "applied_at INTEGER NOT NULL"]);
    expect((await objects(db)).filter((o) => !o.startsWith("table"))).toEqual([
      "trigger chunks_fts_delete", "trigger chunks_fts_insert", "index documents_thread", "trigger messages_fts_delete",
      "trigger messages_fts_insert", "trigger messages_fts_update", "index threads_order",
    ]);
    expect(await db.all("SELECT name, desc FROM pragma_index_xinfo('threads_order') WHERE key = 1")).toEqual([
      { name: "deleted_at", desc: 0 },
      { name: "updated_at", desc: 1 },
    ]);
    // Diacritics fold in both full-text tables.
    for (const table of ["messages_fts", "chunks_fts"]) {
      const sql = await db.get("SELECT sql FROM sqlite_master WHERE name = ?", [table]);
      expect(String(sql?.sql)).toMatch(/tokenize = "unicode61 remove_diacritics 2"/);
    }

    expect(await runMigrations(db)).toEqual({ applied: [], current: 2 });
  });

  it("applies only migration 2 to a database at version 1, keeping its rows", async () => {
    const db = await freshDb();
    expect(await runMigrations(db, { migrations: [MIGRATIONS[0]] })).toEqual({ applied: [1], current: 1 });
    await db.run("INSERT INTO threads (id, title, created_at, updated_at) VALUES ('t1', 'Kept', 1, 1)");
    expect(await objects(db)).not.toContain("table documents");

    expect(await runMigrations(db)).toEqual({ applied: [2], current: 2 });
    expect(await db.all("SELECT id, title FROM threads")).toEqual([{ id: "t1", title: "Kept" }]);
    expect(await objects(db)).toEqual(expect.arrayContaining(["table documents", "table chunks", "table message_sources"]));
  });

  it("applies a version missing between recorded ones", async () => {
    const db = await freshDb();
    const list: Migration[] = [1, 2, 3].map((v) => ({ version: v, name: `m${v}`, sql: `CREATE TABLE t${v} (x)` }));
    await runMigrations(db, { migrations: [list[0]!, list[2]!] });
    expect(await runMigrations(db, { migrations: list })).toEqual({ applied: [2], current: 3 });
  });

  it("refuses a database newer than the app and changes nothing", async () => {
    const db = await freshDb();
    await runMigrations(db, { migrations: [MIGRATIONS[0]] });
    await db.run("INSERT INTO schema_migrations (version, name, applied_at) VALUES (3, 'from a later app', 5)");
    const before = [await objects(db), await db.all("SELECT * FROM schema_migrations ORDER BY version")];

    const error = await caught(runMigrations(db));
    expect(error).toBeInstanceOf(MigrationError);
    expect(error).toMatchObject({
      message: "The database schema (version 3) is newer than this app supports (version 2).",
      version: 3,
    });
    expect([await objects(db), await db.all("SELECT * FROM schema_migrations ORDER BY version")]).toEqual(before);
  });

  it.each([
    ["version 0", [{ version: 0, name: "zero", sql: "" }], "Migration versions must be positive integers.", undefined],
    ["version 1.5", [{ version: 1.5, name: "half", sql: "" }], "Migration versions must be positive integers.", undefined],
    ["a missing entry", [MIGRATIONS[0], undefined], "Migration versions must be positive integers.", undefined],
    ["version 2 twice", [MIGRATIONS[1], MIGRATIONS[0], MIGRATIONS[1]], "Duplicate migration version 2.", 2],
  ] as const)("refuses a list with %s before touching the database", async (_name, list, message, version) => {
    const db = await freshDb();
    const error = await caught(runMigrations(db, { migrations: list as unknown as Migration[] }));
    expect(error).toBeInstanceOf(MigrationError);
    expect(error).toMatchObject({ message, version });
    expect(await objects(db)).toEqual([]);
  });

  it("rolls a failed migration back whole, keeping the ones before it", async () => {
    const db = await freshDb();
    const list: Migration[] = [
      { version: 1, name: "fine", sql: "CREATE TABLE fine (a)" },
      { version: 2, name: "broken", sql: "CREATE TABLE half (a); INSERT INTO fine VALUES (1); CREATE TABLE (;" },
      { version: 3, name: "never", sql: "CREATE TABLE never (a)" },
    ];
    const error = await caught(runMigrations(db, { migrations: list }));
    expect(error).toBeInstanceOf(MigrationError);
    expect((error as MigrationError).version).toBe(2);
    expect((error as MigrationError).message).toMatch(/^Migration 2 \(broken\) failed: .*syntax error/);
    expect(await objects(db)).toEqual(["table fine", "table schema_migrations"]);
    expect(await db.all("SELECT count(*) AS n FROM fine")).toEqual([{ n: 0 }]);
    expect(await db.all("SELECT version FROM schema_migrations")).toEqual([{ version: 1 }]);
  });
});

describe("database handle", () => {
  it("carries byte arrays as blobs both ways", async () => {
    const db = await freshDb();
    await runMigrations(db);
    await db.run("INSERT INTO documents (id, name, format, size_bytes, status, created_at) VALUES ('d', 'n', 'pdf', 1, 'ready', 1)");
    const vector = [0.5, -1.25, 3.4028234663852886e38, Math.fround(1e-45), 0]; // exact single-precision values
    await db.run("INSERT INTO chunks (id, document_id, ordinal, label, text, embedding) VALUES ('c0', 'd', 0, 'p. 1', 'x', ?)", [
      encodeEmbedding(vector),
    ]);
    // Seven bytes: one whole float and three left over.
    await db.run("INSERT INTO chunks (id, document_id, ordinal, label, text, embedding) VALUES ('c1', 'd', 1, 'p. 2', 'y', ?)", [
      Uint8Array.of(0, 0, 0x80, 0x3f, 1, 2, 3),
    ]);
    const rows = await db.all("SELECT length(embedding) AS bytes, embedding FROM chunks ORDER BY ordinal");
    expect(rows[0]?.bytes).toBe(20);
    expect(Array.from(decodeEmbedding(rows[0]?.embedding as Uint8Array))).toEqual(vector);
    expect(rows[1]?.embedding).toEqual(Uint8Array.of(0, 0, 0x80, 0x3f, 1, 2, 3));
    expect(Array.from(decodeEmbedding(rows[1]?.embedding as Uint8Array))).toEqual([1]);
  });

  it("turns database failures into DatabaseError and lets other refusals through", async () => {
    const db = await freshDb();
    await runMigrations(db);
    const constraint = await caught(db.run("INSERT INTO threads (id, title, created_at, updated_at) VALUES ('t', NULL, 1, 1)"));
    expect(constraint).toBeInstanceOf(DatabaseError);
    expect((constraint as Error).message).toBe("NOT NULL constraint failed: threads.title");
    const unsupported = await caught(db.run("SELECT ?", [true as unknown as number]));
    expect(unsupported).toBeInstanceOf(NativeError);
    expect(unsupported).toMatchObject({ code: "ebadarg", detail: "invalid args: unsupported parameter" });
  });

  it("keeps outer statements out of a transaction and undoes a failed one", async () => {
    const db = await freshDb();
    await db.exec("CREATE TABLE t (n INTEGER)");
    const slow = db.transaction(async (tx) => {
      await tx.run("INSERT INTO t VALUES (1)");
      await new Promise((r) => setTimeout(r, 100));
      await tx.run("INSERT INTO t VALUES (2)");
    });
    // Queued behind the transaction: sees both rows or neither, never one.
    const seen = await db.get("SELECT count(*) AS n FROM t");
    await slow;
    expect(seen).toEqual({ n: 2 });

    const failed = db.transaction(async (tx) => {
      await tx.run("INSERT INTO t VALUES (3)");
      throw new Error("changed my mind");
    });
    const write = db.run("INSERT INTO t VALUES (4)");
    await expect(failed).rejects.toThrow("changed my mind");
    await write;
    expect(await db.all("SELECT n FROM t ORDER BY n")).toEqual([{ n: 1 }, { n: 2 }, { n: 4 }]);
  });
});

describe("the Node transport", () => {
  it("carries the page's credentials: a wrong key is refused by the shell, not by a command", async () => {
    const stranger = new NodeTransport({ origin: host.origin, keyHeaders: { "X-Velmora-Key": "00" } });
    try {
      const error = await caught(new Bridge(stranger).appDirs());
      expect(error).toMatchObject({ code: "unknown", detail: "Request refused: the bridge key is missing or wrong" });
    } finally {
      stranger.close();
    }
    expect((await bridge.appDirs()).root).toBe(host.appRoot);
  });
});
