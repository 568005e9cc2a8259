import { NativeError, type NativeBridge } from "../bridge";
import { createDatabaseHandle, type DatabaseBridge, type DatabaseHandle } from "./database-handle";

export class DatabaseOpenError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "DatabaseOpenError";
  }
}

const KEY = /^[0-9a-fA-F]{64}$/;

export function databasePath(location: string | undefined, name: string): string {
  if (location === undefined) return name;
  return `${location.replace(/[/\\]+$/, "")}/${name}`;
}

export interface OpenDatabaseOptions {
  /** The file name, relative to the app data root. */
  name: string;
  keyHex: string;
  /** The folder the name is in, for the returned path. */
  location?: string;
}

export async function openDatabase(
  bridge: DatabaseBridge & Pick<NativeBridge, "dbOpen">,
  options: OpenDatabaseOptions,
): Promise<{ db: DatabaseHandle; path: string }> {
  if (!KEY.test(options.keyHex)) throw new DatabaseOpenError("The database key must be 64 hex characters.");
  try {
    await bridge.dbOpen(options.name, options.keyHex);
  } catch (e) {
    if (e instanceof NativeError && e.code === "edb") {
      throw new DatabaseOpenError(`The database could not be opened with this key: ${e.detail}`, { cause: e });
    }
    throw e;
  }
  return { db: createDatabaseHandle(bridge), path: databasePath(options.location, options.name) };
}
