// Downloads and verification measured in the page users have: the app's own download
// manager, built as the model library builds it, fetches the files listed in
// cache/download-bench.json through the host's fetch commands into the models folder.
// Each stage of the path is also timed on its own (the fetch events drained, appends,
// the page's SHA-256, reads), so the figures show where the time goes. The same
// functions run from Node over the host's bus. One JSON line goes to the console.
import { createFilePort, type FilePort, type NativeBridge } from "../../bridge";
import type { DownloadFile } from "../../models/manifest-types";
import {
  APP_HASH_READ_BYTES,
  APP_VERIFY_BLOCK_BYTES,
  appFileHasher,
  createAppDownloadManager,
  createSha256,
  pathsFor,
  type DownloadManager,
} from "../../models/downloads";

export const DOWNLOAD_BENCH_OPTIONS = "download-bench.json";

// As the app's model library has them.

export interface DownloadBenchOptions {
  /** Fetched by the download manager into the models folder, one after another. */
  files?: DownloadFile[];
  /** Drained once through net_fetch: no disk, no hash. */
  rawUrl?: string;
  /** A file in the tmp folder hashed through the file hasher, with its expected digest. */
  hash?: { name: string; sha256: string };
  /** Bytes for the append and in-memory hash stages (0 or absent: skipped). */
  stageBytes?: number;
  /** Remove each downloaded file and its records once measured, so the next run starts afresh. */
  removeAfter?: boolean;
}

export interface StageFigure {
  bytes: number;
  ms: number;
}

export interface DownloadRun {
  name: string;
  bytes: number;
  /** Start to the first byte written. */
  firstByteMs: number | null;
  /** Start to the last byte written. */
  downloadMs: number;
  /** Start to the file ready (verified and renamed). */
  readyMs: number;
  status: string;
  error: string | null;
  repaired: boolean;
}

export interface DownloadFigures {
  where: string;
  /** net_fetch drained: host TLS and HTTP, the events and their decoding. */
  raw?: StageFigure & { events: number; largestEvent: number };
  downloads?: DownloadRun[];
  /** fs_append of pieces the size of a fetch event. */
  append?: StageFigure & { pieceBytes: number };
  /** The page's SHA-256 over bytes already in memory. */
  sha256?: StageFigure;
  /** fs_read_range in the hasher's reads, nothing hashed. */
  read?: StageFigure;
  /** The file hasher over the host's file commands, the file's digest checked. */
  hash?: StageFigure & { matched: boolean };
}

const now = () => performance.now();
const tick = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The download manager as the app's model library builds it. */
export function benchManager(bridge: NativeBridge, fs: FilePort, dir: string): DownloadManager {
  return createAppDownloadManager(bridge, fs, dir);
}

/** One file through the manager, with the moments its bytes start, end and are verified. */
export async function timeDownload(manager: DownloadManager, file: DownloadFile): Promise<DownloadRun> {
  const start = now();
  const [handle] = manager.start([file]);
  let firstByteMs: number | null = null;
  let downloadMs: number | null = null;
  let settled = false;
  void handle!.done.finally(() => (settled = true));
  // Polled rather than subscribed: the manager's own notices are spaced 200 ms apart.
  while (!settled) {
    const s = handle!.snapshot();
    if (firstByteMs === null && s.bytes > 0) firstByteMs = now() - start;
    if (downloadMs === null && s.bytes >= file.sizeBytes) downloadMs = now() - start;
    await tick(10);
  }
  const done = await handle!.done;
  const readyMs = now() - start;
  return {
    name: file.name,
    bytes: file.sizeBytes,
    firstByteMs,
    downloadMs: downloadMs ?? readyMs,
    readyMs,
    status: done.status,
    error: done.error ? `${done.error.code}: ${done.error.message}` : null,
    repaired: done.repaired,
  };
}

export async function drainFetch(bridge: NativeBridge, url: string): Promise<NonNullable<DownloadFigures["raw"]>> {
  const start = now();
  const response = await bridge.netFetch({ url });
  if (response.status !== 200) {
    await response.cancel();
    throw new Error(`net_fetch answered ${response.status}`);
  }
  let bytes = 0;
  let events = 0;
  let largestEvent = 0;
  for await (const piece of response.body) {
    bytes += piece.length;
    events += 1;
    largestEvent = Math.max(largestEvent, piece.length);
  }
  return { bytes, ms: now() - start, events, largestEvent };
}

/** Random-looking bytes without asking the system for a gigabyte of entropy. */
function filler(n: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = 0x9e3779b9;
  for (let i = 0; i < n; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
    out[i + 1] = (x >>> 8) & 0xff;
    out[i + 2] = (x >>> 16) & 0xff;
    out[i + 3] = x >>> 24;
  }
  return out;
}

export async function timeAppend(fs: FilePort, path: string, total: number, pieceBytes: number): Promise<NonNullable<DownloadFigures["append"]>> {
  const piece = filler(pieceBytes);
  await fs.remove(path).catch(() => undefined);
  const start = now();
  let bytes = 0;
  while (bytes < total) {
    await fs.append(path, piece);
    bytes += piece.length;
  }
  const ms = now() - start;
  await fs.remove(path).catch(() => undefined);
  return { bytes, ms, pieceBytes };
}

export function timeSha256(total: number): StageFigure {
  const block = filler(APP_HASH_READ_BYTES);
  const hash = createSha256();
  const start = now();
  let bytes = 0;
  while (bytes < total) {
    hash.update(block);
    bytes += block.length;
  }
  hash.digest();
  return { bytes, ms: now() - start };
}

export async function timeRead(fs: FilePort, path: string): Promise<StageFigure> {
  const size = (await fs.stat(path))?.size ?? 0;
  const start = now();
  let bytes = 0;
  while (bytes < size) {
    const piece = await fs.readRange(path, bytes, Math.min(APP_HASH_READ_BYTES, size - bytes));
    if (piece.length === 0) break;
    bytes += piece.length;
  }
  return { bytes, ms: now() - start };
}

export async function timeHash(fs: FilePort, path: string, sha256: string): Promise<NonNullable<DownloadFigures["hash"]>> {
  const size = (await fs.stat(path))?.size ?? 0;
  const hasher = appFileHasher(fs);
  const start = now();
  // In verification-sized steps, as the manager reads a file back.
  let bytes = 0;
  while (bytes < size) {
    const n = await hasher.updateFromFile(path, bytes, Math.min(APP_VERIFY_BLOCK_BYTES, size - bytes));
    if (n === 0) break;
    bytes += n;
  }
  const digest = await hasher.digestHex();
  const ms = now() - start;
  hasher.dispose();
  return { bytes, ms, matched: digest === sha256 };
}

/** Runs the stages the options ask for, in the order the figures list them. */
export async function measure(bridge: NativeBridge, fs: FilePort, dirs: { models: string; tmp: string }, options: DownloadBenchOptions, where: string): Promise<DownloadFigures> {
  const figures: DownloadFigures = { where };
  if (options.rawUrl) figures.raw = await drainFetch(bridge, options.rawUrl);
  if (options.files?.length) {
    await fs.mkdirp(dirs.models);
    figures.downloads = [];
    for (const file of options.files) {
      const manager = benchManager(bridge, fs, dirs.models);
      try {
        figures.downloads.push(await timeDownload(manager, file));
        if (options.removeAfter) {
          for (const path of Object.values(pathsFor(dirs.models, file.name))) await fs.remove(path).catch(() => undefined);
        }
      } finally {
        manager.dispose();
      }
    }
  }
  if (options.stageBytes) {
    figures.append = await timeAppend(fs, `${dirs.tmp}/download-bench-append.bin`, options.stageBytes, figures.raw?.largestEvent || 262_144);
    figures.sha256 = timeSha256(options.stageBytes);
  }
  if (options.hash) {
    const path = `${dirs.tmp}/${options.hash.name}`;
    figures.read = await timeRead(fs, path);
    figures.hash = await timeHash(fs, path, options.hash.sha256);
  }
  return figures;
}

/** The page: reads its options from the cache folder, measures, prints one line. */
export async function runDownloadBench(bridge: NativeBridge): Promise<void> {
  try {
    const fs = createFilePort(bridge);
    const dirs = await bridge.appDirs();
    const text = await fs.readText(`${dirs.cache}/${DOWNLOAD_BENCH_OPTIONS}`);
    if (text === null) throw new Error(`${dirs.cache}/${DOWNLOAD_BENCH_OPTIONS} is missing`);
    const options = JSON.parse(text) as DownloadBenchOptions;
    await fs.mkdirp(dirs.tmp);
    const figures = await measure(bridge, fs, dirs, options, navigator.userAgent);
    console.info(`velmora download-bench: ${JSON.stringify(figures)}`);
  } catch (e) {
    console.info(`velmora download-bench: failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}
