import { sha256 } from "@noble/hashes/sha2.js";
import type { FilePort } from "../../bridge";

/** A plain incremental SHA-256. */
export interface Sha256Like {
  update(bytes: Uint8Array): unknown;
  digest(): Uint8Array;
  clone?(): Sha256Like;
}

export interface FileHasher {
  /** Takes the bytes; a hasher that works beside the page may ask the caller to wait before the next. */
  update(bytes: Uint8Array): void | Promise<void>;
  /** Reads `length` bytes from `offset` in blocks; returns how many were read (fewer when the file ends). */
  updateFromFile(path: string, offset: number, length: number): Promise<number>;
  digestHex(): Promise<string>;
  /** A copy at the current position, when the hash supports it. */
  clone?(): FileHasher;
  dispose(): void;
}

export const DEFAULT_HASH_BLOCK_BYTES = 4_194_304;

export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

/**
 * Reads `length` bytes from `offset` in blocks of at most `blockBytes`, handing each
 * to `take` (and waiting for it); the number read, fewer when the file ends first.
 */
export async function readInBlocks(
  fs: FilePort,
  blockBytes: number,
  path: string,
  offset: number,
  length: number,
  take: (bytes: Uint8Array) => unknown,
): Promise<number> {
  let done = 0;
  while (done < length) {
    const want = Math.min(blockBytes, length - done);
    const bytes = await fs.readRange(path, offset + done, want);
    if (bytes.length === 0) break;
    await take(bytes);
    done += bytes.length;
    if (bytes.length < want) break;
  }
  return done;
}

export function createSha256(): Sha256Like {
  return sha256.create();
}

export interface FileHasherOptions {
  blockBytes?: number;
  hash?: () => Sha256Like;
}

export function createFileHasher(fs: FilePort, options: FileHasherOptions = {}): FileHasher {
  const blockBytes = options.blockBytes ?? DEFAULT_HASH_BLOCK_BYTES;
  return wrap(fs, blockBytes, (options.hash ?? createSha256)());
}

function wrap(fs: FilePort, blockBytes: number, hash: Sha256Like): FileHasher {
  let disposed = false;
  const live = (): Sha256Like => {
    if (disposed) throw new Error("the hasher was disposed");
    return hash;
  };
  const hasher: FileHasher = {
    update(bytes) {
      live().update(bytes);
    },
    updateFromFile(path, offset, length) {
      return readInBlocks(fs, blockBytes, path, offset, length, (bytes) => live().update(bytes));
    },
    // Digest a copy where possible, so the running hash can go on after a look.
    async digestHex() {
      const h = live();
      return toHex(h.clone ? h.clone().digest() : h.digest());
    },
    dispose() {
      disposed = true;
    },
  };
  const clone = hash.clone?.bind(hash);
  if (clone) {
    hasher.clone = () => {
      live();
      return wrap(fs, blockBytes, clone());
    };
  }
  return hasher;
}
