import { describe, expect, it } from "vitest";
import { DATABASE_KEY_NAME, loadDatabaseKey, type KeyStorage } from "./database-key";
import type { RandomSource } from "./ids";

// The store outcomes run against the real keyring end to end; these are the
// random source's failures, which no real source produces on cue.
function memoryKeys(): KeyStorage & { values: Map<string, string> } {
  const values = new Map<string, string>();
  return {
    values,
    get: async (n) => values.get(n) ?? null,
    set: async (n, v) => void values.set(n, v),
    delete: async (n) => void values.delete(n),
  };
}

const noFile = { fs: { exists: async () => false }, databasePath: "/r/velmora.db" };
const source = (bytes: Uint8Array): RandomSource => ({ bytes: () => bytes });

describe("loadDatabaseKey with a bad random source", () => {
  it.each([
    ["too few bytes", new Uint8Array(31).fill(1), "The random source returned the wrong number of bytes."],
    ["too many bytes", new Uint8Array(33).fill(1), "The random source returned the wrong number of bytes."],
    ["only zeros", new Uint8Array(32), "The random source returned only zeros."],
  ])("%s: nothing is stored", async (_name, bytes, message) => {
    const keys = memoryKeys();
    await expect(loadDatabaseKey(keys, source(bytes), noFile)).rejects.toThrow(message);
    expect(keys.values.size).toBe(0);
  });

  it("stores a new key as lowercase hex under the default name", async () => {
    const keys = memoryKeys();
    const bytes = Uint8Array.from({ length: 32 }, (_, i) => i * 8);
    const expected = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    const key = await loadDatabaseKey(keys, source(bytes), noFile);
    expect(key).toBe(expected);
    expect([...keys.values]).toEqual([[DATABASE_KEY_NAME, key]]);
    expect(DATABASE_KEY_NAME).toBe("velmora.database.key");
  });
});
