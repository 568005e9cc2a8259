// Both erase operations through the real host, database and keyring, on a database
// of 10,000 messages, 50 documents and 20,000 chunks with their vectors: how long
// each takes and the database file's size before and after. Prints figures only.
//   scripts/in-keyring.sh npx vite-node bench/erase_bench.ts   (VELMORA_BIN picks the executable)
import { randomBytes } from "node:crypto";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { startHost, type RunningHost } from "../e2e/support/host";
import { connectBridge } from "../e2e/support/node-transport";
import { createFilePort, type FilePort, type NativeBridge } from "../ui/bridge";
import {
  DATABASE_KEY_NAME,
  ResetService,
  loadDatabaseKey,
  openDatabase,
  openStores,
  secretKeyStorage,
  systemRandom,
  type DatabaseHandle,
  type ResetReport,
} from "../ui/data";

const THREADS = 200;
const MESSAGES = 10_000;
const DOCUMENTS = 50;
const CHUNKS_PER_DOCUMENT = 400;
const VECTOR = 384;
const ROWS_PER_INSERT = 100;

const SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fe"];
function word(n: number): string {
  let out = "";
  for (let x = n + 1; x > 0; x = Math.floor(x / SYLLABLES.length)) out += SYLLABLES[x % SYLLABLES.length];
  return out;
}
function words(seed: number, count: number): string {
  const out: string[] = [];
  for (let i = 0; i < count; i++) out.push(word((seed * 7919 + i * 104729) % 5000));
  return out.join(" ");
}

interface App {
  db: DatabaseHandle;
  fs: FilePort;
  root: string;
  dirs: Record<"models" | "state" | "imports" | "cache" | "exports" | "tmp" | "attachments", string>;
}

async function open(bridge: NativeBridge): Promise<App> {
  const fs = createFilePort(bridge);
  const d = await bridge.appDirs();
  const dirs = { models: d.models, state: d.state, imports: d.imports, cache: d.cache, exports: d.exports, tmp: d.tmp, attachments: d.attachments };
  for (const dir of [d.root, ...Object.values(dirs)]) await fs.mkdirp(dir);
  const keyHex = await loadDatabaseKey(secretKeyStorage(bridge), systemRandom, { fs, databasePath: `${d.root}/velmora.db` });
  const { db } = await openDatabase(bridge, { name: "velmora.db", keyHex, location: d.root });
  return { db, fs, root: d.root, dirs };
}

async function fill(app: App): Promise<void> {
  const stores = await openStores(app.db);
  const threads: string[] = [];
  for (let t = 0; t < THREADS; t++) threads.push((await stores.conversations.createThread(`Chat ${t} ${words(t, 4)}`)).id);

  const perThread = MESSAGES / THREADS;
  for (let from = 0; from < MESSAGES; from += ROWS_PER_INSERT * 10) {
    await app.db.transaction(async (tx) => {
      for (let at = from; at < Math.min(from + ROWS_PER_INSERT * 10, MESSAGES); at += ROWS_PER_INSERT) {
        const params: (string | number)[] = [];
        for (let i = at; i < at + ROWS_PER_INSERT; i++) {
          const text = words(i, i % 2 === 0 ? 25 : 90);
          params.push(
            randomBytes(16).toString("hex"), threads[Math.floor(i / perThread)]!, (i % perThread) + 1, i % 2 === 0 ? "user" : "assistant",
            JSON.stringify([{ type: "text", text }]), text, "complete", Date.now(),
          );
        }
        await tx.run(
          `INSERT INTO messages (id, thread_id, seq, role, parts, search_text, status, created_at) VALUES ${Array(ROWS_PER_INSERT).fill("(?, ?, ?, ?, ?, ?, ?, ?)").join(", ")}`,
          params,
        );
      }
    });
  }
  // One answer-metrics row per answer.
  await app.db.transaction(async (tx) => {
    for (let i = 0; i < MESSAGES / 2; i += ROWS_PER_INSERT) {
      await tx.run(
        "INSERT INTO answer_metrics (at, model_code, outcome_code, prompt_tokens, generated_tokens, tokens_per_second, prompt_tokens_per_second, " +
          `total_ms, context_used, context_cap, used_sources, thinking) VALUES ${Array(ROWS_PER_INSERT).fill("(?, 0, 0, 300, 90, 20, 400, 4500, 390, 4096, 1, 0)").join(", ")}`,
        Array(ROWS_PER_INSERT).fill(Date.now()),
      );
    }
  });

  for (let d = 0; d < DOCUMENTS; d++) {
    const id = randomBytes(5).toString("hex");
    const name = `document-${d}.pdf`;
    await stores.documents.createDocument({ id, threadId: threads[d], name, format: "pdf", sizeBytes: 200_000, pages: 40, createdAt: Date.now() });
    await stores.documents.addChunks(
      id,
      Array.from({ length: CHUNKS_PER_DOCUMENT }, (_, k) => ({ id: `${id}-${k}`, ordinal: k, label: `p. ${1 + Math.floor(k / 10)}`, text: words(d * 1000 + k, 90) })),
    );
    await stores.documents.setEmbeddings(
      id,
      Array.from({ length: CHUNKS_PER_DOCUMENT }, (_, k) => ({ ordinal: k, vector: Float32Array.from({ length: VECTOR }, (_, j) => Math.sin(k + j)) })),
    );
    await stores.documents.setStatus(id, "ready");
    await app.fs.append(`${app.dirs.imports}/${id}00-${name}`, randomBytes(200_000));
  }
  await stores.settings.set("setup_complete", true);
  await app.fs.append(`${app.dirs.models}/velmora-core.gguf`, randomBytes(8 * 1024 * 1024));
}

function sizes(root: string): string {
  const size = (f: string) => (existsSync(join(root, f)) ? `${(statSync(join(root, f)).size / 1e6).toFixed(2)} MB` : "absent");
  return `velmora.db ${size("velmora.db")}, velmora.db-wal ${size("velmora.db-wal")}`;
}

function service(app: App, bridge: NativeBridge): ResetService {
  const d = app.dirs;
  return new ResetService({
    db: app.db,
    fs: app.fs,
    hooks: { stopDownloads: () => undefined, unloadEngines: () => undefined, clearCaches: () => undefined },
    userDataDirs: [d.imports, d.cache, d.exports, d.tmp, d.attachments],
    modelDirs: [d.models, d.state],
    databasePath: `${app.root}/velmora.db`,
    keyStorage: secretKeyStorage(bridge),
  });
}

async function timedReset(label: string, host: RunningHost, run: () => Promise<ResetReport>): Promise<void> {
  console.log(`${label}, before: ${sizes(host.appRoot)}`);
  const t0 = performance.now();
  const report = await run();
  const ms = performance.now() - t0;
  console.log(`${label}: ${ms.toFixed(0)} ms, verified ${report.verified}; after: ${sizes(host.appRoot)}`);
}

async function main(): Promise<void> {
  const host = await startHost();
  const { bridge, transport } = connectBridge(host);
  try {
    await bridge.secretDelete(DATABASE_KEY_NAME);
    let app = await open(bridge);
    let t0 = performance.now();
    await fill(app);
    console.log(`filled in ${((performance.now() - t0) / 1000).toFixed(1)} s: ${MESSAGES} messages, ${DOCUMENTS} documents, ${DOCUMENTS * CHUNKS_PER_DOCUMENT} chunks of ${VECTOR}-dimension vectors`);
    await timedReset("delete my data", host, () => service(app, bridge).deleteMyData());

    await app.db.close();
    app = await open(bridge);
    t0 = performance.now();
    await fill(app);
    console.log(`filled again in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    await timedReset("erase everything", host, () => service(app, bridge).eraseEverything());
  } finally {
    transport.close();
    await host.stop();
  }
}

await main();
