// SHA-256 on worker threads: the page goes on reading or receiving the next bytes
// while the last ones are hashed, instead of doing both in turn. Each hash lives on
// one worker; hashes made one after another go to different workers, so a
// download's whole-file and chunk hashes run side by side.
import { sha256 } from "@noble/hashes/sha2.js";
import type { FilePort } from "../../bridge";
import { readInBlocks, toHex, type FileHasher } from "./file-hasher";

export const HASH_WORKER_FILE = "hash-worker.js";
const WORKERS = 2;
/** Bytes sent to a worker and not hashed yet, past which feeding waits. */
const DEFAULT_BACKLOG_BYTES = 16 * 1024 * 1024;
/** A worker that has not said it runs by then, or leaves requests unanswered that long, counts as stopped. */
const DEFAULT_START_MS = 15_000;
const DEFAULT_REPLY_MS = 60_000;

export type HashRequest =
  | { op: "update"; id: number; seq: number; bytes: Uint8Array }
  | { op: "clone"; id: number; from: number }
  | { op: "digest"; id: number; seq: number }
  | { op: "drop"; id: number };

export interface HashReply {
  seq: number;
  digest?: string;
  error?: string;
}

/** The worker's first message: it runs. */
export const HASH_WORKER_READY = { ready: true } as const;
export type WorkerMessage = HashReply | typeof HASH_WORKER_READY;

/** The worker's side: hash states by id, each made on first use. */
export function hashService(): (request: HashRequest) => HashReply | null {
  type State = ReturnType<typeof sha256.create>;
  const states = new Map<number, State>();
  const state = (id: number): State => {
    let s = states.get(id);
    if (!s) {
      s = sha256.create();
      states.set(id, s);
    }
    return s;
  };
  return (request) => {
    try {
      switch (request.op) {
        case "update":
          state(request.id).update(request.bytes);
          return { seq: request.seq };
        case "clone":
          states.set(request.id, state(request.from).clone());
          return null;
        case "digest":
          return { seq: request.seq, digest: toHex(state(request.id).clone().digest()) };
        case "drop":
          states.delete(request.id);
          return null;
      }
    } catch (e) {
      return "seq" in request ? { seq: request.seq, error: e instanceof Error ? e.message : String(e) } : null;
    }
    return null;
  };
}

/** What the page needs of a worker (a `Worker`, or a `MessagePort` in tests). */
export interface HashPort {
  postMessage(request: HashRequest, transfer: Transferable[]): void;
  onmessage: ((event: { data: WorkerMessage }) => void) | null;
  onerror?: ((event: unknown) => void) | null;
  onmessageerror?: ((event: unknown) => void) | null;
}

/** A timer that does not keep Node alive (tests); in the page a plain timeout. */
function timer(fn: () => void, ms: number): ReturnType<typeof setTimeout> {
  const t = setTimeout(fn, ms);
  (t as { unref?: () => void }).unref?.();
  return t;
}

/** One worker: its requests in flight, and the bytes it has yet to hash. */
class Lane {
  private seq = 0;
  private readonly waiting = new Map<number, { resolve(reply: HashReply): void; reject(e: Error): void; bytes: number }>();
  private backlog = 0;
  private roomWaiters: Array<() => void> = [];
  private starting: ReturnType<typeof setTimeout> | null;
  private watchdog: ReturnType<typeof setTimeout> | null = null;
  broken: Error | null = null;

  constructor(
    private readonly port: HashPort,
    private readonly limits: Required<HashWorkersOptions>,
  ) {
    port.onmessage = (event) => this.reply(event.data);
    port.onerror = () => this.fail(new Error("the hashing worker stopped"));
    port.onmessageerror = () => this.fail(new Error("the hashing worker could not read a message"));
    // Requests wait in the port until the worker runs; one that never runs must not hold them for good.
    this.starting = timer(() => this.fail(new Error("the hashing worker did not start")), limits.startMs);
  }

  post(request: HashRequest): void {
    if (!this.broken) this.port.postMessage(request, []);
  }

  update(id: number, bytes: Uint8Array): Promise<HashReply> {
    // A compact copy of its own, moved to the worker: the caller keeps its bytes,
    // and a view into a larger buffer does not send that whole buffer.
    const own = bytes.slice();
    return this.request((seq) => ({ op: "update", id, seq, bytes: own }), own.length, [own.buffer]);
  }

  digest(id: number): Promise<HashReply> {
    return this.request((seq) => ({ op: "digest", id, seq }), 0, []);
  }

  /** Resolves once the backlog is below its limit (at once when it is, or when the worker stopped). */
  room(): Promise<void> {
    if (this.backlog <= this.limits.backlogBytes || this.broken) return Promise.resolve();
    return new Promise((resolve) => this.roomWaiters.push(resolve));
  }

  private request(make: (seq: number) => HashRequest, bytes: number, transfer: Transferable[]): Promise<HashReply> {
    if (this.broken) return Promise.reject(this.broken);
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject, bytes });
      this.backlog += bytes;
      this.watchdog ??= timer(() => this.fail(new Error("the hashing worker stopped answering")), this.limits.replyMs);
      try {
        this.port.postMessage(make(seq), transfer);
      } catch (e) {
        this.fail(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  private reply(message: WorkerMessage): void {
    if ("ready" in message) {
      this.stopTimer("starting");
      return;
    }
    const w = this.waiting.get(message.seq);
    if (!w) return;
    this.waiting.delete(message.seq);
    this.backlog -= w.bytes;
    // Each answer gives the rest their full time again.
    this.stopTimer("watchdog");
    if (this.waiting.size > 0) this.watchdog = timer(() => this.fail(new Error("the hashing worker stopped answering")), this.limits.replyMs);
    w.resolve(message);
    if (this.backlog <= this.limits.backlogBytes) this.wake();
  }

  private stopTimer(which: "starting" | "watchdog"): void {
    const t = this[which];
    if (t !== null) clearTimeout(t);
    this[which] = null;
  }

  private fail(e: Error): void {
    if (this.broken) return;
    this.stopTimer("starting");
    this.stopTimer("watchdog");
    this.broken = e;
    for (const w of this.waiting.values()) w.reject(this.broken);
    this.waiting.clear();
    this.backlog = 0;
    this.wake();
  }

  private wake(): void {
    const waiters = this.roomWaiters;
    this.roomWaiters = [];
    for (const resolve of waiters) resolve();
  }
}

export interface HashWorkersOptions {
  backlogBytes?: number;
  startMs?: number;
  replyMs?: number;
}

/** Hashing workers shared by every file hasher made from them. */
export class HashWorkers {
  private readonly lanes: Lane[];
  private next = 0;
  private ids = 0;

  constructor(ports: HashPort[], options: HashWorkersOptions = {}) {
    const limits = {
      backlogBytes: options.backlogBytes ?? DEFAULT_BACKLOG_BYTES,
      startMs: options.startMs ?? DEFAULT_START_MS,
      replyMs: options.replyMs ?? DEFAULT_REPLY_MS,
    };
    this.lanes = ports.map((p) => new Lane(p, limits));
  }

  /** A file hasher on the next working worker; null when none works any more. */
  fileHasher(fs: FilePort, blockBytes: number): FileHasher | null {
    for (let i = 0; i < this.lanes.length; i++) {
      const lane = this.lanes[(this.next + i) % this.lanes.length]!;
      if (lane.broken) continue;
      this.next = (this.next + i + 1) % this.lanes.length;
      return this.hasherOn(lane, ++this.ids, fs, blockBytes, { failed: null });
    }
    return null;
  }

  /**
   * `family` is shared by a hash and its clones: the first failure of any of their
   * updates, after which none of their digests is trusted (a clone holds what its
   * original had; failing both is the safe side, and costs a reading again).
   */
  private hasherOn(lane: Lane, id: number, fs: FilePort, blockBytes: number, family: { failed: Error | null }): FileHasher {
    let disposed = false;
    const live = (): void => {
      if (disposed) throw new Error("the hasher was disposed");
      if (family.failed) throw family.failed;
    };
    const feed = (bytes: Uint8Array): Promise<void> => {
      live();
      lane.update(id, bytes).then(
        (r) => {
          if (r.error) family.failed ??= new Error(r.error);
        },
        (e: Error) => {
          family.failed ??= e;
        },
      );
      return lane.room();
    };
    return {
      update: feed,
      updateFromFile: (path, offset, length) => readInBlocks(fs, blockBytes, path, offset, length, feed),
      async digestHex() {
        live();
        const r = await lane.digest(id);
        if (family.failed) throw family.failed;
        if (r.error !== undefined || r.digest === undefined) throw new Error(r.error ?? "the hashing worker gave no digest");
        return r.digest;
      },
      clone: () => {
        live();
        const copy = ++this.ids;
        lane.post({ op: "clone", id: copy, from: id });
        return this.hasherOn(lane, copy, fs, blockBytes, family);
      },
      dispose() {
        if (disposed) return;
        disposed = true;
        lane.post({ op: "drop", id });
      },
    };
  }
}

let pageWorkers: HashWorkers | null | undefined;

/** The page's hashing workers, started on first use; null where no worker can start (Node, tests). */
export function pageHashWorkers(): HashWorkers | null {
  if (pageWorkers !== undefined) return pageWorkers;
  const g = globalThis as { Worker?: typeof Worker; location?: Location; window?: unknown };
  if (typeof g.Worker !== "function" || !g.location || !g.window) return (pageWorkers = null);
  try {
    const url = new URL(HASH_WORKER_FILE, g.location.href);
    const ports = Array.from({ length: WORKERS }, () => new g.Worker!(url, { type: "module" }) as unknown as HashPort);
    pageWorkers = new HashWorkers(ports);
  } catch {
    pageWorkers = null;
  }
  return pageWorkers;
}
