import type { DatabaseHandle } from "./database-handle";
import { wallClock, type Clock } from "./ids";
import { StoreError } from "./store-error";

export type Validator<T> = (value: unknown) => value is T;

/** Preferences and small state, one JSON value per key. */
export class SettingsStore {
  private readonly db: DatabaseHandle;
  private readonly clock: Clock;

  constructor(db: DatabaseHandle, clock: Clock = wallClock) {
    this.db = db;
    this.clock = clock;
  }

  /** The value, or null when absent, unreadable or rejected by `validate`. */
  async get<T = unknown>(key: string, validate?: Validator<T>): Promise<T | null> {
    const row = await this.db.get("SELECT value FROM settings WHERE key = ?", [key]);
    if (row === null || typeof row.value !== "string") return null;
    let value: unknown;
    try {
      value = JSON.parse(row.value);
    } catch {
      // A damaged value reads as absent; the next set overwrites it.
      return null;
    }
    if (validate && !validate(value)) return null;
    return value as T;
  }

  async getOr<T>(key: string, fallback: T, validate?: Validator<T>): Promise<T> {
    const value = await this.get<T>(key, validate);
    return value === null ? fallback : value;
  }

  async set(key: string, value: unknown): Promise<void> {
    let json: string | undefined;
    try {
      json = JSON.stringify(value);
    } catch (e) {
      throw invalidValue(key, e);
    }
    if (typeof json !== "string") throw invalidValue(key);
    await this.db.run(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) " +
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      [key, json, this.clock.now()],
    );
  }

  async delete(key: string): Promise<void> {
    await this.db.run("DELETE FROM settings WHERE key = ?", [key]);
  }

  async keys(): Promise<string[]> {
    const rows = await this.db.all("SELECT key FROM settings ORDER BY key");
    return rows.map((r) => String(r.key));
  }

  async clear(): Promise<void> {
    await this.db.run("DELETE FROM settings");
  }
}

function invalidValue(key: string, cause?: unknown): StoreError {
  return new StoreError("invalid", `The value for setting "${key}" cannot be stored as JSON.`, { cause });
}
