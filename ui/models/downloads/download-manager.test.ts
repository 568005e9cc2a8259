import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { FileSystemError } from "../../bridge";
import { NetworkError } from "../http-adapter";
import type { DownloadFile } from "../manifest-types";
import { createHarness, fileFor, makeBytes, type Harness } from "./test-support/harness";
import { pieces, rangeReply, type Answer, type AnswerFn } from "./test-support/scripted-http";

let h: Harness;
afterEach(() => h?.cleanup());

const read = (path: string) => new Uint8Array(readFileSync(path));
const json = (path: string) => JSON.parse(readFileSync(path, "utf8")) as unknown;
const sidecarOf = (f: DownloadFile, completedBytes: number) => ({ size: f.sizeBytes, sha256: f.sha256, completedBytes });

const SIZE = 5000;
const bytes = makeBytes(SIZE);
const file = fileFor("velmora-a.gguf", bytes);

describe("a plain download", () => {
  it("fetches, hashes while writing, renames and leaves the marker only", async () => {
    h = createHarness({ options: { verifyBlockBytes: 1024, checkpointBytes: 1000 } });
    h.serve(file, bytes);
    const [handle] = h.manager.start([file]);
    await h.idle();
    const done = await handle!.done;
    expect(done.status).toBe("ready");
    expect(read(h.path(file.name))).toEqual(bytes);
    expect(json(h.path(`${file.name}.verified.json`))).toEqual({ size: SIZE, sha256: file.sha256 });
    expect(readdirSync(h.dir).sort()).toEqual([file.name, `${file.name}.verified.json`]);
    expect(h.http.requests.map((r) => r.start)).toEqual([0]);
    // The running hash made a second read of the file unnecessary.
    expect(h.fs.calls.get("readRange") ?? 0).toBe(0);
    expect(h.manager.snapshot().overall).toMatchObject({ bytes: SIZE, totalBytes: SIZE, percent: 100, etaSeconds: 0 });
    expect(h.wake).toEqual({ acquired: 1, released: 1 });
  });

  it("a resumed file hashes only the bytes already on disk before asking for the rest", async () => {
    h = createHarness({ options: { verifyBlockBytes: 1024 } });
    h.serve(file, bytes);
    h.put(`${file.name}.part`, bytes.subarray(0, 3000));
    h.put(`${file.name}.part.json`, sidecarOf(file, 3000));
    const seen: string[] = [];
    h.manager.subscribe((s) => seen.push(s.files[0]!.status));
    expect(await h.manager.recover([file])).toEqual({ resumed: [{ name: file.name, bytes: 3000 }], ready: [], discarded: [], orphans: [] });
    await h.idle();
    expect(h.file(file.name)!.status).toBe("ready");
    expect(h.http.requests.map((r) => r.start)).toEqual([3000]);
    expect(h.http.bytesSent).toBe(2000);
    // verifying (the old bytes), downloading, verifying (the end), ready
    expect(seen.filter((s, i) => s !== seen[i - 1])).toEqual(["waiting", "downloading", "verifying", "downloading", "verifying", "ready"]);
    expect(read(h.path(file.name))).toEqual(bytes);
  });

  it("start keeps a task that is not a terminal failure and replaces one that is", async () => {
    h = createHarness({ answer: () => ({ status: 404 }) });
    const [first] = h.manager.start([file]);
    await h.idle();
    expect((await first!.done).error?.code).toBe("server_error");
    h.serve(file, bytes);
    h.http.answer = ({ start }) => rangeReply(bytes, start);
    const [second] = h.manager.start([file]);
    expect(second).not.toBe(first);
    await h.idle();
    expect((await second!.done).status).toBe("ready");
    expect(h.manager.start([file])[0]).toBe(second);
    await h.idle();
    expect(h.http.requests).toHaveLength(2);
  });

  it("forgets a finished task, so a file deleted since is fetched again; a task at work is kept", async () => {
    h = createHarness();
    h.serve(file, bytes);
    const [first] = h.manager.start([file]);
    expect(h.manager.forget(file.name)).toBe(false);
    await h.idle();
    expect((await first!.done).status).toBe("ready");
    rmSync(h.path(file.name));
    rmSync(h.path(`${file.name}.verified.json`));
    expect(h.manager.forget(file.name)).toBe(true);
    expect(h.manager.task(file.name)).toBeUndefined();
    const [again] = h.manager.start([file]);
    await h.idle();
    expect((await again!.done).status).toBe("ready");
    expect(read(h.path(file.name))).toEqual(bytes);
    expect(h.http.requests).toHaveLength(2);
  });
});

describe("recover", () => {
  const cases: Array<{
    label: string;
    setup: (h: Harness) => void;
    result: object;
    starts: number[];
  }> = [
    {
      label: "a complete file without marker or .part is only hashed",
      setup: (h) => h.put(file.name, bytes),
      result: { resumed: [{ name: file.name, bytes: SIZE }], ready: [], discarded: [] },
      starts: [],
    },
    {
      label: "a file with its marker is ready",
      setup: (h) => {
        h.put(file.name, bytes);
        h.put(`${file.name}.verified.json`, { size: SIZE, sha256: file.sha256 });
      },
      result: { resumed: [], ready: [file.name], discarded: [] },
      starts: [],
    },
    {
      label: "a .part without sidecar is discarded and fetched from zero",
      setup: (h) => h.put(`${file.name}.part`, bytes.subarray(0, 2000)),
      result: { resumed: [], ready: [], discarded: [file.name] },
      starts: [0],
    },
    {
      label: "a .part whose sidecar names another file is discarded",
      setup: (h) => {
        h.put(`${file.name}.part`, bytes.subarray(0, 2000));
        h.put(`${file.name}.part.json`, { size: SIZE, sha256: "0".repeat(64), completedBytes: 2000 });
      },
      result: { resumed: [], ready: [], discarded: [file.name] },
      starts: [0],
    },
    {
      label: "a .part longer than the size is cut to the size first",
      setup: (h) => {
        h.put(`${file.name}.part`, new Uint8Array([...bytes, ...makeBytes(700, 9)]));
        h.put(`${file.name}.part.json`, sidecarOf(file, SIZE + 700));
      },
      result: { resumed: [{ name: file.name, bytes: SIZE }], ready: [], discarded: [] },
      starts: [],
    },
    {
      label: "a .part with its sidecar resumes at its length",
      setup: (h) => {
        h.put(`${file.name}.part`, bytes.subarray(0, 1234));
        h.put(`${file.name}.part.json`, sidecarOf(file, 999));
      },
      result: { resumed: [{ name: file.name, bytes: 1234 }], ready: [], discarded: [] },
      starts: [1234],
    },
  ];

  it.each(cases)("$label", async ({ setup, result, starts }) => {
    h = createHarness();
    h.serve(file, bytes);
    setup(h);
    expect(await h.manager.recover([file])).toEqual({ ...result, orphans: [] });
    // As the setup flow does: recover, then start what is still missing.
    h.manager.start([file]);
    await h.idle();
    expect(h.file(file.name)!.status).toBe("ready");
    expect(h.http.requests.map((r) => r.start)).toEqual(starts);
    expect(read(h.path(file.name))).toEqual(bytes);
    expect(readdirSync(h.dir).sort()).toEqual([file.name, `${file.name}.verified.json`]);
  });

  it("creates no task for a file with nothing on disk, and removes a stray sidecar", async () => {
    h = createHarness();
    h.put(`${file.name}.part.json`, sidecarOf(file, 10));
    expect(await h.manager.recover([file])).toEqual({ resumed: [], ready: [], discarded: [], orphans: [] });
    expect(h.manager.task(file.name)).toBeUndefined();
    expect(readdirSync(h.dir)).toEqual([]);
  });

  it("lists .part files of unknown names as orphans and removes them only when asked", async () => {
    h = createHarness();
    h.put("velmora-old.gguf.part", "x");
    h.put("velmora-old.gguf.part.json", "{}");
    h.put("notes.txt", "keep");
    expect((await h.manager.recover([file])).orphans).toEqual(["velmora-old.gguf.part"]);
    expect(existsSync(h.path("velmora-old.gguf.part"))).toBe(true);
    expect((await h.manager.recover([file], { removeOrphans: true })).orphans).toEqual(["velmora-old.gguf.part"]);
    expect(readdirSync(h.dir)).toEqual(["notes.txt"]);
  });

  it("leaves alone the .part of another file this run is fetching", async () => {
    h = createHarness({ answer: () => ({ stallHead: true }) });
    const other = fileFor("velmora-b.gguf", makeBytes(100, 2));
    h.manager.start([other]);
    await h.settle();
    expect(existsSync(h.path(`${other.name}.part.json`))).toBe(true);
    h.put(`${other.name}.part`, "12");
    expect((await h.manager.recover([file], { removeOrphans: true })).orphans).toEqual([]);
    expect(existsSync(h.path(`${other.name}.part`))).toBe(true);
  });

  it("skips a name that already has a task in this run", async () => {
    h = createHarness({ answer: () => ({ stallHead: true }) });
    h.manager.start([file]);
    await h.settle();
    h.put(file.name, bytes);
    expect(await h.manager.recover([file])).toEqual({ resumed: [], ready: [], discarded: [], orphans: [] });
    expect(existsSync(h.path(file.name))).toBe(true);
  });
});

describe("input rules", () => {
  const good = fileFor("velmora-a.gguf", bytes, { chunkSize: 2048 });
  it.each<[string, Partial<DownloadFile> & Record<string, unknown>, string]>([
    ["a name with ..", { name: "a..gguf" }, "unsafe name"],
    ["a name with a slash", { name: "models/a.gguf" }, "unsafe name"],
    ["a name starting with a dot", { name: ".a.gguf" }, "unsafe name"],
    ["plain http", { url: "http://models.example.test/v1/a" }, "url must be https"],
    ["size 0", { sizeBytes: 0 }, "size must be a positive integer"],
    ["size 1.5", { sizeBytes: 1.5 }, "size must be a positive integer"],
    ["size 2^53", { sizeBytes: 2 ** 53 }, "size must be a positive integer"],
    ["an upper-case digest", { sha256: good.sha256.toUpperCase() }, "sha256 must be 64 lowercase hex characters"],
    ["priority NaN", { priority: Number.NaN }, "priority must be a number"],
    ["chunk size alone", { chunkSha256: undefined }, "chunkSize and chunkSha256 go together"],
    ["chunk size 0", { chunkSize: 0 }, "chunkSize must be a positive integer"],
    ["one digest short", { chunkSha256: good.chunkSha256!.slice(1) }, "chunk hash count does not match the size"],
  ])("refuses %s before touching anything", async (_label, change, reason) => {
    h = createHarness();
    const bad = { ...good, ...change } as DownloadFile;
    const message = `invalid download file ${bad.name}: ${reason}`;
    expect(() => h.manager.start([good, bad])).toThrow(message);
    await expect(h.manager.recover([good, bad])).rejects.toThrow(message);
    await h.settle();
    expect(h.manager.snapshot().files).toEqual([]);
    expect(existsSync(h.dir)).toBe(false);
  });
});

describe("failures of the server", () => {
  const full = (): Answer => rangeReply(bytes, 0);
  const cases: Array<{ label: string; answer: AnswerFn; code: string; message: string; requests: number; details?: object }> = [
    { label: "503", answer: () => ({ status: 503 }), code: "server_error", message: "The download server answered with status 503.", requests: 5, details: { status: 503 } },
    { label: "429", answer: () => ({ status: 429 }), code: "server_error", message: "The download server answered with status 429.", requests: 5 },
    { label: "404", answer: () => ({ status: 404 }), code: "server_error", message: "The download server answered with status 404.", requests: 1 },
    {
      label: "206 without Content-Range",
      answer: () => ({ ...full(), status: 206 }),
      code: "server_error",
      message: "The server sent a partial response without a valid Content-Range.",
     
      requests: 5,
    },
    {
      label: "206 at the wrong byte",
      answer: () => ({ status: 206, contentRange: `bytes 100-4999/${SIZE}`, body: pieces(bytes, 100, SIZE, 256) }),
      code: "server_error",
      message: "The server resumed at byte 100 instead of 0.",
     
      requests: 5,
    },
    {
      label: "206 with another total",
      answer: () => ({ status: 206, contentRange: "bytes 0-4999/6000", body: pieces(bytes, 0, SIZE, 256) }),
      code: "server_error",
      message: "The file on the server has a different size than expected.",
     
      requests: 1,
      details: { serverBytes: 6000, expectedBytes: SIZE },
    },
    {
      label: "200 with another Content-Length",
      answer: () => ({ ...full(), contentLength: 4000 }),
      code: "server_error",
      message: "The file on the server has a different size than expected.",
     
      requests: 1,
      details: { serverBytes: 4000, expectedBytes: SIZE },
    },
    { label: "200 with no body", answer: () => ({ ...full(), body: [] }), code: "empty", message: "The server sent no data.", requests: 5 },
    { label: "no head at all", answer: () => ({ stallHead: true }), code: "stalled", message: "No data arrived for 20 seconds.", requests: 5 },
    {
      label: "no connection",
      answer: () => ({ reject: new NetworkError("offline", "No such host is known.") }),
      code: "offline",
      message: "There is no network connection.",
     
      requests: 5,
    },
    {
      label: "an unexpected failure",
      answer: () => ({ reject: new Error("boom") }),
      code: "offline",
      message: "The connection failed: boom",
     
      requests: 5,
    },
  ];

  it.each(cases)("$label ends the file after $requests request(s)", async ({ answer, code, message, requests, details }) => {
    h = createHarness({ answer });
    const [handle] = h.manager.start([file]);
    await h.idle();
    const done = await handle!.done;
    expect(done.status).toBe("failed");
    expect(done.error).toMatchObject({ code, message, ...(details ? { details } : {}) });
    expect(h.http.requests).toHaveLength(requests);
    // A failed file keeps what it has for the next run, never a finished file.
    expect(existsSync(h.path(file.name))).toBe(false);
    expect(existsSync(h.path(`${file.name}.part.json`))).toBe(true);
  });

  it("retries a 503 after 1, 2, 4 and 8 seconds and fails on the fifth, publishing each retry time", async () => {
    h = createHarness({ answer: () => ({ status: 503 }) });
    const retries: Array<number | null> = [];
    h.manager.subscribe((s) => {
      const f = s.files[0]!;
      if (f.nextRetryAtMs !== null && f.nextRetryAtMs !== retries[retries.length - 1]) retries.push(f.nextRetryAtMs);
    });
    h.manager.start([file]);
    await h.idle();
    expect(h.times()).toEqual([0, 1000, 3000, 7000, 15000]);
    expect(retries).toEqual([1000, 3000, 7000, 15000]);
    expect(h.file(file.name)).toMatchObject({ status: "failed", attempt: 5, nextRetryAtMs: null });
  });

  it("a request that delivered bytes before dropping resets the count", async () => {
    h = createHarness({
      answer: ({ start }) => ({
        ...rangeReply(bytes, start),
        body: [...pieces(bytes, start, Math.min(start + 500, SIZE), 250), { fail: new NetworkError("dropped", "reset") }],
      }),
    });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).status).toBe("ready");
    // Ten requests, every one after the first wait of 1 s: far more than five failures, none in a row.
    expect(h.times()).toEqual([0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000]);
    expect(read(h.path(file.name))).toEqual(bytes);
  });

  it("a body that keeps ending at the same byte fails as truncated", async () => {
    h = createHarness({
      answer: ({ start }) => ({ ...rangeReply(bytes, start), body: pieces(bytes, start, Math.max(start, 3000), 500) }),
    });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).error).toEqual({
      code: "truncated",
      message: `The server ended the download early at 3000 of ${SIZE} bytes.`,
      details: { bytes: 3000, expectedBytes: SIZE },
    });
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 3000, 3000, 3000, 3000]);
  });

  it("a silent connection gives stalled and a retry from the current length", async () => {
    h = createHarness({
      answer: ({ start, index }) =>
        index === 0 ? { ...rangeReply(bytes, start), body: [...pieces(bytes, 0, 1000, 500), { stall: true }] } : rangeReply(bytes, start),
    });
    h.manager.start([file]);
    await h.runUntil(() => h.file(file.name)!.attempt === 1);
    expect(h.clock.now()).toBe(20_000);
    expect(h.file(file.name)).toMatchObject({ status: "downloading", bytes: 1000, nextRetryAtMs: 21_000 });
    expect(h.http.requests[0]!.cancelled).toBe(true);
    await h.idle();
    expect(h.http.requests.map((r) => [r.start, r.at])).toEqual([
      [0, 0],
      [1000, 21_000],
    ]);
    expect(h.file(file.name)!.status).toBe("ready");
  });

  it("reports quietMs while no byte arrives", async () => {
    h = createHarness({ answer: ({ start }) => ({ ...rangeReply(bytes, start), body: [...pieces(bytes, 0, 1000, 500), { stall: true }] }) });
    h.manager.start([file]);
    await h.advance(9000);
    expect(h.file(file.name)).toMatchObject({ status: "downloading", quietMs: 9000, bytes: 1000 });
  });

  it("a 416 cuts the partial file to zero and starts over", async () => {
    h = createHarness({ answer: ({ start, index }) => (index === 0 ? { status: 416 } : rangeReply(bytes, start)) });
    h.put(`${file.name}.part`, bytes.subarray(0, 100));
    h.put(`${file.name}.part.json`, sidecarOf(file, 100));
    await h.manager.recover([file]);
    await h.idle();
    expect(h.http.requests.map((r) => [r.start, r.at])).toEqual([
      [100, 0],
      [0, 1000],
    ]);
    expect(h.file(file.name)!.status).toBe("ready");
  });

  describe("a server that ignores ranges", () => {
    const resumeAt100 = (h: Harness) => {
      h.put(`${file.name}.part`, bytes.subarray(0, 100));
      h.put(`${file.name}.part.json`, sidecarOf(file, 100));
    };

    it("restarts the file at zero once and finishes", async () => {
      h = createHarness({ answer: () => rangeReply(bytes, 0) });
      resumeAt100(h);
      await h.manager.recover([file]);
      await h.idle();
      expect(h.file(file.name)).toMatchObject({ status: "ready", rangeUnsupported: true });
      expect(h.http.requests.map((r) => r.start)).toEqual([100]);
      expect(read(h.path(file.name))).toEqual(bytes);
    });

    it("fails with range_unsupported at the second restart", async () => {
      h = createHarness({
        answer: () => ({ ...rangeReply(bytes, 0), body: [...pieces(bytes, 0, 300, 100), { fail: new NetworkError("dropped", "reset") }] }),
      });
      resumeAt100(h);
      await h.manager.recover([file]);
      await h.idle();
      expect(h.file(file.name)).toMatchObject({
        status: "failed",
        rangeUnsupported: true,
        error: { code: "range_unsupported", message: "The server does not support resuming and the connection keeps dropping." },
      });
      expect(h.http.requests.map((r) => r.start)).toEqual([100, 300]);
    });
  });

  it("a file served in more short ranges than the request cap still finishes", async () => {
    // 5000 bytes in ranges of 40: 125 answers, more than the 100 requests a phase may fail.
    const shortRange = ({ start }: { start: number }): Answer => {
      const last = Math.min(start + 40, SIZE) - 1;
      return { status: 206, contentRange: `bytes ${start}-${last}/${SIZE}`, contentLength: last - start + 1, body: pieces(bytes, start, last + 1, 40) };
    };
    h = createHarness({ answer: shortRange });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", attempt: 0 });
    expect(h.http.requests.map((r) => r.start)).toEqual(Array.from({ length: 125 }, (_, k) => k * 40));
    expect(read(h.path(file.name))).toEqual(bytes);
  });

  it("short ranges that break off still count toward the request cap", async () => {
    // Every answer announces 40 bytes and sends 20: progress each time, but never a whole range.
    const broken = ({ start }: { start: number }): Answer => {
      const last = Math.min(start + 40, SIZE) - 1;
      return {
        status: 206,
        contentRange: `bytes ${start}-${last}/${SIZE}`,
        contentLength: last - start + 1,
        body: [bytes.slice(start, start + 20), { fail: new NetworkError("dropped", "reset") }],
      };
    };
    h = createHarness({ answer: broken, options: { backoffBaseMs: 1, backoffMaxMs: 1 } });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).error).toMatchObject({ code: "offline", message: "The connection was lost." });
    expect(h.http.requests).toHaveLength(100);
  });

  it("accepts a whole answer without Content-Length and lets the byte count and hash decide", async () => {
    h = createHarness({ answer: () => ({ status: 200, contentLength: null, body: pieces(bytes, 0, SIZE, 300) }) });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).status).toBe("ready");
  });

  it("a whole answer without Content-Length and with other bytes is caught by the hash", async () => {
    const other = makeBytes(SIZE, 7);
    h = createHarness({ answer: () => ({ status: 200, contentLength: null, body: pieces(other, 0, SIZE, 300) }) });
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).error?.code).toBe("hash_mismatch");
    expect(readdirSync(h.dir)).toEqual([]);
  });
});

describe("storage", () => {
  it("refuses to start without the free space plus the margin, with the figures", async () => {
    h = createHarness({ files: { freeBytes: () => 3_000_000 } });
    const big = { ...file, sizeBytes: 10_000_000 };
    h.put(`${big.name}.part`, makeBytes(1_000_000));
    h.put(`${big.name}.part.json`, sidecarOf(big, 1_000_000));
    await h.manager.recover([big]);
    await h.idle();
    // withMargin(9 000 000) = 9 900 000 bytes: 10 MB needed (MiB rounded up), 3 MB free.
    expect(h.file(big.name)).toMatchObject({
      status: "failed",
      error: {
        code: "storage_full",
        message: "Not enough storage: 10 MB needed, 3 MB free.",
        details: { neededBytes: 9_900_000, freeBytes: 3_000_000, shortByBytes: 6_900_000 },
      },
    });
    expect(h.http.requests).toEqual([]);
    expect(existsSync(h.path(`${big.name}.part`))).toBe(true);
  });

  it("a full disk during the transfer fails the file and keeps what was written", async () => {
    let appends = 0;
    h = createHarness({
      files: {
        freeBytes: () => 6000,
        appendFault: () => (++appends > 2 ? new FileSystemError("ENOSPC", "There is not enough space on the disk.") : null),
      },
    });
    h.serve(file, bytes);
    h.manager.start([file]);
    await h.idle();
    expect(h.file(file.name)).toMatchObject({
      status: "failed",
      bytes: 512,
      error: {
        code: "storage_full",
        message: "Not enough storage: 1 MB needed, 1 MB free.",
        details: { neededBytes: Math.ceil((SIZE - 512) * 1.1), freeBytes: 6000 },
      },
    });
    expect(h.http.requests).toHaveLength(1);
    expect(json(h.path(`${file.name}.part.json`))).toEqual(sidecarOf(file, 512));
  });
});
