import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sha256 } from "@noble/hashes/sha2.js";
import type { HttpAdapter } from "../../http-adapter";
import type { DownloadFile } from "../../manifest-types";
import { DownloadManager } from "../download-manager";
import { toHex, type FileHasher } from "../file-hasher";
import type { DownloadOptions, NetworkInfo } from "../types";
import { FakeClock } from "./fake-clock";
import { createRealFilePort, type RealFilePort, type RealFilePortOptions } from "./real-file-port";
import { rangeReply, ScriptedHttp, type AnswerFn } from "./scripted-http";

/** Bytes that differ at every offset and between seeds. */
export function makeBytes(size: number, seed = 1): Uint8Array {
  const out = new Uint8Array(size);
  let x = seed * 2654435761;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

export const hex = (bytes: Uint8Array): string => toHex(sha256(bytes));

/** A DownloadFile for these bytes, with chunk digests when `chunkSize` is given. */
export function fileFor(name: string, bytes: Uint8Array, options: { chunkSize?: number; priority?: number } = {}): DownloadFile {
  const f: DownloadFile = {
    name,
    url: `https://models.example.test/v1/${name}`,
    sizeBytes: bytes.length,
    sha256: hex(bytes),
    priority: options.priority ?? 0,
  };
  if (options.chunkSize !== undefined) {
    f.chunkSize = options.chunkSize;
    f.chunkSha256 = [];
    for (let p = 0; p < bytes.length; p += options.chunkSize) f.chunkSha256.push(hex(bytes.subarray(p, p + options.chunkSize)));
  }
  return f;
}

export interface HarnessOptions {
  options?: DownloadOptions;
  files?: RealFilePortOptions;
  answer?: AnswerFn;
  /** Another adapter in place of the scripted server. */
  http?: HttpAdapter;
  /** A FileHasher factory over the harness's file port. */
  fileHasher?: (fs: RealFilePort) => FileHasher;
}

export type Harness = ReturnType<typeof createHarness>;

/** A manager over real files in a fresh temporary folder, a scripted server and a clock moved by hand. */
export function createHarness(config: HarnessOptions = {}) {
  const root = mkdtempSync(join(tmpdir(), "velmora-dl-"));
  const dir = join(root, "models");
  const fs: RealFilePort = createRealFilePort(config.files);
  const clock = new FakeClock();
  const served = new Map<string, Uint8Array>();
  // By default a server that honours ranges for every file it was given.
  const http = new ScriptedHttp(
    config.answer ??
      (({ url, start }) => {
        const bytes = served.get(url);
        return bytes ? rangeReply(bytes, start) : { status: 404 };
      }),
    () => clock.now(),
  );
  let network: NetworkInfo = { type: "wifi", metered: false };
  const wake = { acquired: 0, released: 0 };
  const manager = new DownloadManager(
    {
      fs,
      http: config.http ?? http,
      clock,
      device: { network: async () => network },
      wakeLock: {
        acquire: async () => {
          wake.acquired += 1;
          return () => {
            wake.released += 1;
          };
        },
      },
      dir,
      ...(config.fileHasher ? { fileHasher: () => config.fileHasher!(fs) } : {}),
    },
    config.options,
  );

  /** Lets every file call and promise chain run until the manager waits on the clock or the server. */
  async function settle(): Promise<void> {
    // Bounded by real time, not turns: on a loaded machine one file call can take a while.
    const deadline = Date.now() + 30_000;
    let quiet = 0;
    while (quiet < 4) {
      if (Date.now() > deadline) throw new Error("file calls still pending after 30 s");
      await new Promise((r) => setImmediate(r));
      quiet = fs.pending() === 0 ? quiet + 1 : 0;
    }
  }

  /** Moves the clock from timer to timer until `cond` holds; fails when nothing is left to wait for. */
  async function runUntil(cond: () => boolean, limitMs = 3_600_000): Promise<void> {
    const end = clock.now() + limitMs;
    for (;;) {
      await settle();
      if (cond()) return;
      const next = clock.nextAt();
      if (next === null || next > end) throw new Error(`stuck at ${clock.now()} ms: ${JSON.stringify(manager.snapshot().files)}`);
      clock.advanceTo(next);
    }
  }

  /** Moves the clock by `ms`, waking timers in order on the way. */
  async function advance(ms: number): Promise<void> {
    const end = clock.now() + ms;
    for (;;) {
      await settle();
      const next = clock.nextAt();
      if (next === null || next > end) break;
      clock.advanceTo(next);
    }
    clock.advanceTo(end);
    await settle();
  }

  /** Runs until no file is running or waiting. */
  async function idle(limitMs?: number): Promise<void> {
    let done = false;
    void manager.whenIdle().then(() => {
      done = true;
    });
    await runUntil(() => done, limitMs);
  }

  const path = (name: string): string => join(dir, name);

  return {
    root,
    dir,
    fs,
    clock,
    http,
    manager,
    wake,
    served,
    setNetwork: (n: NetworkInfo) => {
      network = n;
    },
    serve: (file: DownloadFile, bytes: Uint8Array) => served.set(file.url, bytes),
    settle,
    runUntil,
    advance,
    idle,
    path,
    /** Writes a file into the models folder, as an earlier run would have left it. */
    put: (name: string, content: Uint8Array | string | object) => {
      mkdirSync(dir, { recursive: true });
      const data = content instanceof Uint8Array || typeof content === "string" ? content : JSON.stringify(content);
      writeFileSync(join(dir, name), data);
    },
    /** Times (on the test clock) at which requests arrived. */
    times: () => http.requests.map((r) => r.at),
    file: (name: string) => manager.snapshot().files.find((f) => f.name === name),
    cleanup: () => {
      manager.dispose();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
