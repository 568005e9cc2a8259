// The two erase operations against the real host, the real encrypted database and
// the real keyring, on an app data folder laid out as the app lays it out. A careful
// user's check comes after each: a unique marker put into every kind of data is
// searched for in every file under the app data folder, byte by byte (the database
// and its log decrypted page by page, since its raw bytes would hide the marker
// anyway), in every file name, and in the keyring.
import { execFileSync } from "node:child_process";
import { createDecipheriv, randomBytes } from "node:crypto";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join, relative } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { createFilePort, type FilePort } from "../ui/bridge";
import {
  ChatExporter,
  DATABASE_KEY_NAME,
  ResetPreconditionError,
  ResetService,
  SETTING_CONVERSATION_MEMORY,
  SETTING_SETUP_COMPLETE,
  loadDatabaseKey,
  openDatabase,
  openStores,
  secretKeyStorage,
  systemRandom,
  type DatabaseHandle,
  type ResetConfig,
  type ResetReport,
  type Stores,
} from "../ui/data";
import { hostWithDatabases } from "./support/host-databases";

const env = hostWithDatabases("reset", "5e".repeat(32));

interface Dirs {
  root: string;
  models: string;
  state: string;
  attachments: string;
  imports: string;
  exports: string;
  cache: string;
  tmp: string;
}

interface App {
  dirs: Dirs;
  fs: FilePort;
  db: DatabaseHandle;
  stores: Stores;
  keyHex: string;
  databasePath: string;
  /** What each hook was asked to do, in order. */
  calls: string[];
}

const USER_DIRS = ["imports", "cache", "exports", "tmp", "attachments"] as const;
const MODEL_DIRS = ["models", "state"] as const;
// Every table the schema keeps rows in, named here rather than taken from the service's own plan.
const DATA_TABLES = ["answer_metrics", "chunks", "documents", "message_sources", "messages", "settings", "threads"];
const DOCSIZE_TABLES = ["chunks_fts_docsize", "messages_fts_docsize"];
const STEPS_OF_DELETE = ["stop-downloads", "unload-engines", "empty-database", "clear-caches", "delete-user-files", "clear-settings", "verify"];
const STEPS_OF_ERASE = [...STEPS_OF_DELETE.slice(0, 6), "delete-model-files", "verify", "close-database", "delete-database-files", "delete-database-key", "verify-final"];

let marker: string;
let app: App | null = null;
const utf8 = new TextEncoder();

// -- the app data folder, as the start-up builds it, filled through the stores ----------

async function cleanSlate(): Promise<void> {
  await app?.db.close().catch(() => undefined);
  await env.bridge.dbClose();
  app = null;
  const root = env.host.appRoot;
  if (existsSync(root)) for (const entry of readdirSync(root)) if (entry !== "webview") rmSync(join(root, entry), { recursive: true, force: true });
  await env.bridge.secretDelete(DATABASE_KEY_NAME);
}

async function startApp(): Promise<App> {
  const bridge = env.bridge;
  const fs = createFilePort(bridge);
  const host = await bridge.appDirs();
  const strip = (p: string) => p.replace(/\/+$/, "");
  const dirs: Dirs = {
    root: strip(host.root),
    models: strip(host.models),
    state: strip(host.state),
    attachments: strip(host.attachments),
    imports: strip(host.imports),
    exports: strip(host.exports),
    cache: strip(host.cache),
    tmp: strip(host.tmp),
  };
  for (const dir of Object.values(dirs)) await fs.mkdirp(dir);
  const databasePath = `${dirs.root}/velmora.db`;
  const keyHex = await loadDatabaseKey(secretKeyStorage(bridge), systemRandom, { fs, databasePath });
  const { db } = await openDatabase(bridge, { name: "velmora.db", keyHex, location: dirs.root });
  const stores = await openStores(db);
  app = { dirs, fs, db, stores, keyHex, databasePath, calls: [] };
  return app;
}

async function fill(a: App): Promise<void> {
  const { conversations, documents, settings, metrics } = a.stores;
  const now = Date.now();
  const chat = await conversations.createThread(`Lease questions ${marker}`);
  const old = await conversations.createThread("An older chat");
  await conversations.appendMessage(old.id, { role: "user", parts: [{ type: "text", text: "Hello there" }] });
  await conversations.deleteThread(old.id);

  const docId = "d0c1e2a3b4";
  const docName = `lease-${marker}.txt`;
  await documents.createDocument({ id: docId, threadId: null, name: docName, format: "text", sizeBytes: 2048, pages: null, createdAt: now });
  await documents.addChunks(docId, [
    { id: `${docId}-0`, ordinal: 0, label: "Clause 1", text: `The monthly rent is 900 EUR, reference ${marker}.` },
    { id: `${docId}-1`, ordinal: 1, label: "Clause 2", text: "The deposit is two months of rent." },
  ]);
  await documents.setEmbeddings(docId, [
    { ordinal: 0, vector: Float32Array.from({ length: 64 }, (_, i) => Math.sin(i)) },
    { ordinal: 1, vector: Float32Array.from({ length: 64 }, (_, i) => Math.cos(i)) },
  ]);
  await documents.setStatus(docId, "ready");
  await documents.bindToThread([docId], chat.id);

  await conversations.appendMessage(chat.id, {
    role: "user",
    parts: [
      { type: "text", text: `What does the lease say about ${marker}?` },
      { type: "document", documentId: docId, name: docName, sizeBytes: 2048, pages: null },
    ],
  });
  const recorded = await metrics.record({
    at: now, modelId: "core", outcome: "ok", loadMs: 120, timeToFirstTokenMs: 80, promptTokens: 300, generatedTokens: 40,
    tokensPerSecond: 20, promptTokensPerSecond: 400, totalMs: 2100, contextUsed: 340, contextCap: 4096, peakMemoryBytes: null,
    usedSources: true, thinking: false,
  });
  const answer = await conversations.appendMessage(chat.id, {
    role: "assistant",
    parts: [{ type: "text", text: `The rent under ${marker} is 900 EUR.` }],
    reasoning: `The passage about ${marker} names the rent.`,
    modelId: "core",
    modelLabel: "Velmora Core",
  });
  await conversations.updateMessage(answer.id, { metricsId: recorded.id ?? null });
  await documents.setSources(answer.id, [{ documentId: docId, file: docName, where: "Clause 1", quote: `reference ${marker}` }]);

  await settings.set(SETTING_SETUP_COMPLETE, true);
  await settings.set(SETTING_CONVERSATION_MEMORY, "short");
  await settings.set("last_search", `rent ${marker}`);

  // The files the app keeps beside the database.
  const { fs, dirs } = a;
  await fs.append(`${dirs.imports}/0a1b2c3d4e5f-${docName}`, utf8.encode(`LEASE\nThe monthly rent is 900 EUR, reference ${marker}.\n`));
  await fs.append(`${dirs.attachments}/7f00aa11-photo-${marker}.jpg`, utf8.encode(`\xff\xd8 photo bytes with ${marker} inside`));
  await fs.append(`${dirs.attachments}/album/page-1.bin`, randomBytes(3000));
  await fs.append(`${dirs.cache}/trail-sign.jpg`, randomBytes(2000));
  await fs.writeText(`${dirs.tmp}/draft.txt`, `half-written ${marker}`);
  const exported = await new ChatExporter(conversations, {
    save: (fileName, text) => fs.writeText(`${dirs.exports}/${fileName}`, text),
  }).all("json");
  expect(exported).toMatchObject({ ok: true, count: 1 });

  // Models and engine state: not user data, and no marker in them.
  await fs.append(`${dirs.models}/velmora-core.gguf`, randomBytes(64 * 1024));
  await fs.writeText(`${dirs.models}/velmora-core.gguf.verified.json`, '{"sha256":"00"}');
  await fs.writeText(`${dirs.state}/engine-failures.json`, "[]");
}

function service(a: App, change: Partial<ResetConfig> = {}): ResetService {
  const d = a.dirs;
  return new ResetService({
    db: a.db,
    fs: a.fs,
    hooks: {
      stopDownloads: () => void a.calls.push("stopDownloads"),
      unloadEngines: () => void a.calls.push("unloadEngines"),
      clearCaches: () => void a.calls.push("clearCaches"),
    },
    userDataDirs: USER_DIRS.map((k) => d[k]),
    modelDirs: MODEL_DIRS.map((k) => d[k]),
    databasePath: a.databasePath,
    keyStorage: secretKeyStorage(env.bridge),
    ...change,
  });
}

// -- what is on disk ---------------------------------------------------------------------

const PAGE = 4096;
const RESERVE = 80; // the IV and the HMAC at the end of every page

/** One page's plain bytes; the first page's salt stays out. */
function decryptPage(page: Buffer, pageNumber: number, key: Buffer): Buffer {
  const end = PAGE - RESERVE;
  const d = createDecipheriv("aes-256-cbc", key, page.subarray(end, end + 16));
  d.setAutoPadding(false);
  return Buffer.concat([d.update(page.subarray(pageNumber === 1 ? 16 : 0, end)), d.final()]);
}

function databasePages(file: Buffer, key: Buffer): Buffer[] {
  const pages: Buffer[] = [];
  for (let at = 0; at + PAGE <= file.length; at += PAGE) pages.push(decryptPage(file.subarray(at, at + PAGE), at / PAGE + 1, key));
  return pages;
}

/** Every frame of the write-ahead log: a 32-byte header, then a 24-byte head and a page per frame. */
function logPages(file: Buffer, key: Buffer): Buffer[] {
  const pages: Buffer[] = [];
  for (let at = 32; at + 24 + PAGE <= file.length; at += 24 + PAGE) {
    pages.push(decryptPage(file.subarray(at + 24, at + 24 + PAGE), file.readUInt32BE(at), key));
  }
  return pages;
}

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

/** Where the marker is: in a name, a file's bytes, or a decrypted page of the database or its log. */
function markerHits(keyHex: string): string[] {
  const root = env.host.appRoot;
  const needle = Buffer.from(marker, "utf8");
  const key = Buffer.from(keyHex, "hex");
  const hits: string[] = [];
  for (const entry of readdirSync(root, { recursive: true }) as string[]) if (entry.includes(marker)) hits.push(`name ${entry}`);
  for (const file of filesUnder(root)) {
    const bytes = readFileSync(file);
    const name = relative(root, file);
    if (bytes.includes(needle)) hits.push(`bytes ${name}`);
    const pages = name === "velmora.db" ? databasePages(bytes, key) : name === "velmora.db-wal" ? logPages(bytes, key) : [];
    pages.forEach((p, i) => p.includes(needle) && hits.push(`page ${i} of ${name}`));
  }
  return hits;
}

function entriesOf(dirs: readonly string[]): string[] {
  return dirs.flatMap((d) => (existsSync(d) ? readdirSync(d).sort().map((n) => `${d}/${n}`) : []));
}

async function rowsIn(db: DatabaseHandle, tables: readonly string[]): Promise<Record<string, number>> {
  const out: Record<string, number> = {};
  for (const t of tables) out[t] = Number((await db.get(`SELECT count(*) AS n FROM ${t}`))?.n);
  return out;
}

const total = (counts: Record<string, number>) => Object.values(counts).reduce((a, b) => a + b, 0);

async function caught(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

beforeEach(async () => {
  marker = `zq${randomBytes(8).toString("hex")}mark`;
  await cleanSlate();
});

describe("delete my data", () => {
  it("empties every table but the migrations and every user folder, keeps models and key, and leaves no marker anywhere", async () => {
    const a = await startApp();
    await fill(a);
    const migrations = await a.db.all("SELECT * FROM schema_migrations ORDER BY version");
    const model = readFileSync(join(a.dirs.models, "velmora-core.gguf"));

    // Copy the log into the file as the engine does now and then, keeping the log: the
    // marker is then in both, and the check must be able to see it in names, files and pages.
    await a.db.get("PRAGMA wal_checkpoint(PASSIVE)");
    expect(markerHits(a.keyHex)).toEqual(
      expect.arrayContaining([
        expect.stringMatching(/^name attachments\/.*\.jpg$/),
        expect.stringMatching(/^bytes exports\/velmora-chats-.*\.json$/),
        expect.stringMatching(/^page \d+ of velmora\.db$/),
        expect.stringMatching(/^page \d+ of velmora\.db-wal$/),
      ]),
    );
    const firstPage = databasePages(readFileSync(a.databasePath), Buffer.from(a.keyHex, "hex"))[0]!;
    expect([firstPage.readUInt16BE(0), firstPage[4]]).toEqual([PAGE, RESERVE]); // the page size and reserve of the decrypted header

    const report = await service(a).deleteMyData();

    expect(report).toEqual<ResetReport>({
      level: "delete-my-data",
      verified: true,
      rowsRemaining: 0,
      filesRemaining: 0,
      remainingFiles: [],
      tablesWithRows: [],
      keyRemaining: null,
      failedStep: null,
      steps: STEPS_OF_DELETE.map((name) => ({ name, status: "ok" }) as ResetReport["steps"][number]).map((s) =>
        s.name === "empty-database" ? { ...s, detail: "10 table(s) emptied" } : s.name === "verify" ? { ...s, detail: "no rows and no files remain" } : s,
      ),
    });
    expect(a.calls).toEqual(["stopDownloads", "unloadEngines", "clearCaches"]);

    expect(markerHits(a.keyHex)).toEqual([]);
    expect(await env.bridge.secretGet(DATABASE_KEY_NAME)).toBe(a.keyHex);

    for (const k of USER_DIRS) expect(readdirSync(a.dirs[k])).toEqual([]);
    expect(readFileSync(join(a.dirs.models, "velmora-core.gguf")).equals(model)).toBe(true);
    expect(readdirSync(a.dirs.models)).toEqual(["velmora-core.gguf", "velmora-core.gguf.verified.json"]);
    expect(readdirSync(a.dirs.state)).toEqual(["engine-failures.json"]);

    expect(await a.db.all("SELECT * FROM schema_migrations ORDER BY version")).toEqual(migrations);
    expect(await rowsIn(a.db, [...DATA_TABLES, ...DOCSIZE_TABLES, "sqlite_sequence", "messages_fts_idx", "chunks_fts_idx"])).toEqual(
      Object.fromEntries([...DATA_TABLES, ...DOCSIZE_TABLES, "sqlite_sequence", "messages_fts_idx", "chunks_fts_idx"].map((t) => [t, 0])),
    );
    // Both indexes hold no term at all, and are whole.
    await a.db.exec("CREATE VIRTUAL TABLE temp.mv USING fts5vocab(main, messages_fts, row); CREATE VIRTUAL TABLE temp.cv USING fts5vocab(main, chunks_fts, row)");
    expect(await rowsIn(a.db, ["temp.mv", "temp.cv"])).toEqual({ "temp.mv": 0, "temp.cv": 0 });
    await a.db.run("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
    await a.db.run("INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1)");

    // The next start finds no finished setup; the stores carry on, ids counted from 1 again.
    expect(await a.stores.settings.get(SETTING_SETUP_COMPLETE)).toBeNull();
    const again = await a.stores.metrics.record({
      at: 1, modelId: "pro", outcome: "ok", loadMs: null, timeToFirstTokenMs: null, promptTokens: 1, generatedTokens: 1,
      tokensPerSecond: 1, promptTokensPerSecond: 1, totalMs: 1, contextUsed: 1, contextCap: 1, peakMemoryBytes: null, usedSources: false, thinking: false,
    });
    expect(again.id).toBe("1");
  });
});

describe("erase everything", () => {
  it("leaves no folder contents, no database file, no key and no marker; a second erase in the same run is refused", async () => {
    const a = await startApp();
    await fill(a);
    const reset = service(a);

    const report = await reset.eraseEverything();

    expect(report).toMatchObject({
      level: "erase-everything",
      verified: true,
      rowsRemaining: 0,
      filesRemaining: 0,
      remainingFiles: [],
      tablesWithRows: [],
      keyRemaining: false,
      failedStep: null,
    });
    expect(report.steps.map((s) => [s.name, s.status])).toEqual(STEPS_OF_ERASE.map((n) => [n, "ok"]));
    expect(report.steps.at(-1)).toEqual({ name: "verify-final", status: "ok", detail: "database files and key are gone" });

    expect(markerHits(a.keyHex)).toEqual([]);
    for (const suffix of ["", "-wal", "-shm", "-journal"]) expect(existsSync(`${a.databasePath}${suffix}`)).toBe(false);
    expect(entriesOf([...USER_DIRS, ...MODEL_DIRS].map((k) => a.dirs[k]))).toEqual([]);
    expect(filesUnder(env.host.appRoot).filter((f) => !relative(env.host.appRoot, f).startsWith("webview"))).toEqual([]);
    expect(await env.bridge.secretGet(DATABASE_KEY_NAME)).toBeNull();

    for (const again of [() => reset.eraseEverything(), () => reset.deleteMyData()]) {
      const e = await caught(again());
      expect(e).toBeInstanceOf(ResetPreconditionError);
      expect((e as ResetPreconditionError).problems).toEqual(["the database was already erased; restart the app"]);
      expect((e as Error).message).toBe("The reset cannot start: the database was already erased; restart the app");
    }
    expect(a.calls).toEqual(["stopDownloads", "unloadEngines", "clearCaches"]);

    // The next start makes a new key and an empty database, with setup still to do.
    const next = await startApp();
    expect(next.keyHex).not.toBe(a.keyHex);
    expect(await next.stores.conversations.listThreads()).toEqual([]);
    expect(await next.stores.settings.get(SETTING_SETUP_COMPLETE)).toBeNull();
  });
});

describe("refusals and failures part-way", () => {
  it.each([
    ["delete-my-data", "/"],
    ["delete-my-data", "   "],
    ["erase-everything", "//"],
    ["erase-everything", ""],
  ] as const)("%s with the user folder %j is refused before any step", async (level, folder) => {
    const a = await startApp();
    await fill(a);
    const rows = await rowsIn(a.db, DATA_TABLES);
    const files = filesUnder(env.host.appRoot);
    const reset = service(a, { userDataDirs: [a.dirs.imports, folder] });

    const e = await caught(level === "delete-my-data" ? reset.deleteMyData() : reset.eraseEverything());

    expect(e).toBeInstanceOf(ResetPreconditionError);
    expect((e as ResetPreconditionError).problems).toEqual([`unsafe directory "${folder}"`]);
    expect(a.calls).toEqual([]);
    expect(await rowsIn(a.db, DATA_TABLES)).toEqual(rows);
    expect(filesUnder(env.host.appRoot)).toEqual(files);
    expect(await env.bridge.secretGet(DATABASE_KEY_NAME)).toBe(a.keyHex);
  });

  it("a second reset while one runs is refused, and the first goes on to the end", async () => {
    const a = await startApp();
    await fill(a);
    let release = () => undefined as void;
    const held = new Promise<void>((r) => (release = r));
    const reset = service(a, {
      hooks: { stopDownloads: () => held, unloadEngines: () => undefined, clearCaches: () => undefined },
    });

    const first = reset.deleteMyData();
    const e = await caught(reset.eraseEverything());
    release();

    expect((e as ResetPreconditionError).problems).toEqual(["another reset is already running"]);
    expect(await first).toMatchObject({ verified: true, failedStep: null });
    expect(await env.bridge.secretGet(DATABASE_KEY_NAME)).toBe(a.keyHex);
  });

  it("a writer still at work after the database was emptied fails the check instead of passing it", async () => {
    const a = await startApp();
    await fill(a);
    // A chat that did not stop, storing its answer after the tables were emptied.
    const reset = service(a, {
      hooks: {
        stopDownloads: () => undefined,
        unloadEngines: () => undefined,
        clearCaches: async () => {
          const late = await a.stores.conversations.createThread("Still answering");
          await a.stores.conversations.appendMessage(late.id, { role: "assistant", parts: [{ type: "text", text: marker }] });
        },
      },
    });

    const report = await reset.deleteMyData();

    expect(report).toMatchObject({
      verified: false,
      failedStep: "verify",
      rowsRemaining: 3,
      filesRemaining: 0,
      tablesWithRows: ["messages", "threads", "messages_fts_docsize"],
    });
    expect(report.steps.at(-1)).toEqual({ name: "verify", status: "failed", error: "3 row(s) and 0 file(s) are still present" });
  });

  it.each(["delete-my-data", "erase-everything"] as const)(
    "%s: a hook that throws ends the run at its step, with what is left counted; the next run finishes",
    async (level) => {
      const a = await startApp();
      await fill(a);
      const everything = level === "erase-everything";
      let stuck = true;
      const reset = service(a, {
        hooks: {
          stopDownloads: () => void a.calls.push("stopDownloads"),
          unloadEngines: () => {
            a.calls.push("unloadEngines");
            if (stuck) throw new Error("the chat engine did not stop");
            return "engines unloaded";
          },
          clearCaches: () => void a.calls.push("clearCaches"),
        },
      });
      const rows = await rowsIn(a.db, [...DATA_TABLES, ...DOCSIZE_TABLES]);
      const dirs = (everything ? [...USER_DIRS, ...MODEL_DIRS] : USER_DIRS).map((k) => a.dirs[k]);
      const files = [...entriesOf(dirs), ...(everything ? ["", "-wal", "-shm"].map((s) => a.databasePath + s) : [])];
      const run = () => (everything ? reset.eraseEverything() : reset.deleteMyData());

      const report = await run();

      expect(report).toEqual<ResetReport>({
        level,
        verified: false,
        rowsRemaining: total(rows),
        filesRemaining: files.length,
        remainingFiles: files,
        tablesWithRows: [...DATA_TABLES, ...DOCSIZE_TABLES],
        keyRemaining: everything ? true : null,
        failedStep: "unload-engines",
        steps: [
          { name: "stop-downloads", status: "ok" },
          { name: "unload-engines", status: "failed", error: "the chat engine did not stop" },
        ],
      });
      // Nothing after the failed step ran.
      expect(a.calls).toEqual(["stopDownloads", "unloadEngines"]);
      expect(await rowsIn(a.db, [...DATA_TABLES, ...DOCSIZE_TABLES])).toEqual(rows);
      expect(entriesOf(dirs)).toEqual(files.filter((f) => !f.startsWith(a.databasePath)));
      expect(markerHits(a.keyHex)).not.toEqual([]);

      stuck = false;
      const second = await run();
      expect(second).toMatchObject({ verified: true, failedStep: null, rowsRemaining: 0, filesRemaining: 0 });
      expect(second.steps[1]).toEqual({ name: "unload-engines", status: "ok", detail: "engines unloaded" });
      expect(second.steps.map((s) => s.name)).toEqual(everything ? STEPS_OF_ERASE : STEPS_OF_DELETE);
      expect(markerHits(a.keyHex)).toEqual([]);
    },
  );

  it("a file that cannot be removed fails the user-files step and nothing after it runs; once it can go, the next run finishes", async () => {
    const a = await startApp();
    await fill(a);
    const locked = join(env.host.appRoot, "attachments", "locked", "stuck.bin");
    await a.fs.append(`${a.dirs.attachments}/locked/stuck.bin`, randomBytes(100));
    // Immutable: not even root may unlink it, so the host's removal fails for real.
    execFileSync("chattr", ["+i", locked]);
    try {
      const reset = service(a);
      const report = await reset.eraseEverything();

      expect(report.failedStep).toBe("delete-user-files");
      expect(report.verified).toBe(false);
      expect(report.steps.map((s) => [s.name, s.status])).toEqual([
        ["stop-downloads", "ok"],
        ["unload-engines", "ok"],
        ["empty-database", "ok"],
        ["clear-caches", "ok"],
        ["delete-user-files", "failed"],
      ]);
      expect(report.steps.at(-1)).toMatchObject({ error: expect.stringMatching(/\S/) });
      expect(report.rowsRemaining).toBe(0);
      expect(report.keyRemaining).toBe(true);
      expect(report.remainingFiles).toEqual(expect.arrayContaining([`${a.dirs.attachments}/locked`, `${a.dirs.models}/velmora-core.gguf`, a.databasePath]));
      expect(report.filesRemaining).toBe(report.remainingFiles.length);
      // The model files, the database and the key were not reached.
      expect(existsSync(join(a.dirs.models, "velmora-core.gguf"))).toBe(true);
      expect(existsSync(a.databasePath)).toBe(true);
      expect(await env.bridge.secretGet(DATABASE_KEY_NAME)).toBe(a.keyHex);

      execFileSync("chattr", ["-i", locked]);
      const second = await reset.eraseEverything();
      expect(second).toMatchObject({ verified: true, failedStep: null, filesRemaining: 0, keyRemaining: false });
      expect(existsSync(locked)).toBe(false);
      expect(markerHits(a.keyHex)).toEqual([]);
    } finally {
      if (existsSync(locked)) execFileSync("chattr", ["-i", locked]);
    }
  });
});
