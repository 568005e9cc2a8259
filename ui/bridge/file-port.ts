import { NativeError } from "./native-error";
import type { FileStat, NativeBridge } from "./native-bridge";

export type FileSystemErrorCode = "ENOENT" | "ENOSPC" | "EIO";

export class FileSystemError extends Error {
  readonly code: FileSystemErrorCode;

  constructor(code: FileSystemErrorCode, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "FileSystemError";
    this.code = code;
  }
}

/** The file operations the UI's services use; every path lies in the app data root. */
export interface FilePort {
  exists(path: string): Promise<boolean>;
  stat(path: string): Promise<FileStat | null>;
  readRange(path: string, offset: number, length: number): Promise<Uint8Array>;
  append(path: string, bytes: Uint8Array): Promise<void>;
  truncate(path: string, size: number): Promise<void>;
  writeText(path: string, text: string): Promise<void>;
  readText(path: string): Promise<string | null>;
  remove(path: string): Promise<void>;
  removeDir(path: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  mkdirp(path: string): Promise<void>;
  list(path: string): Promise<string[]>;
  freeBytes(path: string): Promise<number>;
}

/** The part of the bridge the file port needs. */
export type FileBridge = Pick<
  NativeBridge,
  | "fsExists"
  | "fsStat"
  | "fsReadRange"
  | "fsAppend"
  | "fsTruncate"
  | "fsWriteText"
  | "fsReadText"
  | "fsRemove"
  | "fsRemoveDir"
  | "fsRename"
  | "fsMkdirp"
  | "fsList"
  | "freeBytes"
>;

/** Host errors become FileSystemError; anything else is not ours to rename. */
export function toFileSystemError(error: unknown): unknown {
  if (!(error instanceof NativeError)) return error;
  switch (error.code) {
    case "enoent":
      return new FileSystemError("ENOENT", error.detail, { cause: error });
    case "enospc":
      return new FileSystemError("ENOSPC", error.detail, { cause: error });
    case "eio":
      return new FileSystemError("EIO", error.detail, { cause: error });
    default:
      return new FileSystemError("EIO", error.message, { cause: error });
  }
}

async function mapped<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (e) {
    throw toFileSystemError(e);
  }
}

export function createFilePort(bridge: FileBridge): FilePort {
  return {
    exists: (path) => mapped(() => bridge.fsExists(path)),
    stat: (path) => mapped(() => bridge.fsStat(path)),
    readRange: async (path, offset, length) => {
      if (length <= 0) return new Uint8Array(0);
      return mapped(() => bridge.fsReadRange(path, offset, length));
    },
    append: (path, bytes) => mapped(() => bridge.fsAppend(path, bytes)),
    truncate: (path, size) => mapped(() => bridge.fsTruncate(path, size)),
    writeText: (path, text) => mapped(() => bridge.fsWriteText(path, text)),
    readText: (path) => mapped(() => bridge.fsReadText(path)),
    remove: (path) => mapped(() => bridge.fsRemove(path)),
    removeDir: (path) => mapped(() => bridge.fsRemoveDir(path)),
    rename: (from, to) => mapped(() => bridge.fsRename(from, to)),
    mkdirp: (path) => mapped(() => bridge.fsMkdirp(path)),
    list: (path) => mapped(() => bridge.fsList(path)),
    freeBytes: (path) => mapped(() => bridge.freeBytes(path)),
  };
}
