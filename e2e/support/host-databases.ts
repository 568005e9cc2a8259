// One host for a test file and a fresh encrypted database per test: what the
// data tests share. Registers its own beforeAll/afterAll.
import { afterAll, beforeAll } from "vitest";
import type { NativeBridge } from "../../ui/bridge";
import { openDatabase, runMigrations, type DatabaseHandle } from "../../ui/data";
import { startHost, type RunningHost } from "./host";
import { connectBridge, type NodeTransport } from "./node-transport";

export interface HostDatabases {
  host: RunningHost;
  bridge: NativeBridge;
  /** A new database file under state/, opened with the file's key; migrated unless told not to. */
  fresh(options?: { migrate?: boolean }): Promise<DatabaseHandle>;
}

export function hostWithDatabases(prefix: string, keyHex: string): HostDatabases {
  let transport: NodeTransport | null = null;
  let files = 0;
  const ctx = {
    fresh: async ({ migrate = true }: { migrate?: boolean } = {}) => {
      files += 1;
      const { db } = await openDatabase(ctx.bridge, { name: `state/${prefix}-${files}.db`, keyHex });
      if (migrate) await runMigrations(db);
      return db;
    },
  } as HostDatabases;
  beforeAll(async () => {
    ctx.host = await startHost();
    ({ bridge: ctx.bridge, transport } = connectBridge(ctx.host));
  });
  afterAll(async () => {
    transport?.close();
    await ctx.host?.stop();
  });
  return ctx;
}
