// Endurance figures of the real host (browser mode) killed with SIGKILL at random
// moments while it writes chat rows and runs an engine, printed as SQLite reports its
// crash tests: committed rows lost, integrity_check and cipher_integrity_check after
// each kill, and engines left running after each kill (each must be 0).
//   npx vite-node bench/host_kill_endurance.ts [rounds] [--indexing]   (default 1000)
// With --indexing the host is killed while documents are indexed through the app's
// own document store (documents, chunks, the full-text index, vectors) instead.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { installWithStandIn } from "../e2e/support/engine-tools";
import { startHost, type RunningHost } from "../e2e/support/host";
import { invokeCommand } from "../e2e/support/ipc";
import { connectBridge } from "../e2e/support/node-transport";
import { DocumentStore, createDatabaseHandle, normalise, runMigrations } from "../ui/data";
import { chunkDocument } from "../ui/documents/chunker";

const rounds = Number(process.argv.find((a) => /^\d+$/.test(a)) ?? 1000);
const indexing = process.argv.includes("--indexing");
const key = "5a4b3c2d1e0f11223344556677889900aabbccddeeff00112233445566778899";

async function value(host: RunningHost, command: string, args: unknown = {}): Promise<unknown> {
  const r = await invokeCommand(host, command, args);
  if (!r.ok) throw new Error(`${command}: ${r.error}`);
  return r.value;
}

/** Engines of this run still alive: found by the model folder in their command line. */
function enginesAlive(models: string): number {
  let n = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8");
      const state = readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1]?.[0];
      if (cmd.includes("llama-server") && cmd.includes(models) && state !== "Z") n++;
    } catch {
      // gone meanwhile
    }
  }
  return n;
}

async function main(): Promise<void> {
  const install = installWithStandIn("velmora-kill-endurance-");
  const localAppData = mkdtempSync(join(tmpdir(), "velmora-kill-endurance-"));
  const models = join(localAppData, "Velmora", "models");
  let next = 1;
  let lost = 0;
  let integrityFailures = 0;
  let cipherFailures = 0;
  let orphans = 0;
  let worstOrphans = 0;
  let killsDuringEngine = 0;
  // Documents left half indexed by a kill (never searched: their status is not ready).
  let partial = 0;
  const started = Date.now();
  try {
    for (let round = 0; round < rounds; round++) {
      const host = await startHost({ LOCALAPPDATA: localAppData }, [], install.binary);
      let committed = next - 1;
      try {
        if (round === 0) {
          await value(host, "fs_mkdirp", { path: "models" });
          writeFileSync(join(models, "engine.gguf"), JSON.stringify({ tokens: ["a "], tokenDelayMs: 5 }));
        }
        await value(host, "db_open", { name: "state/kill.db", keyHex: key });
        await value(host, "db_exec", { sql: "CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, payload BLOB NOT NULL)" });
        // An engine runs through every kill: the host must take it along.
        let engineUp = false;
        // Settled at once either way: a kill mid-call must not leave a rejection unheard.
        const engine = invokeCommand(host, "engine_start", { role: "chat", modelPath: "models/engine.gguf", contextTokens: 512, threads: 1 }).then(
          (r) => {
            engineUp = r.ok;
          },
          () => undefined,
        );
        const writer = (async () => {
          if (indexing) {
            // Documents indexed one after another through the app's store; `committed` counts the ready ones.
            const { bridge, transport } = connectBridge(host);
            try {
              const db = createDatabaseHandle(bridge);
              await runMigrations(db);
              const store = new DocumentStore(db);
              for (;;) {
                const id = `k${String(committed + 1).padStart(9, "0")}`;
                const text = Array.from({ length: 40 }, (_, i) => `Clause ${i} of document ${id} says the rent is ${i * 10} euro.`).join(" ");
                const chunks = chunkDocument(id, [{ label: "part 1", text }]);
                await store.createDocument({ id, threadId: null, name: `${id}.txt`, format: "txt", sizeBytes: text.length, pages: null, createdAt: Date.now() });
                await store.addChunks(id, chunks);
                await store.setEmbeddings(id, chunks.map((c) => ({ ordinal: c.ordinal, vector: normalise([1, c.ordinal, 2]) })));
                await store.setStatus(id, "ready");
                committed += 1;
              }
            } catch {
              return;
            } finally {
              transport.close();
            }
          }
          for (;;) {
            try {
              await value(host, "db_begin");
              await value(host, "db_run", { sql: "INSERT INTO rows VALUES (?, randomblob(300))", params: [committed + 1] });
              await value(host, "db_run", { sql: "INSERT INTO rows VALUES (?, randomblob(300))", params: [committed + 2] });
              await value(host, "db_commit");
            } catch {
              return;
            }
            committed += 2;
          }
        })();
        // Before, while or after the engine starts (a start takes most of a second here).
        await new Promise((r) => setTimeout(r, Math.random() * 1500));
        if (engineUp) killsDuringEngine++;
        host.process.kill("SIGKILL");
        await writer;
        await engine;
      } finally {
        await new Promise((r) => (host.process.exitCode !== null || host.process.signalCode !== null ? r(null) : host.process.once("exit", r)));
        rmSync(host.localAppData, { recursive: true, force: true });
      }
      // Engines follow the host within moments.
      let alive = enginesAlive(models);
      for (let i = 0; i < 50 && alive > 0; i++) {
        await new Promise((r) => setTimeout(r, 20));
        alive = enginesAlive(models);
      }
      orphans += alive;
      worstOrphans = Math.max(worstOrphans, alive);
      if (alive > 0) execFileSync("pkill", ["-9", "-f", models], { stdio: "ignore" });

      const again = await startHost({ LOCALAPPDATA: localAppData }, [], install.binary);
      try {
        await value(again, "db_open", { name: "state/kill.db", keyHex: key });
        let state: { n: number; hi: number };
        if (indexing) {
          // Ready documents are numbered in order; each holds exactly the chunks it counts.
          state = (await value(again, "db_get", {
            sql: "SELECT count(*) AS n, coalesce(max(CAST(substr(id, 2) AS INTEGER)), 0) AS hi FROM documents WHERE status = 'ready'",
            params: [],
          })) as { n: number; hi: number };
          const wrong = (await value(again, "db_get", {
            sql: "SELECT count(*) AS n FROM documents d WHERE d.status = 'ready' AND d.chunk_count != (SELECT count(*) FROM chunks c WHERE c.document_id = d.id AND c.embedding IS NOT NULL)",
            params: [],
          })) as { n: number };
          lost += wrong.n;
          const fts = await invokeCommand(again, "db_exec", { sql: "INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')" });
          if (!fts.ok) integrityFailures++;
          partial += Number(((await value(again, "db_get", { sql: "SELECT count(*) AS n FROM documents WHERE status = 'indexing'", params: [] })) as { n: number }).n);
          await value(again, "db_run", { sql: "DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE status = 'indexing')", params: [] });
          await value(again, "db_run", { sql: "DELETE FROM documents WHERE status = 'indexing'", params: [] });
        } else {
          state = (await value(again, "db_get", { sql: "SELECT count(*) AS n, coalesce(max(id), 0) AS hi FROM rows", params: [] })) as { n: number; hi: number };
        }
        if (state.hi < committed) lost += committed - state.hi;
        if (state.n !== state.hi) lost += state.hi - state.n;
        const integrity = (await value(again, "db_get", { sql: "PRAGMA integrity_check", params: [] })) as { integrity_check: string };
        if (integrity.integrity_check !== "ok") integrityFailures++;
        const cipher = (await value(again, "db_all", { sql: "PRAGMA cipher_integrity_check", params: [] })) as unknown[];
        if (cipher.length > 0) cipherFailures++;
        await value(again, "db_close");
        next = state.hi + 1;
      } finally {
        // A clean stop: the next round starts from a host that closed normally.
        await new Promise<void>((resolve) => {
          again.process.once("exit", () => resolve());
          again.process.kill("SIGTERM");
        });
        rmSync(again.localAppData, { recursive: true, force: true });
      }
      // The figures so far, so a run cut short still reports what it saw.
      if ((round + 1) % 50 === 0) {
        console.log(`  after ${round + 1} kills: ${next - 1} rows committed, lost ${lost}, integrity failures ${integrityFailures}/${cipherFailures}, engines left ${orphans}, kills with an engine up ${killsDuringEngine}`);
      }
    }
  } finally {
    rmSync(localAppData, { recursive: true, force: true });
    rmSync(install.dir, { recursive: true, force: true });
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  console.log(`kill -9 of the host${indexing ? " while indexing documents" : " while writing rows"}: ${rounds} kills in ${seconds} s, ${next - 1} ${indexing ? "documents" : "rows"} committed in all, ${killsDuringEngine} kills with an engine running`);
  console.log(`  committed ${indexing ? "documents (ready, with every chunk and vector)" : "rows"} lost: ${lost}`);
  if (indexing) console.log(`  documents left half indexed by a kill (status indexing: never searched; unattached, so removed by the start-up purge a day later): ${partial}`);
  console.log(`  integrity_check failures: ${integrityFailures}, cipher_integrity_check failures: ${cipherFailures}`);
  console.log(`  engines left running after a kill: ${orphans} in all, ${worstOrphans} at most after one kill`);
}

await main();
