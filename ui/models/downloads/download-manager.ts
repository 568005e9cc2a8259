import { FileSystemError } from "../../bridge";
import { abortError, type RangeResponse } from "../http-adapter";
import type { DownloadFile } from "../manifest-types";
import { classifyFailure, ControlSignal, DownloadError, notEnoughStorage, TEXTS, withMargin } from "./errors";
import { createFileHasher, type FileHasher } from "./file-hasher";
import { importModelFile, type ImportTarget } from "./import-model-file";
import { checkDownloadFiles } from "./input";
import { inspect, pathsFor, removePartial, trimDir, writeMarker, writeSidecar, type FilePaths } from "./inspect";
import { overallProgress, SpeedMeter } from "./progress";
import {
  DEFAULT_OPTIONS,
  REQUEST_CAP_FACTOR,
  type DownloadDeps,
  type DownloadHandle,
  type DownloadOptions,
  type DownloadSnapshot,
  type DownloadStatus,
  type FileSnapshot,
  type ImportProgress,
  type PausedReason,
  type RecoverResult,
} from "./types";

type Wanted = "run" | "pause" | "cancel";

/** The running hash of the verification chunk being written, with the file hash as it stood at the chunk's start. */
interface ChunkState {
  index: number;
  start: number;
  end: number;
  hash: FileHasher;
  wholeAtStart: FileHasher | null;
}

interface Task {
  file: DownloadFile;
  paths: FilePaths;
  seq: number;
  status: DownloadStatus;
  bytes: number;
  verifiedBytes: number;
  error: DownloadError | null;
  pausedReason: PausedReason | null;
  attempt: number;
  nextRetryAtMs: number | null;
  rangeUnsupported: boolean;
  rangeRestarts: number;
  hashFailures: number;
  repaired: boolean;
  wanted: Wanted;
  running: boolean;
  controller: AbortController | null;
  settled: Promise<void>;
  sidecarBytes: number;
  terminal: boolean;
  hash: FileHasher | null;
  hashedBytes: number;
  chunk: ChunkState | null;
  /** Chunks that already failed their digest once while downloading. */
  badChunks: Set<number>;
  lastByteAt: number | null;
  handle: DownloadHandle;
  resolveDone: (s: FileSnapshot) => void;
}

/** A chunk failed its digest as it completed: the request stops and the chunk is fetched again. */
class ChunkRetry extends Error {
  constructor() {
    super("chunk retry");
    this.name = "ChunkRetry";
  }
}

type Outcome = "complete" | "short";

const CONTENT_RANGE = /^bytes (\d+)-(\d+)\/(\d+|\*)$/;

export type DownloadListener = (snapshot: DownloadSnapshot) => void;

/**
 * Fetches model files into the models folder. No byte is trusted before its
 * SHA-256 is checked; everything survives a restart through the `.part`
 * file and its sidecar.
 */
export class DownloadManager {
  private readonly deps: DownloadDeps;
  private readonly opts: Required<DownloadOptions>;
  private readonly dir: string;
  private readonly tasks = new Map<string, Task>();
  private readonly listeners = new Set<DownloadListener>();
  private readonly meter: SpeedMeter;
  private readonly importing = new Set<string>();
  private idleWaiters: Array<() => void> = [];
  private seq = 0;
  private lastNotifyAt: number | null = null;
  private ticker: AbortController | null = null;
  private monitor: AbortController | null = null;
  private wasActive = false;
  private wakeRelease: (() => unknown) | null = null;
  private wakeChain: Promise<void> = Promise.resolve();
  private disposed = false;

  constructor(deps: DownloadDeps, options: DownloadOptions = {}) {
    this.deps = deps;
    this.opts = { ...DEFAULT_OPTIONS };
    for (const [k, v] of Object.entries(options)) if (v !== undefined) (this.opts as Record<string, unknown>)[k] = v;
    this.dir = trimDir(deps.dir);
    this.meter = new SpeedMeter(this.opts.speedWindowMs, this.opts.minSpeedMeasureMs);
  }

  // ---- public operations ----

  start(files: readonly DownloadFile[]): DownloadHandle[] {
    checkDownloadFiles(files);
    const handles = files.map((f) => {
      const existing = this.tasks.get(f.name);
      if (existing && !(existing.terminal && existing.status === "failed")) return existing.handle;
      const task = this.newTask(f);
      this.tasks.set(f.name, task);
      return task.handle;
    });
    this.changed();
    this.pump();
    return handles;
  }

  async recover(files: readonly DownloadFile[], options: { removeOrphans?: boolean } = {}): Promise<RecoverResult> {
    checkDownloadFiles(files);
    const result: RecoverResult = { resumed: [], ready: [], discarded: [], orphans: [] };
    const { fs } = this.deps;
    await fs.mkdirp(this.dir).catch(() => undefined);
    for (const f of files) {
      if (this.tasks.has(f.name)) continue;
      let task: Task;
      try {
        const found = await inspect(fs, this.dir, f.name, f);
        if (this.tasks.has(f.name)) continue;
        if (found.kind === "discarded") result.discarded.push(f.name);
        if (found.kind === "discarded" || found.kind === "none") continue;
        task = this.newTask(f);
        if (found.kind === "ready") {
          task.bytes = f.sizeBytes;
          task.status = "ready";
          this.finish(task);
          result.ready.push(f.name);
        } else {
          task.bytes = found.bytes;
          task.sidecarBytes = found.bytes;
          result.resumed.push({ name: f.name, bytes: found.bytes });
        }
      } catch (e) {
        if (this.tasks.has(f.name)) continue;
        // Shown as a failed file; starting it again looks at the disk afresh.
        task = this.newTask(f);
        task.error = classifyFailure(e);
        task.status = "failed";
        this.finish(task);
      }
      this.tasks.set(f.name, task);
    }
    const names = new Set(files.map((f) => f.name));
    let entries: string[] = [];
    try {
      entries = await fs.list(this.dir);
    } catch {
      entries = [];
    }
    for (const entry of entries) {
      if (!entry.endsWith(".part")) continue;
      const base = entry.slice(0, -".part".length);
      // A file of another model being fetched in this run is no orphan.
      if (names.has(base) || this.tasks.has(base)) continue;
      result.orphans.push(entry);
      if (options.removeOrphans) {
        await fs.remove(`${this.dir}/${entry}`).catch(() => undefined);
        await fs.remove(`${this.dir}/${entry}.json`).catch(() => undefined);
      }
    }
    this.changed();
    this.pump();
    return result;
  }

  async pause(name?: string): Promise<void> {
    const waits: Promise<void>[] = [];
    for (const t of this.select(name)) {
      if (t.terminal || t.status === "paused" || t.wanted === "cancel") continue;
      t.pausedReason = "user";
      if (!t.running) {
        t.status = "paused";
        continue;
      }
      t.wanted = "pause";
      t.controller?.abort();
      waits.push(t.settled);
    }
    this.changed();
    await Promise.all(waits);
  }

  resume(name?: string): void {
    for (const t of this.select(name)) {
      if (t.status !== "paused" || t.running) continue;
      t.status = "waiting";
      t.pausedReason = null;
      t.error = null;
    }
    this.changed();
    this.pump();
  }

  async cancel(name?: string): Promise<void> {
    const chosen = this.select(name).filter((t) => t.status !== "ready" && !t.terminal);
    for (const t of chosen) {
      t.wanted = "cancel";
      t.controller?.abort();
    }
    await Promise.all(chosen.filter((t) => t.running).map((t) => t.settled));
    for (const t of chosen) {
      // The worker may have finished before it saw the cancel.
      if (t.terminal) continue;
      await removePartial(this.deps.fs, t.paths).catch(() => undefined);
      t.error = new DownloadError("cancelled", TEXTS.cancelled, false);
      t.status = "failed";
      t.pausedReason = null;
      t.nextRetryAtMs = null;
      t.bytes = 0;
      t.verifiedBytes = 0;
      this.finish(t);
    }
    this.changed();
    this.pump();
  }

  setAllowCellular(allow: boolean): void {
    this.opts.allowCellular = allow;
    void this.recheckNetwork();
  }

  async importFile(
    source: string,
    file: ImportTarget,
    options: { signal?: AbortSignal; onProgress?: (p: ImportProgress) => void } = {},
  ): Promise<{ path: string }> {
    const existing = this.tasks.get(file.name);
    if ((existing && !existing.terminal) || this.importing.has(file.name)) {
      throw new DownloadError("io_error", TEXTS.alreadyDownloading(file.name), false);
    }
    // Until the copy ends, a start of the same name waits instead of writing the same .part file.
    this.importing.add(file.name);
    try {
      const result = await importModelFile({
        fs: this.deps.fs,
        dir: this.dir,
        source,
        file,
        newHasher: () => this.newHasher(),
        hashBlockBytes: this.opts.verifyBlockBytes,
        signal: options.signal,
        onProgress: options.onProgress,
      });
      const after = this.tasks.get(file.name);
      if (after?.terminal) this.tasks.delete(file.name);
      return result;
    } finally {
      this.importing.delete(file.name);
      this.changed();
      this.pump();
    }
  }

  task(name: string): DownloadHandle | undefined {
    return this.tasks.get(name)?.handle;
  }

  /**
   * Drops a finished or failed task, so the next `start` or `recover` of the name
   * looks at the disk again (after its files were deleted, say). A task still at
   * work is kept; returns whether one was dropped.
   */
  forget(name: string): boolean {
    const task = this.tasks.get(name);
    if (!task?.terminal) return false;
    this.tasks.delete(name);
    this.changed();
    return true;
  }

  snapshot(): DownloadSnapshot {
    const now = this.deps.clock.now();
    const files = [...this.tasks.values()]
      .sort((a, b) => a.file.priority - b.file.priority || a.seq - b.seq)
      .map((t) => this.fileSnapshot(t, now));
    const active = files.some((f) => f.status === "downloading" || f.status === "verifying");
    let speed: number | null = null;
    const lastAt = this.meter.lastAt();
    if (files.some((f) => f.status === "downloading") && lastAt !== null && now - lastAt < this.opts.quietNoticeMs) {
      speed = this.meter.rate(now);
    }
    return { files, overall: overallProgress(files, speed), active };
  }

  subscribe(listener: DownloadListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  whenIdle(): Promise<void> {
    if (this.isIdle()) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  dispose(): void {
    this.disposed = true;
    this.ticker?.abort();
    this.ticker = null;
    this.monitor?.abort();
    this.monitor = null;
  }

  // ---- tasks, scheduling, notification ----

  private newTask(file: DownloadFile): Task {
    let resolveDone: (s: FileSnapshot) => void = () => undefined;
    const done = new Promise<FileSnapshot>((resolve) => {
      resolveDone = resolve;
    });
    const task: Task = {
      file,
      paths: pathsFor(this.dir, file.name),
      seq: this.seq++,
      status: "waiting",
      bytes: 0,
      verifiedBytes: 0,
      error: null,
      pausedReason: null,
      attempt: 0,
      nextRetryAtMs: null,
      rangeUnsupported: false,
      rangeRestarts: 0,
      hashFailures: 0,
      repaired: false,
      wanted: "run",
      running: false,
      controller: null,
      settled: Promise.resolve(),
      sidecarBytes: 0,
      terminal: false,
      hash: null,
      hashedBytes: 0,
      chunk: null,
      badChunks: new Set(),
      lastByteAt: null,
      handle: { name: file.name, snapshot: () => this.fileSnapshot(task, this.deps.clock.now()), done },
      resolveDone,
    };
    return task;
  }

  private select(name?: string): Task[] {
    if (name === undefined) return [...this.tasks.values()];
    const t = this.tasks.get(name);
    return t ? [t] : [];
  }

  private finish(task: Task): void {
    if (task.terminal) return;
    task.terminal = true;
    task.resolveDone(this.fileSnapshot(task, this.deps.clock.now()));
  }

  private fileSnapshot(t: Task, now: number): FileSnapshot {
    return {
      name: t.file.name,
      status: t.status,
      sizeBytes: t.file.sizeBytes,
      bytes: t.status === "ready" ? t.file.sizeBytes : t.bytes,
      verifiedBytes: t.verifiedBytes,
      quietMs: t.status === "downloading" && t.lastByteAt !== null ? Math.max(0, now - t.lastByteAt) : 0,
      error: t.error ? { code: t.error.code, message: t.error.message, details: { ...t.error.details } } : null,
      pausedReason: t.status === "paused" ? t.pausedReason : null,
      attempt: t.attempt,
      nextRetryAtMs: t.nextRetryAtMs,
      rangeUnsupported: t.rangeUnsupported,
      repaired: t.repaired,
    };
  }

  private isLarge(t: Task): boolean {
    return t.file.sizeBytes > this.opts.largeFileBytes;
  }

  private pump(): void {
    const all = [...this.tasks.values()];
    const running = all.filter((t) => t.running);
    let large = running.some((t) => this.isLarge(t));
    let small = running.filter((t) => !this.isLarge(t)).length;
    const waiting = all
      .filter((t) => t.status === "waiting" && !t.running && t.wanted !== "cancel" && !this.importing.has(t.file.name))
      .sort((a, b) => a.file.priority - b.file.priority || a.seq - b.seq);
    let launched = false;
    for (const t of waiting) {
      if (this.isLarge(t)) {
        if (large) continue;
        large = true;
      } else {
        if (small >= this.opts.maxParallelSmall) continue;
        small += 1;
      }
      t.wanted = "run";
      t.error = null;
      t.running = true;
      t.status = "downloading";
      t.settled = this.work(t);
      launched = true;
    }
    if (launched) this.changed();
    this.checkIdle();
  }

  private isActive(): boolean {
    for (const t of this.tasks.values()) if (t.status === "downloading" || t.status === "verifying") return true;
    return false;
  }

  private isIdle(): boolean {
    for (const t of this.tasks.values()) if (t.running || t.status === "waiting") return false;
    return true;
  }

  private checkIdle(): void {
    if (this.idleWaiters.length === 0 || !this.isIdle()) return;
    const waiters = this.idleWaiters;
    this.idleWaiters = [];
    for (const w of waiters) w();
  }

  /** A status change: always tells the listeners. */
  private changed(): void {
    this.updateActivity();
    this.notify(true);
    this.checkIdle();
  }

  private notify(force = false): void {
    const now = this.deps.clock.now();
    if (this.listeners.size === 0) {
      if (force) this.lastNotifyAt = now;
      return;
    }
    if (!force && this.lastNotifyAt !== null && now - this.lastNotifyAt < this.opts.progressIntervalMs) return;
    this.lastNotifyAt = now;
    const snap = this.snapshot();
    for (const l of [...this.listeners]) {
      try {
        l(snap);
      } catch {
        // A broken screen must not stop a download.
      }
    }
  }

  private updateActivity(): void {
    const active = this.isActive();
    if (active && !this.ticker && !this.disposed) this.startTicker();
    if (!active && this.ticker) {
      this.ticker.abort();
      this.ticker = null;
    }
    if (!active) this.meter.reset();
    if (active !== this.wasActive) {
      this.wasActive = active;
      this.syncWakeLock();
    }
  }

  private startTicker(): void {
    const ctrl = new AbortController();
    this.ticker = ctrl;
    void (async () => {
      try {
        while (!ctrl.signal.aborted) {
          await this.deps.clock.sleep(this.opts.tickMs, ctrl.signal);
          if (!ctrl.signal.aborted) this.notify();
        }
      } catch {
        // Stopped.
      }
    })();
  }

  // Acquire and release are chained so they never overlap.
  private syncWakeLock(): void {
    this.wakeChain = this.wakeChain
      .then(async () => {
        const want = this.isActive();
        if (want && !this.wakeRelease) this.wakeRelease = await this.deps.wakeLock.acquire();
        else if (!want && this.wakeRelease) {
          const release = this.wakeRelease;
          this.wakeRelease = null;
          await release();
        }
      })
      .catch(() => undefined);
  }

  // ---- network policy ----

  /** Null when the connection may be used, else why not. */
  private async networkVerdict(): Promise<PausedReason | null> {
    let info: unknown;
    try {
      info = await this.deps.device.network();
    } catch {
      return "network_policy";
    }
    if (typeof info !== "object" || info === null) return "network_policy";
    const { type, metered } = info as { type?: unknown; metered?: unknown };
    if (type === "none") return "no_network";
    if (this.opts.allowCellular) return null;
    if ((type === "wifi" || type === "ethernet") && metered === false) return null;
    return "network_policy";
  }

  private async checkNetwork(task: Task): Promise<void> {
    const verdict = await this.networkVerdict();
    if (verdict === null) return;
    this.checkControl(task);
    if (this.opts.networkPolicy === "fail") {
      throw new DownloadError("network_policy", verdict === "no_network" ? TEXTS.noNetwork : TEXTS.wifiOnly, false);
    }
    task.wanted = "pause";
    task.pausedReason = verdict;
    throw new ControlSignal("pause");
  }

  private networkPaused(): Task[] {
    return [...this.tasks.values()].filter(
      (t) => t.status === "paused" && !t.running && (t.pausedReason === "network_policy" || t.pausedReason === "no_network"),
    );
  }

  private async recheckNetwork(): Promise<void> {
    if (this.networkPaused().length === 0) return;
    if ((await this.networkVerdict()) !== null) return;
    for (const t of this.networkPaused()) {
      t.status = "waiting";
      t.pausedReason = null;
      t.error = null;
    }
    this.changed();
    this.pump();
  }

  private startMonitor(): void {
    if (this.monitor || this.disposed) return;
    const ctrl = new AbortController();
    this.monitor = ctrl;
    void (async () => {
      try {
        while (!ctrl.signal.aborted && this.networkPaused().length > 0) {
          await this.deps.clock.sleep(this.opts.networkPollMs, ctrl.signal);
          await this.recheckNetwork();
        }
      } catch {
        // Stopped.
      } finally {
        if (this.monitor === ctrl) this.monitor = null;
      }
    })();
  }

  // ---- the worker ----

  private checkControl(task: Task): void {
    if (task.wanted === "pause") throw new ControlSignal("pause");
    if (task.wanted === "cancel") throw new ControlSignal("cancel");
  }

  private newHasher(): FileHasher {
    if (this.deps.fileHasher) return this.deps.fileHasher();
    return createFileHasher(this.deps.fs, this.deps.hasher ? { hash: this.deps.hasher } : {});
  }

  private async saveSidecar(task: Task): Promise<void> {
    await writeSidecar(this.deps.fs, task.paths, task.file, task.bytes);
    task.sidecarBytes = task.bytes;
  }

  private async work(task: Task): Promise<void> {
    const { fs } = this.deps;
    let failure: unknown = null;
    let ok = false;
    try {
      await fs.mkdirp(this.dir);
      const found = await inspect(fs, this.dir, task.file.name, task.file);
      if (found.kind === "ready") {
        task.bytes = task.file.sizeBytes;
      } else {
        task.bytes = found.kind === "partial" ? found.bytes : 0;
        await this.saveSidecar(task);
        for (;;) {
          await this.downloadPhase(task);
          if (task.bytes !== task.sidecarBytes) await this.saveSidecar(task);
          if (await this.verifyPhase(task)) break;
          task.status = "downloading";
          this.changed();
        }
      }
      ok = true;
    } catch (e) {
      failure = e;
      if (!(e instanceof ControlSignal && e.kind === "cancel")) {
        try {
          if ((await fs.stat(task.paths.part)) !== null) await this.saveSidecar(task);
        } catch {
          // The next run discards a .part file it cannot trust.
        }
      }
    }
    this.dropHash(task);
    task.running = false;
    task.controller = null;
    task.nextRetryAtMs = null;
    if (ok) {
      task.error = null;
      task.attempt = 0;
      task.status = "ready";
      task.bytes = task.file.sizeBytes;
      task.verifiedBytes = task.file.sizeBytes;
      this.finish(task);
    } else if (failure instanceof ControlSignal) {
      if (failure.kind === "pause") {
        task.status = "paused";
        if (task.pausedReason === "network_policy" || task.pausedReason === "no_network") this.startMonitor();
      }
    } else {
      task.error =
        failure instanceof DownloadError
          ? failure
          : new DownloadError("io_error", failure instanceof Error && failure.message ? failure.message : "unknown error", false);
      task.status = "failed";
      this.finish(task);
    }
    this.changed();
    this.pump();
  }

  private async downloadPhase(task: Task): Promise<void> {
    const { fs, clock } = this.deps;
    const size = task.file.sizeBytes;
    const cap = this.opts.maxAttempts * REQUEST_CAP_FACTOR;
    let i = 0;
    let a = 0;
    for (;;) {
      this.checkControl(task);
      let o = (await fs.stat(task.paths.part))?.size ?? 0;
      if (o > size) {
        this.dropHash(task);
        await fs.truncate(task.paths.part, size);
        o = size;
      }
      task.bytes = o;
      if (o >= size) return;
      await this.checkNetwork(task);
      await this.checkSpace(task, o);
      await this.ensureHash(task, o);

      task.controller = new AbortController();
      a += 1;
      try {
        const outcome = await this.request(task, o);
        if (outcome === "short") {
          // A shorter range than asked for, delivered whole, is a legal answer and moves the
          // file on by all it announced: no failure, and no count toward the cap, or a server
          // that serves big files in pieces could never finish them.
          i = 0;
          a -= 1;
          continue;
        }
        if (task.bytes >= size) return;
        throw task.bytes === 0 ? new DownloadError("empty", TEXTS.emptyDownload, true) : this.endedEarly(task);
      } catch (e) {
        this.checkControl(task);
        if (e instanceof ControlSignal) throw e;
        if (e instanceof ChunkRetry) {
          i = 0;
          // Chunk after chunk arriving damaged: the server's bytes are not the listed ones.
          if (a >= cap) {
            throw new DownloadError("hash_mismatch", TEXTS.damaged, false, { expectedSha256: task.file.sha256 });
          }
          continue;
        }
        const err = classifyFailure(e);
        if (task.bytes > o) i = 0;
        i += 1;
        task.attempt = i;
        if (!err.retryable || i >= this.opts.maxAttempts || a >= cap) throw err;
        const delay = Math.min(this.opts.backoffMaxMs, this.opts.backoffBaseMs * 2 ** (i - 1));
        task.controller = new AbortController();
        task.nextRetryAtMs = clock.now() + delay;
        this.changed();
        try {
          await clock.sleep(delay, task.controller.signal);
        } catch {
          // Cut short by a pause or cancel; the control check below decides.
        }
        task.nextRetryAtMs = null;
        this.checkControl(task);
      }
    }
  }

  private endedEarly(task: Task): DownloadError {
    return new DownloadError("truncated", TEXTS.endedEarly(task.bytes, task.file.sizeBytes), true, {
      bytes: task.bytes,
      expectedBytes: task.file.sizeBytes,
    });
  }

  private async freeBytes(): Promise<number | null> {
    try {
      return await this.deps.fs.freeBytes(this.dir);
    } catch {
      return null;
    }
  }

  private async checkSpace(task: Task, o: number): Promise<void> {
    const free = await this.freeBytes();
    // Unknown free space is no reason to stop; a full disk still fails the append.
    if (free === null) return;
    const needed = withMargin(task.file.sizeBytes - o);
    if (needed > free) throw notEnoughStorage(needed, free);
  }

  // ---- running hash ----

  private dropHash(task: Task): void {
    task.hash?.dispose();
    task.hash = null;
    task.hashedBytes = 0;
    if (task.chunk) {
      task.chunk.hash.dispose();
      task.chunk.wholeAtStart?.dispose();
    }
    task.chunk = null;
  }

  private chunked(task: Task): { size: number; digests: string[] } | null {
    const { chunkSize, chunkSha256 } = task.file;
    if (!this.opts.hashWhileDownloading || chunkSize === undefined || chunkSha256 === undefined) return null;
    return { size: chunkSize, digests: chunkSha256 };
  }

  private openChunk(task: Task, index: number): void {
    const c = this.chunked(task);
    if (!c || !task.hash) return;
    const start = index * c.size;
    task.chunk = {
      index,
      start,
      end: Math.min(start + c.size, task.file.sizeBytes),
      hash: this.newHasher(),
      wholeAtStart: task.hash.clone?.() ?? null,
    };
  }

  /** A hash of nothing yet, for a file that starts from zero. */
  private freshHash(task: Task): void {
    this.dropHash(task);
    if (!this.opts.hashWhileDownloading) return;
    task.hash = this.newHasher();
    this.openChunk(task, 0);
  }

  /** Reads a range of the .part file into `hasher` step by step, showing the progress. */
  private async hashRange(task: Task, hasher: FileHasher, offset: number, length: number, shown: number): Promise<boolean> {
    let done = 0;
    while (done < length) {
      this.checkControl(task);
      const want = Math.min(this.opts.verifyBlockBytes, length - done);
      const n = await hasher.updateFromFile(task.paths.part, offset + done, want);
      done += n;
      task.verifiedBytes = shown + done;
      this.notify();
      if (n < want) return false;
    }
    return true;
  }

  /** Makes the running hash cover exactly the `o` bytes on disk. */
  private async ensureHash(task: Task, o: number): Promise<void> {
    if (!this.opts.hashWhileDownloading) {
      this.dropHash(task);
      return;
    }
    const chunk = task.chunk;
    const chunkOk = !this.chunked(task) || (chunk !== null && chunk.start <= o && o < chunk.end);
    if (task.hash && task.hashedBytes === o && chunkOk) return;
    this.freshHash(task);
    if (o === 0) return;
    task.status = "verifying";
    task.verifiedBytes = 0;
    this.changed();
    try {
      const c = this.chunked(task);
      const whole = task.hash!;
      const index = c ? Math.floor(o / c.size) : 0;
      const chunkStart = c ? index * c.size : o;
      let complete = await this.hashRange(task, whole, 0, chunkStart, 0);
      if (complete && c) {
        this.dropChunk(task);
        this.openChunk(task, index);
        complete = await this.hashRange(task, whole, chunkStart, o - chunkStart, chunkStart);
        if (complete && task.chunk) {
          const read = await task.chunk.hash.updateFromFile(task.paths.part, chunkStart, o - chunkStart);
          complete = read === o - chunkStart;
        }
      }
      if (complete) task.hashedBytes = o;
      else this.dropHash(task);
    } catch (e) {
      if (e instanceof ControlSignal) throw e;
      // Without a running hash the file is read once more at the end; the download goes on.
      this.dropHash(task);
    }
    task.status = "downloading";
    task.verifiedBytes = 0;
    this.changed();
  }

  private dropChunk(task: Task): void {
    if (!task.chunk) return;
    task.chunk.hash.dispose();
    task.chunk.wholeAtStart?.dispose();
    task.chunk = null;
  }

  private async feedHash(task: Task, bytes: Uint8Array): Promise<void> {
    if (!task.hash) return;
    try {
      const whole = task.hash.update(bytes);
      task.hashedBytes += bytes.length;
      const chunk = task.chunk?.hash.update(bytes);
      // A hasher working beside the page holds the download back while it is behind.
      await whole;
      await chunk;
    } catch {
      this.dropHash(task);
    }
  }

  /**
   * Checks a chunk the moment its last byte is on disk. A bad chunk is cut
   * off and fetched again by itself; the same chunk failing twice means the
   * server's file is not the one listed, and going on cannot help.
   */
  private async closeChunk(task: Task): Promise<void> {
    const c = task.chunk!;
    const digests = this.chunked(task)!.digests;
    let actual: string;
    try {
      actual = await c.hash.digestHex();
    } catch {
      this.dropHash(task);
      return;
    }
    const expected = digests[c.index];
    if (actual === expected) {
      this.dropChunk(task);
      if (task.bytes < task.file.sizeBytes) this.openChunk(task, c.index + 1);
      return;
    }
    const { fs } = this.deps;
    if (task.badChunks.has(c.index)) {
      this.dropHash(task);
      await removePartial(fs, task.paths);
      task.bytes = 0;
      task.sidecarBytes = 0;
      throw new DownloadError("hash_mismatch", TEXTS.damaged, false, {
        expectedSha256: expected,
        actualSha256: actual,
        chunk: c.index,
      });
    }
    task.badChunks.add(c.index);
    task.repaired = true;
    await fs.truncate(task.paths.part, c.start);
    task.bytes = c.start;
    const before = c.wholeAtStart;
    c.wholeAtStart = null;
    if (before && task.hash) {
      task.hash.dispose();
      task.hash = before;
      task.hashedBytes = c.start;
      this.dropChunk(task);
      this.openChunk(task, c.index);
    } else {
      before?.dispose();
      this.dropHash(task);
    }
    await this.saveSidecar(task);
    this.changed();
    throw new ChunkRetry();
  }

  /** Appends received bytes, split at chunk ends so each chunk is checked before the next is written. */
  private async store(task: Task, piece: Uint8Array): Promise<void> {
    const { fs, clock } = this.deps;
    let rest = piece;
    while (rest.length > 0) {
      const room = task.chunk ? task.chunk.end - task.bytes : rest.length;
      // A chunk state that no longer fits the file is dropped rather than trusted.
      if (room <= 0) this.dropHash(task);
      const len = room > 0 ? Math.min(rest.length, room) : rest.length;
      const seg = rest.subarray(0, len);
      rest = rest.subarray(len);
      try {
        await fs.append(task.paths.part, seg);
      } catch (e) {
        if (e instanceof FileSystemError && e.code === "ENOSPC") {
          throw notEnoughStorage(withMargin(task.file.sizeBytes - task.bytes), (await this.freeBytes()) ?? 0);
        }
        throw e;
      }
      const now = clock.now();
      task.bytes += len;
      task.lastByteAt = now;
      task.attempt = 0;
      await this.feedHash(task, seg);
      this.meter.record(len, now);
      this.notify();
      if (task.bytes - task.sidecarBytes >= this.opts.checkpointBytes) await this.saveSidecar(task);
      if (task.chunk && task.bytes === task.chunk.end) await this.closeChunk(task);
    }
  }

  // ---- one request ----

  /** Races a wait of the request against the stall timer and the task's own abort. */
  private guard<T>(task: Task, promise: Promise<T>): Promise<T> {
    const ctrl = task.controller!;
    const stall = new AbortController();
    return new Promise<T>((resolve, reject) => {
      let settled = false;
      const settle = (): boolean => {
        if (settled) return false;
        settled = true;
        stall.abort();
        ctrl.signal.removeEventListener("abort", onAbort);
        return true;
      };
      const onAbort = (): void => {
        if (settle()) reject(abortError());
      };
      promise.then(
        (v) => {
          if (settle()) resolve(v);
        },
        (e: unknown) => {
          if (settle()) reject(e);
        },
      );
      if (ctrl.signal.aborted) onAbort();
      else ctrl.signal.addEventListener("abort", onAbort);
      this.deps.clock.sleep(this.opts.stallTimeoutMs, stall.signal).then(
        () => {
          if (!settle()) return;
          ctrl.abort();
          reject(new DownloadError("stalled", TEXTS.stalled(Math.round(this.opts.stallTimeoutMs / 1000)), true));
        },
        () => undefined,
      );
    });
  }

  private async request(task: Task, o: number): Promise<Outcome> {
    const { fs, http, clock } = this.deps;
    const ctrl = task.controller!;
    const size = task.file.sizeBytes;
    let response: RangeResponse | null = null;
    task.lastByteAt = clock.now();
    try {
      response = await this.guard(task, http.fetchRange(task.file.url, { start: o, signal: ctrl.signal }));
      this.checkControl(task);
      let end = size;
      if (response.status === 206) {
        const m = CONTENT_RANGE.exec(response.contentRange ?? "");
        if (!m) throw new DownloadError("server_error", TEXTS.noContentRange, true);
        const first = Number(m[1]);
        const last = Number(m[2]);
        if (first !== o) throw new DownloadError("server_error", TEXTS.wrongStart(first, o), true);
        if (m[3] !== "*" && Number(m[3]) !== size) {
          throw new DownloadError("server_error", TEXTS.differentSize, false, { serverBytes: Number(m[3]), expectedBytes: size });
        }
        if (last < first || last >= size) throw new DownloadError("server_error", TEXTS.noContentRange, true);
        end = last + 1;
      } else if (response.status === 200) {
        // No Content-Length (a chunked answer) says nothing about the size; the byte count and the hash decide.
        if (response.contentLength !== null && response.contentLength !== size) {
          throw new DownloadError("server_error", TEXTS.differentSize, false, {
            serverBytes: response.contentLength,
            expectedBytes: size,
          });
        }
        if (o > 0) {
          task.rangeUnsupported = true;
          task.rangeRestarts += 1;
          if (task.rangeRestarts >= 2) throw new DownloadError("range_unsupported", TEXTS.rangeUnsupported, false);
          this.dropHash(task);
          await fs.truncate(task.paths.part, 0);
          task.bytes = 0;
          this.freshHash(task);
          await this.saveSidecar(task);
          this.changed();
        }
      } else if (response.status === 416) {
        this.dropHash(task);
        if (o > 0) await fs.truncate(task.paths.part, 0);
        task.bytes = 0;
        throw new DownloadError("server_error", TEXTS.resumeRejected, true, { status: 416 });
      } else {
        const s = response.status;
        throw new DownloadError("server_error", TEXTS.status(s), s === 408 || s === 429 || s >= 500, { status: s });
      }

      const it = response.body[Symbol.asyncIterator]();
      let lastNetworkCheck = clock.now();
      for (;;) {
        const step = await this.guard(task, it.next());
        if (step.done) break;
        this.checkControl(task);
        let piece = step.value;
        const last = task.bytes + piece.length >= end;
        if (last) piece = piece.subarray(0, end - task.bytes);
        await this.store(task, piece);
        if (last) break;
        if (clock.now() - lastNetworkCheck >= this.opts.networkPollMs) {
          lastNetworkCheck = clock.now();
          await this.checkNetwork(task);
        }
      }
      return end < size && task.bytes === end ? "short" : "complete";
    } finally {
      ctrl.abort();
      if (response) await response.cancel().catch(() => undefined);
    }
  }

  // ---- verification ----

  /** Hashes the whole .part file from disk. */
  private async hashFile(task: Task, n: number): Promise<string> {
    const hasher = this.newHasher();
    try {
      if (!(await this.hashRange(task, hasher, 0, n, 0))) {
        throw new DownloadError("truncated", TEXTS.endedWhileChecking, false);
      }
      return await hasher.digestHex();
    } finally {
      hasher.dispose();
    }
  }

  /** Where a damaged file is cut back to: the start of its first bad chunk, or zero. */
  private async keepLength(task: Task, n: number): Promise<number> {
    const { chunkSize, chunkSha256 } = task.file;
    if (chunkSize === undefined || chunkSha256 === undefined) return 0;
    let computed = 0;
    for (let k = 0; k * chunkSize < n; k++) {
      this.checkControl(task);
      const start = k * chunkSize;
      const length = Math.min(start + chunkSize, n) - start;
      const hasher = this.newHasher();
      let digest: string;
      try {
        if (!(await this.hashRange(task, hasher, start, length, start))) {
          throw new DownloadError("truncated", TEXTS.endedWhileChecking, false);
        }
        digest = await hasher.digestHex();
      } finally {
        hasher.dispose();
      }
      if (digest !== chunkSha256[k]) return Math.min(start, n);
      computed += 1;
    }
    if (computed < chunkSha256.length) return Math.min(computed * chunkSize, n);
    return 0;
  }

  /** True when the file is verified and in place; false asks for another download phase. */
  private async verifyPhase(task: Task): Promise<boolean> {
    const { fs } = this.deps;
    const { sizeBytes, sha256 } = task.file;
    this.checkControl(task);
    task.status = "verifying";
    task.verifiedBytes = 0;
    this.changed();
    const n = (await fs.stat(task.paths.part))?.size ?? 0;
    if (n === 0) throw new DownloadError("empty", TEXTS.emptyFile, false);
    if (n < sizeBytes) throw new DownloadError("truncated", TEXTS.tooShort(sizeBytes - n), false);

    let digest: string | null = null;
    if (task.hash && task.hashedBytes === n) {
      try {
        digest = await task.hash.digestHex();
      } catch {
        digest = null;
      }
    }
    if (digest !== sha256 || n !== sizeBytes) {
      digest = await this.hashFile(task, n);
    }
    if (digest === sha256) {
      await this.finishFile(task);
      return true;
    }
    if (task.hashFailures >= 1) {
      this.dropHash(task);
      await removePartial(fs, task.paths);
      task.bytes = 0;
      task.sidecarBytes = 0;
      throw new DownloadError("hash_mismatch", TEXTS.damaged, false, { expectedSha256: sha256, actualSha256: digest });
    }
    task.hashFailures += 1;
    task.repaired = true;
    const keep = await this.keepLength(task, n);
    this.dropHash(task);
    if (keep > 0) await fs.truncate(task.paths.part, keep);
    else await fs.remove(task.paths.part);
    task.bytes = keep;
    task.verifiedBytes = 0;
    await this.saveSidecar(task);
    return false;
  }

  private async finishFile(task: Task): Promise<void> {
    const { fs } = this.deps;
    await fs.rename(task.paths.part, task.paths.file);
    await writeMarker(fs, task.paths, task.file);
    await fs.remove(task.paths.sidecar);
    task.bytes = task.file.sizeBytes;
    task.verifiedBytes = task.file.sizeBytes;
  }
}
