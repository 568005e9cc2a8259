import { describe, it, expect, vi } from "vitest";
import { ChunkQueue, JOIN_LIMIT } from "./chunk-queue";

const KiB = 1024;
const MiB = 1024 * KiB;

/** A chunk whose bytes tell its index and position apart. */
function chunk(size: number, tag: number): Uint8Array {
  const c = new Uint8Array(size);
  for (let i = 0; i < size; i++) c[i] = (tag * 31 + i) & 255;
  return c;
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Deep equality on multi-MiB arrays is very slow; compare bytes directly.
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return Buffer.from(a.buffer, a.byteOffset, a.length).equals(Buffer.from(b.buffer, b.byteOffset, b.length));
}

async function readAll(q: ChunkQueue): Promise<Uint8Array[]> {
  const reads: Uint8Array[] = [];
  for await (const c of q) reads.push(c);
  return reads;
}

describe("ChunkQueue joining", () => {
  const cases: Array<[string, number[], number[]]> = [
    ["two 3 MiB chunks stay two reads", [3 * MiB, 3 * MiB], [3 * MiB, 3 * MiB]],
    ["ten 100 KiB chunks become one read", Array(10).fill(100 * KiB), [1000 * KiB]],
    ["four 1 MiB chunks fill the limit exactly", [MiB, MiB, MiB, MiB], [4 * MiB]],
    ["one byte past the limit starts a new read", [MiB, MiB, MiB, MiB, 1], [4 * MiB, 1]],
    ["a chunk at the limit is never joined", [4 * MiB, 1, 1], [4 * MiB, 2]],
    ["an oversized chunk is returned alone", [5 * MiB, 10], [5 * MiB, 10]],
    ["a small chunk before a large one", [10, 4 * MiB], [10, 4 * MiB]],
    ["a single small chunk", [7], [7]],
  ];
  it.each(cases)("%s", async (_name, sizes, expectedReads) => {
    const q = new ChunkQueue();
    const parts = sizes.map((s, i) => chunk(s, i));
    for (const p of parts) q.push(p);
    q.finish();
    const reads = await readAll(q);
    expect(reads.map((r) => r.length)).toEqual(expectedReads);
    expect(sameBytes(concat(reads), concat(parts))).toBe(true);
  });

  it("uses the documented limit", () => {
    expect(JOIN_LIMIT).toBe(4_194_304);
  });
});

describe("ChunkQueue lifecycle", () => {
  it("wakes a waiting reader on push and on finish", async () => {
    const q = new ChunkQueue();
    const it = q[Symbol.asyncIterator]();
    const first = it.next();
    q.push(chunk(3, 1));
    expect(await first).toEqual({ done: false, value: chunk(3, 1) });
    const second = it.next();
    q.finish();
    expect(await second).toEqual({ done: true, value: undefined });
  });

  it("ignores empty chunks and chunks after finish", async () => {
    const q = new ChunkQueue();
    q.push(new Uint8Array(0));
    q.push(chunk(2, 1));
    q.finish();
    q.push(chunk(5, 2));
    expect((await readAll(q)).map((r) => r.length)).toEqual([2]);
  });

  it("delivers queued data before throwing the recorded failure", async () => {
    const q = new ChunkQueue();
    const failure = new Error("dropped");
    q.push(chunk(4, 1));
    q.push(chunk(4, 2));
    q.finish(failure);
    const it = q[Symbol.asyncIterator]();
    expect((await it.next()).value).toEqual(concat([chunk(4, 1), chunk(4, 2)]));
    await expect(it.next()).rejects.toBe(failure);
  });

  it("finishes only once", async () => {
    const clean = new ChunkQueue();
    clean.finish();
    clean.finish(new Error("late"));
    expect(await readAll(clean)).toEqual([]);

    const failed = new ChunkQueue();
    const first = new Error("first");
    failed.finish(first);
    failed.finish(new Error("second"));
    await expect(readAll(failed)).rejects.toBe(first);
  });

  it("abort drops queued data", async () => {
    const withError = new ChunkQueue();
    const failure = new Error("gone");
    withError.push(chunk(10, 1));
    withError.abort(failure);
    await expect(readAll(withError)).rejects.toBe(failure);

    const quiet = new ChunkQueue();
    quiet.push(chunk(10, 1));
    quiet.abort();
    expect(await readAll(quiet)).toEqual([]);
  });

  it("abort wakes a waiting reader", async () => {
    const q = new ChunkQueue();
    const pending = q[Symbol.asyncIterator]().next();
    q.abort();
    expect(await pending).toEqual({ done: true, value: undefined });
  });

  it("overlapping next() calls each get their own read, in order", async () => {
    const q = new ChunkQueue();
    const it = q[Symbol.asyncIterator]();
    const a = it.next();
    const b = it.next();
    q.push(chunk(1, 1));
    await Promise.resolve();
    q.push(chunk(1, 2));
    q.finish();
    expect((await a).value).toEqual(chunk(1, 1));
    expect((await b).value).toEqual(chunk(1, 2));
  });

  it("calls onReturn when the consumer stops early, not after the end", async () => {
    const early = new ChunkQueue();
    const hook = vi.fn();
    early.onReturn = hook;
    early.push(chunk(1, 1));
    for await (const _ of early) break;
    expect(hook).toHaveBeenCalledTimes(1);
    expect(early.finished).toBe(true);

    const ended = new ChunkQueue();
    const unused = vi.fn();
    ended.onReturn = unused;
    ended.push(chunk(1, 1));
    ended.push(chunk(1, 2));
    ended.finish();
    const it = ended[Symbol.asyncIterator]();
    await it.next();
    await it.return?.();
    expect(unused).not.toHaveBeenCalled();
  });
});
