// The start of the data services against the real host, the real keyring and the
// real encrypted database: every outcome of the stored key, and a database file
// left byte for byte as it was after every failed start.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { NativeError, type NativeBridge } from "../ui/bridge";
import { startServices, type StartOutcome } from "../ui/app/start-services";
import { DatabaseOpenError } from "../ui/data";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge } from "./support/node-transport";

const bus = process.env.DBUS_SESSION_BUS_ADDRESS;
let keys = 0;

interface Case {
  localAppData: string;
  root: string;
  keyName: string;
  /** A host with the session keyring; `bridge` talks to it. */
  bridge: NativeBridge;
  start: (bridge?: NativeBridge) => Promise<StartOutcome>;
  /** Starts and stops once, leaving a database with one chat and its key. */
  firstStart: () => Promise<string>;
  hostWithoutKeyring: () => Promise<NativeBridge>;
}

async function withCase(run: (c: Case) => Promise<void>): Promise<void> {
  const localAppData = mkdtempSync(join(tmpdir(), "velmora-data-start-"));
  const hosts: RunningHost[] = [];
  const transports: Array<{ close(): void }> = [];
  const open = async (env: Record<string, string> = {}) => {
    const host = await startHost({ LOCALAPPDATA: localAppData, ...env });
    hosts.push(host);
    const { bridge, transport } = connectBridge(host);
    transports.push(transport);
    return bridge;
  };
  keys += 1;
  const keyName = `e2e-data-key-${process.pid}-${keys}`;
  const bridge = await open();
  const c: Case = {
    localAppData,
    root: join(localAppData, "Velmora"),
    keyName,
    bridge,
    start: (b = bridge) => startServices({ bridge: b, keyName }),
    firstStart: async () => {
      const first = await c.start();
      if (!first.ok) throw new Error(`the first start failed: ${first.detail}`);
      await first.services.stores.conversations.createThread("Written at the first start");
      await first.services.dispose();
      const key = await bridge.secretGet(keyName);
      if (key === null) throw new Error("the first start stored no key");
      return key;
    },
    // An address nothing listens on: the credential store cannot be reached.
    hostWithoutKeyring: () => open({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(localAppData, "no-bus")}` }),
  };
  try {
    await run(c);
  } finally {
    await bridge.secretDelete(keyName).catch(() => undefined);
    for (const t of transports) t.close();
    for (const h of hosts) await h.stop();
    rmSync(localAppData, { recursive: true, force: true });
  }
}

function describeOutcome(outcome: StartOutcome | unknown): string {
  if (outcome instanceof Error) return `${outcome.name}: ${outcome.message}`;
  const o = outcome as StartOutcome;
  return o.ok ? "ok" : `${o.reason}: ${o.detail}`;
}

/** The database's files in the app data root, with their bytes. */
function databaseFiles(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const name of readdirSync(root).filter((n) => n.startsWith("velmora.db")).sort()) {
    out[name] = readFileSync(join(root, name)).toString("base64");
  }
  return out;
}

describe.skipIf(!bus)("start of the data services with each state of the stored key", () => {
  const failed = (c: Case) => ({ files: databaseFiles(c.root) });
  type Arranged = { files: Record<string, string> } | null;

  const cases: Array<{
    name: string;
    arrange: (c: Case) => Promise<Arranged>;
    act?: (c: Case) => Promise<StartOutcome>;
    outcome: string | RegExp;
    check?: (c: Case, o: StartOutcome) => Promise<void>;
  }> = [
    {
      name: "missing, no database file: a key is made, stored and used",
      arrange: async () => null,
      outcome: "ok",
      check: async (c, o) => {
        if (!o.ok) return;
        expect(o.services.stores.migration).toEqual({ applied: [1, 2], current: 2 });
        expect(await c.bridge.secretGet(c.keyName)).toMatch(/^[0-9a-f]{64}$/);
        expect(existsSync(join(c.root, "velmora.db"))).toBe(true);
        for (const dir of ["models", "state", "imports", "cache", "exports", "tmp", "attachments"]) {
          expect(existsSync(join(c.root, dir))).toBe(true);
        }
        expect(o.services.dirs).toEqual({
          base: c.root,
          models: join(c.root, "models"),
          attachments: join(c.root, "attachments"),
          exports: join(c.root, "exports"),
        });
      },
    },
    {
      name: "present: the same key and the same data are used again",
      arrange: async (c) => {
        await c.firstStart();
        return null;
      },
      outcome: "ok",
      check: async (c, o) => {
        if (!o.ok) return;
        expect(o.services.stores.migration).toEqual({ applied: [], current: 2 });
        expect((await o.services.stores.conversations.listThreads()).map((t) => t.title)).toEqual(["Written at the first start"]);
        await o.services.dispose();
        await o.services.dispose();
        await expect(o.services.stores.settings.get("x")).rejects.toMatchObject({ name: "DatabaseError", message: "no database is open" });
      },
    },
    {
      name: "missing while the database file exists: key lost, no new key",
      arrange: async (c) => {
        await c.firstStart();
        await c.bridge.secretDelete(c.keyName);
        return failed(c);
      },
      outcome: "key_lost: The database key is missing while the database file exists; the stored data cannot be read.",
      check: async (c) => expect(await c.bridge.secretGet(c.keyName)).toBeNull(),
    },
    {
      name: "malformed (upper case): key lost, key left as it was",
      arrange: async (c) => {
        const key = await c.firstStart();
        await c.bridge.secretSet(c.keyName, key.toUpperCase());
        return failed(c);
      },
      outcome: "key_lost: The stored database key is malformed; the stored data cannot be read.",
      check: async (c) => expect(await c.bridge.secretGet(c.keyName)).toMatch(/^[0-9A-F]{64}$/),
    },
    {
      name: "wrong for the file: the open fails, key left as it was",
      arrange: async (c) => {
        await c.firstStart();
        await c.bridge.secretSet(c.keyName, "0123456789abcdef".repeat(4));
        return failed(c);
      },
      outcome: "DatabaseOpenError: The database could not be opened with this key: file is not a database or the key is wrong",
      check: async (c) => expect(await c.bridge.secretGet(c.keyName)).toBe("0123456789abcdef".repeat(4)),
    },
    {
      name: "keyring service unavailable: the start ends with its own outcome, nothing touched",
      arrange: async (c) => {
        await c.firstStart();
        return failed(c);
      },
      act: async (c) => c.start(await c.hostWithoutKeyring()),
      outcome: /^key_store_unavailable: eio: credential store unavailable: .+/,
      check: async (c) => expect(await c.bridge.secretGet(c.keyName)).toMatch(/^[0-9a-f]{64}$/),
    },
  ];

  it.each(cases)("$name", async ({ arrange, act, outcome, check }) => {
    await withCase(async (c) => {
      const before = await arrange(c);
      let result: StartOutcome | unknown;
      try {
        result = await (act ? act(c) : c.start());
      } catch (e) {
        result = e;
      }
      const text = describeOutcome(result);
      if (typeof outcome === "string") expect(text).toBe(outcome);
      else expect(text).toMatch(outcome);
      if (before) expect(databaseFiles(c.root)).toEqual(before.files);
      await check?.(c, result as StartOutcome);
      if (result instanceof DatabaseOpenError) expect(result.cause).toBeInstanceOf(NativeError);
      if (typeof result === "object" && result !== null && "ok" in result && result.ok) await result.services.dispose();
    });
  });
});
