#!/usr/bin/env node
// Database commands through the real bus of `velmora --serve`: db_run inserts per
// second (each in its own transaction, and many in one), and db_get round trips
// per second on a primary-key lookup. One request at a time, as the page's
// promise chain sends them. Prints figures; never fails on a number.
//   node bench/store_bus_bench.mjs        (VELMORA_BIN picks the executable)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { Agent, request } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const repo = resolve(import.meta.dirname, "..");
const bin = process.env.VELMORA_BIN ?? join(repo, "build", "velmora");
const key = "3c".repeat(32);
const agent = new Agent({ keepAlive: true, maxSockets: 1 });

function start(root) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(bin, ["--serve"], { env: { ...process.env, LOCALAPPDATA: root }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.setEncoding("utf8").on("data", (d) => {
      out += d;
      const m = /running at (\S+)/.exec(out);
      if (m) {
        const url = new URL(m[1]);
        const keyHeader = Buffer.from(url.searchParams.get("key"), "utf8").toString("hex");
        resolveStart({ child, origin: url, keyHeader });
      }
    });
    child.on("exit", (code) => reject(new Error(`velmora exited with ${code}:\n${out}`)));
  });
}

function call(host, command, args = {}) {
  return new Promise((resolveCall, reject) => {
    const r = request(
      {
        agent,
        host: host.origin.hostname,
        port: host.origin.port,
        path: `/ipc/${command}`,
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velmora-Key": host.keyHeader },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8").on("data", (d) => (text += d));
        res.on("end", () => {
          const e = JSON.parse(text);
          if (!e.ok) reject(new Error(`${command}: ${e.error}`));
          else resolveCall(e.value);
        });
      },
    );
    r.on("error", reject);
    r.end(JSON.stringify(args));
  });
}

async function timed(label, n, fn) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await fn(i);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`${label.padEnd(52)} ${(n / s).toFixed(0).padStart(8)} /s   (${((s / n) * 1e6).toFixed(0)} µs each)`);
}

const root = mkdtempSync(join(tmpdir(), "velmora-store-bench-"));
const host = await start(root);
try {
  await call(host, "db_open", { name: "state/bench.db", keyHex: key });
  await call(host, "db_exec", { sql: "CREATE TABLE m(id INTEGER PRIMARY KEY, thread TEXT, body TEXT, at INTEGER)" });
  const body = "x".repeat(400);
  const insert = "INSERT INTO m(thread, body, at) VALUES (?, ?, ?)";
  await timed("db_get round trip (SELECT 1)", 2000, () => call(host, "db_get", { sql: "SELECT 1 AS one", params: [] }));
  await timed("db_run insert, one transaction each", 500, (i) => call(host, "db_run", { sql: insert, params: ["t", body, i] }));
  await call(host, "db_begin");
  await timed("db_run insert, inside one open transaction", 5000, (i) => call(host, "db_run", { sql: insert, params: ["t", body, i] }));
  await call(host, "db_commit");
  await timed("db_get by primary key (5,500 rows)", 5000, (i) =>
    call(host, "db_get", { sql: "SELECT id, body FROM m WHERE id = ?", params: [1 + (i % 5500)] }),
  );
  await call(host, "db_close");
} finally {
  host.child.kill("SIGTERM");
  agent.destroy();
  rmSync(root, { recursive: true, force: true });
}
