// The database key lives only in the system's credential store. It is made once,
// for a database that does not exist yet, and never remade for one that does.
import type { NativeBridge } from "../bridge";
import { hexOf, takeRandomBytes, type RandomSource } from "./ids";

export const DATABASE_KEY_NAME = "velmora.database.key";

export interface KeyStorage {
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<void>;
  delete(name: string): Promise<void>;
}

export type KeyLostReason = "missing" | "malformed";

/** The host's words when no credential store answers at all (no keyring daemon, no session bus). */
export const KEY_STORE_UNAVAILABLE = "credential store unavailable";

/** Whether a failure of the key's storage means there is no credential store to ask. */
export function isKeyStoreUnavailable(e: unknown): boolean {
  const { code, detail } = (e ?? {}) as { code?: unknown; detail?: unknown };
  return code === "eio" && typeof detail === "string" && detail.startsWith(KEY_STORE_UNAVAILABLE);
}

const LOST_MESSAGES: Record<KeyLostReason, string> = {
  missing: "The database key is missing while the database file exists; the stored data cannot be read.",
  malformed: "The stored database key is malformed; the stored data cannot be read.",
};

export class DatabaseKeyLostError extends Error {
  readonly reason: KeyLostReason;

  constructor(reason: KeyLostReason) {
    super(LOST_MESSAGES[reason]);
    this.name = "DatabaseKeyLostError";
    this.reason = reason;
  }
}

export function secretKeyStorage(bridge: Pick<NativeBridge, "secretGet" | "secretSet" | "secretDelete">): KeyStorage {
  return {
    get: (name) => bridge.secretGet(name),
    set: (name, value) => bridge.secretSet(name, value),
    delete: (name) => bridge.secretDelete(name),
  };
}

const STORED_KEY = /^[0-9a-f]{64}$/;

export interface LoadKeyOptions {
  fs: { exists(path: string): Promise<boolean> };
  databasePath: string;
  keyName?: string;
}

/** The stored key, or a new one when neither key nor database exists yet. */
export async function loadDatabaseKey(
  keyStorage: KeyStorage,
  random: RandomSource,
  options: LoadKeyOptions,
): Promise<string> {
  const name = options.keyName ?? DATABASE_KEY_NAME;
  const stored = await keyStorage.get(name);
  if (stored !== null) {
    if (!STORED_KEY.test(stored)) throw new DatabaseKeyLostError("malformed");
    return stored;
  }
  if (await options.fs.exists(options.databasePath)) throw new DatabaseKeyLostError("missing");
  const bytes = takeRandomBytes(random, 32);
  if (bytes.every((b) => b === 0)) throw new Error("The random source returned only zeros.");
  const key = hexOf(bytes);
  bytes.fill(0);
  await keyStorage.set(name, key);
  return key;
}
