// The encrypted store through the real host's bus in browser mode: the database
// commands end to end, a host killed during a stream of committed writes, and the
// secret commands against the session's keyring when there is one.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHost, underWine, type RunningHost } from "./support/host";
import { invokeCommand, postCommand } from "./support/ipc";

const key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

const ipc = invokeCommand;

async function value(host: RunningHost, command: string, args: unknown = {}): Promise<unknown> {
  const e = await ipc(host, command, args);
  if (!e.ok) throw new Error(`${command}: ${e.error}`);
  return e.value;
}

describe("database commands through the real host", () => {
  let host: RunningHost;
  beforeAll(async () => {
    host = await startHost();
  });
  afterAll(async () => {
    await host?.stop();
  });

  it("opens, writes, reads and refuses as the page expects", async () => {
    expect(await ipc(host, "db_exec", { sql: "SELECT 1" })).toEqual({ ok: false, error: "edb: no database is open" });
    expect(await ipc(host, "db_open", { name: "../x.db", keyHex: "abc" })).toEqual({
      ok: false,
      error: "edb: the key must be 64 hex characters",
    });
    expect(await ipc(host, "db_open", { name: "../x.db", keyHex: key })).toEqual({
      ok: false,
      error: "eaccess: path outside the app data",
    });

    expect(await value(host, "db_open", { name: "state/app.db", keyHex: key })).toBeNull();
    await value(host, "db_exec", { sql: "CREATE TABLE t(id INTEGER PRIMARY KEY, n, b BLOB, s TEXT)" });
    expect(
      await value(host, "db_run", {
        sql: "INSERT INTO t(n, b, s) VALUES (?, ?, ?)",
        params: [1.5, { blob: "AAE=" }, "ünï 😀"],
      }),
    ).toEqual({ changes: 1 });
    expect(await value(host, "db_get", { sql: "SELECT s, n, b, id FROM t", params: [] })).toEqual({
      b: { blob: "AAE=" },
      id: 1,
      n: 1.5,
      s: "ünï 😀",
    });
    // Keys in byte order on the wire.
    const { text } = await postCommand(host, "db_get", { sql: "SELECT 1 AS b, 2 AS a, 3 AS a", params: [] });
    expect(text).toBe('{"ok":true,"value":{"a":3,"b":1}}');
    expect(await ipc(host, "db_run", { sql: "INSERT INTO t(n) VALUES (?)", params: [true] })).toEqual({
      ok: false,
      error: "ebadarg: invalid args: unsupported parameter",
    });
    expect(await value(host, "db_all", { sql: "SELECT id FROM t WHERE id > ?", params: [5] })).toEqual([]);

    await value(host, "db_close");
    expect(await ipc(host, "db_open", { name: "state/app.db", keyHex: key.replace("0f", "1f") })).toEqual({
      ok: false,
      error: "edb: file is not a database or the key is wrong",
    });
    expect(await ipc(host, "db_get", { sql: "SELECT 1", params: [] })).toEqual({
      ok: false,
      error: "edb: no database is open",
    });
    const file = readFileSync(join(host.appRoot, "state", "app.db"));
    expect(file.subarray(0, 15).toString("latin1")).not.toBe("SQLite format 3");
    expect(host.output()).not.toContain(key);
  });
});

describe("a host killed while writing", () => {
  const localAppData = mkdtempSync(join(tmpdir(), "velmora-e2e-crash-"));
  afterAll(() => rmSync(localAppData, { recursive: true, force: true }));

  it("keeps every transaction it reported committed", async () => {
    let next = 1;
    for (let round = 0; round < 8; round++) {
      const host = await startHost({ LOCALAPPDATA: localAppData });
      try {
        await value(host, "db_open", { name: "state/crash.db", keyHex: key });
        await value(host, "db_exec", {
          sql: "CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, payload BLOB NOT NULL)",
        });
        let last = next - 1;
        const stream = async (): Promise<number> => {
          for (;;) {
            try {
              await value(host, "db_begin");
              await value(host, "db_run", {
                sql: "INSERT INTO rows VALUES (?, randomblob(5000))",
                params: [last + 1],
              });
              await value(host, "db_commit");
            } catch {
              return last;
            }
            last += 1;
          }
        };
        const writer = stream();
        // A few commits in, then at a moment that drifts from round to round.
        const deadline = Date.now() + 20_000;
        while (last < next + 2 * round && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
        await new Promise((r) => setTimeout(r, 3 * round));
        host.process.kill("SIGKILL");
        const committed = await writer;
        expect(committed).toBeGreaterThanOrEqual(next);

        const again = await startHost({ LOCALAPPDATA: localAppData });
        try {
          await value(again, "db_open", { name: "state/crash.db", keyHex: key });
          const state = (await value(again, "db_get", {
            sql: "SELECT count(*) AS n, max(id) AS hi, sum(length(payload) = 5000) AS whole FROM rows",
            params: [],
          })) as { n: number; hi: number; whole: number };
          expect(state.hi === committed || state.hi === committed + 1).toBe(true);
          expect(state.n).toBe(state.hi);
          expect(state.whole).toBe(state.hi);
          expect(await value(again, "db_get", { sql: "PRAGMA integrity_check", params: [] })).toEqual({
            integrity_check: "ok",
          });
          expect(await value(again, "db_all", { sql: "PRAGMA cipher_integrity_check", params: [] })).toEqual([]);
          await value(again, "db_close");
          next = state.hi + 1;
        } finally {
          await again.stop();
        }
      } finally {
        await host.stop();
      }
    }
    // Sixteen host starts with a key derivation each: slow on a busy two-core machine.
  }, 240_000);
});

const bus = process.env.DBUS_SESSION_BUS_ADDRESS;

// On Windows the store is the Credential Manager, which needs no session bus.
describe.skipIf(!bus && !underWine)("secret commands against the system's credential store", () => {
  let host: RunningHost;
  beforeAll(async () => {
    host = await startHost();
  });
  afterAll(async () => {
    await host?.stop();
  });

  it("sets, reads back and deletes a secret, characters outside the BMP included", async () => {
    const name = `e2e-${process.pid}-${Date.now()}`;
    const secret = "pässwörd 😀𝄞";
    expect(await value(host, "secret_get", { name })).toBeNull();
    expect(await value(host, "secret_set", { name, value: secret })).toBeNull();
    expect(await value(host, "secret_get", { name })).toBe(secret);
    expect(await value(host, "secret_delete", { name })).toBeNull();
    expect(await value(host, "secret_get", { name })).toBeNull();
    expect(await ipc(host, "secret_get", { name: "a/b" })).toEqual({ ok: false, error: "ebadarg: invalid secret name" });
    expect(host.output()).not.toContain(secret);
  });
});
