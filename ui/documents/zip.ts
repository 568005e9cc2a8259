// Reading chosen entries of a ZIP archive (stored and DEFLATE) held in memory. An
// entry's declared size is never trusted: inflating stops at the caller's limit, so a
// small file that inflates to gigabytes never holds more than the limit in memory.
import { Inflate } from "fflate";

export interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  /** What the archive says; only a hint. */
  declaredSize: number;
  localOffset: number;
  encrypted: boolean;
}

export class ZipError extends Error {
  constructor(
    readonly reason: "malformed" | "too_large" | "unsupported",
    message: string,
  ) {
    super(message);
    this.name = "ZipError";
  }
}

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const FEED_BYTES = 4096;

const u16 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8);
const u32 = (b: Uint8Array, at: number) => (b[at]! | (b[at + 1]! << 8) | (b[at + 2]! << 16) | (b[at + 3]! << 24)) >>> 0;

/** The archive's entries by name, from its central directory. */
export function zipEntries(bytes: Uint8Array): Map<string, ZipEntry> {
  if (bytes.length < 22) throw new ZipError("malformed", "too short for a ZIP archive");
  let end = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 65535); at--) {
    if (u32(bytes, at) === EOCD) {
      end = at;
      break;
    }
  }
  if (end < 0) throw new ZipError("malformed", "no end of central directory");
  const count = u16(bytes, end + 10);
  let at = u32(bytes, end + 16);
  const entries = new Map<string, ZipEntry>();
  const names = new TextDecoder("utf-8");
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || u32(bytes, at) !== CENTRAL) throw new ZipError("malformed", "a damaged central directory");
    const flags = u16(bytes, at + 8);
    const nameLength = u16(bytes, at + 28);
    const extraLength = u16(bytes, at + 30);
    const commentLength = u16(bytes, at + 32);
    if (at + 46 + nameLength > bytes.length) throw new ZipError("malformed", "a damaged central directory");
    const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    const entry: ZipEntry = {
      name,
      method: u16(bytes, at + 10),
      compressedSize: u32(bytes, at + 20),
      declaredSize: u32(bytes, at + 24),
      localOffset: u32(bytes, at + 42),
      encrypted: (flags & 1) !== 0,
    };
    if (!entries.has(name)) entries.set(name, entry);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

/** An entry's bytes, at most `limit` of them: more is a too_large error, never held. */
export function readEntry(bytes: Uint8Array, entry: ZipEntry, limit: number): Uint8Array {
  if (entry.encrypted) throw new ZipError("unsupported", "an encrypted entry");
  const at = entry.localOffset;
  if (at + 30 > bytes.length || u32(bytes, at) !== LOCAL) throw new ZipError("malformed", "a damaged entry header");
  const start = at + 30 + u16(bytes, at + 26) + u16(bytes, at + 28);
  const stop = start + entry.compressedSize;
  if (stop > bytes.length) throw new ZipError("malformed", "an entry that runs past the end of the file");
  const data = bytes.subarray(start, stop);
  if (entry.method === 0) {
    if (data.length > limit) throw new ZipError("too_large", "an entry over the size limit");
    return data;
  }
  if (entry.method !== 8) throw new ZipError("unsupported", `compression method ${entry.method}`);
  const chunks: Uint8Array[] = [];
  let total = 0;
  let ended = false;
  const inflate = new Inflate((chunk, final) => {
    total += chunk.length;
    if (total > limit) throw new ZipError("too_large", "an entry over the size limit");
    chunks.push(chunk);
    if (final) ended = true;
  });
  try {
    // Fed in small slices: no single step can inflate far past the limit.
    for (let i = 0; i < data.length; i += FEED_BYTES) inflate.push(data.subarray(i, i + FEED_BYTES), i + FEED_BYTES >= data.length);
    if (data.length === 0) inflate.push(new Uint8Array(0), true);
  } catch (e) {
    if (e instanceof ZipError) throw e;
    throw new ZipError("malformed", "damaged compressed data");
  }
  if (!ended && data.length > 0) throw new ZipError("malformed", "compressed data cut short");
  const out = new Uint8Array(total);
  let offset = 0;
  for (const c of chunks) {
    out.set(c, offset);
    offset += c.length;
  }
  return out;
}
