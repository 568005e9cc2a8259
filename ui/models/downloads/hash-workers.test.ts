import { createHash } from "node:crypto";
import { afterEach, describe, expect, it } from "vitest";
import type { FilePort } from "../../bridge";
import { HASH_WORKER_READY, HashWorkers, hashService, type HashPort, type HashReply, type HashRequest, type WorkerMessage } from "./hash-workers";
import { channelWorkers } from "./test-support/channel-workers";
import { makeBytes } from "./test-support/harness";

const sha = (bytes: Uint8Array): string => createHash("sha256").update(bytes).digest("hex");
const noFiles = {} as FilePort;

/** A worker that answers only when told to, or stops on cue; its service is the real one. */
class HeldWorker implements HashPort {
  onmessage: ((event: { data: WorkerMessage }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessageerror: ((event: unknown) => void) | null = null;
  readonly received: HashRequest[] = [];
  private readonly serve = hashService();
  private readonly held: HashReply[] = [];

  postMessage(request: HashRequest): void {
    this.received.push(request);
    const reply = this.serve(request);
    if (reply) this.held.push(reply);
  }

  /** Delivers the replies held so far, in order. */
  answer(): void {
    for (const reply of this.held.splice(0)) this.onmessage?.({ data: reply });
  }

  stop(): void {
    this.onerror?.(new Error("gone"));
  }

  /** The worker's own first message. */
  started(): void {
    this.onmessage?.({ data: HASH_WORKER_READY });
  }
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

const closing: Array<() => void> = [];
afterEach(() => {
  for (const close of closing.splice(0)) close();
});

describe("HashWorkers", () => {
  it("holds the feeder back while a worker is behind, and lets it go once the worker catches up", async () => {
    const worker = new HeldWorker();
    const h = new HashWorkers([worker], { backlogBytes: 2000 }).fileHasher(noFiles, 1024)!;
    const data = makeBytes(3000);
    await h.update(data.subarray(0, 1000));
    await h.update(data.subarray(1000, 2000));
    let released = false;
    const third = Promise.resolve(h.update(data.subarray(2000))).then(() => (released = true));
    await Promise.resolve();
    expect(released).toBe(false);
    worker.answer();
    await third;
    const digest = h.digestHex();
    worker.answer();
    expect(await digest).toBe(sha(data));
  });

  it("sends each piece once, as a compact copy the size of the caller's view", () => {
    const worker = new HeldWorker();
    const h = new HashWorkers([worker]).fileHasher(noFiles, 1024)!;
    const whole = makeBytes(1 << 20);
    void h.update(whole.subarray(10, 74));
    const sent = worker.received.find((r) => r.op === "update");
    expect(sent?.op === "update" && sent.bytes.buffer.byteLength).toBe(64);
  });

  it("hashes made one after another go to different workers, a clone to its own hash's worker", () => {
    const a = new HeldWorker();
    const b = new HeldWorker();
    const workers = new HashWorkers([a, b]);
    const whole = workers.fileHasher(noFiles, 1024)!;
    const chunk = workers.fileHasher(noFiles, 1024)!;
    void whole.update(new Uint8Array([1]));
    void chunk.update(new Uint8Array([2]));
    whole.clone!();
    expect(a.received.map((r) => r.op)).toEqual(["update", "clone"]);
    expect(b.received.map((r) => r.op)).toEqual(["update"]);
  });

  it("a worker that stops fails the digests of its hashes; new hashes go to the others, then nowhere", async () => {
    const a = new HeldWorker();
    const b = new HeldWorker();
    const workers = new HashWorkers([a, b], { backlogBytes: 1 });
    const onA = workers.fileHasher(noFiles, 1024)!;
    // Waiting for room, the feeder is let go when its worker stops.
    const waiting = onA.update(new Uint8Array(10));
    a.stop();
    await waiting;
    await expect(onA.digestHex()).rejects.toThrow("the hashing worker stopped");
    expect(() => onA.update(new Uint8Array(1))).toThrow("the hashing worker stopped");
    const next = workers.fileHasher(noFiles, 1024)!;
    const digest = next.digestHex();
    b.answer();
    expect(await digest).toBe(sha(new Uint8Array(0)));
    expect(workers.fileHasher(noFiles, 1024)).not.toBeNull();
    b.stop();
    expect(workers.fileHasher(noFiles, 1024)).toBeNull();
  });

  it("a worker that never says it runs, or stops answering, counts as stopped: nothing waits on it for good", async () => {
    const silent = new HeldWorker();
    const stalls = new HeldWorker();
    const workers = new HashWorkers([silent, stalls], { backlogBytes: 1, startMs: 40, replyMs: 40 });
    stalls.started();
    const onSilent = workers.fileHasher(noFiles, 1024)!;
    const onStalled = workers.fileHasher(noFiles, 1024)!;
    const fed = [onSilent.update(new Uint8Array(10)), onStalled.update(new Uint8Array(10))];
    await Promise.all(fed);
    await expect(onSilent.digestHex()).rejects.toThrow("the hashing worker did not start");
    await expect(onStalled.digestHex()).rejects.toThrow("the hashing worker stopped answering");
    expect(workers.fileHasher(noFiles, 1024)).toBeNull();
  });

  it("a worker that answers in time is not taken for stopped, however long the whole job", async () => {
    const worker = new HeldWorker();
    // Each answer within a third of the allowed time; the whole job takes longer than it.
    const h = new HashWorkers([worker], { startMs: 400, replyMs: 400 }).fileHasher(noFiles, 1024)!;
    worker.started();
    const data = makeBytes(5000);
    for (let at = 0; at < 5000; at += 1000) {
      await h.update(data.subarray(at, at + 1000));
      await wait(130);
      worker.answer();
    }
    await wait(130);
    const digest = h.digestHex();
    worker.answer();
    expect(await digest).toBe(sha(data));
  });

  it("a failed update fails the digests of the hash and of its clones", async () => {
    const worker = new HeldWorker();
    const h = new HashWorkers([worker]).fileHasher(noFiles, 1024)!;
    const copy = h.clone!();
    // The worker's answer to the update: an error.
    void h.update(new Uint8Array(4));
    const update = worker.received.find((r) => r.op === "update")!;
    worker.onmessage?.({ data: { seq: update.op === "update" ? update.seq : 0, error: "out of memory" } });
    await Promise.resolve();
    await expect(h.digestHex()).rejects.toThrow("out of memory");
    await expect(copy.digestHex()).rejects.toThrow("out of memory");
  });

  it("over real channels, many hashes at once each get their own digest", async () => {
    const { workers, close } = channelWorkers(2, { backlogBytes: 64 * 1024 });
    closing.push(close);
    const inputs = [0, 1, 2, 3, 4].map((seed) => makeBytes(300_000 + seed * 7, seed + 1));
    const hashers = inputs.map(() => workers.fileHasher(noFiles, 1024)!);
    for (let at = 0; at < 300_028; at += 65_536) {
      await Promise.all(hashers.map((h, i) => h.update(inputs[i]!.subarray(at, at + 65_536))));
    }
    expect(await Promise.all(hashers.map((h) => h.digestHex()))).toEqual(inputs.map(sha));
  });
});
