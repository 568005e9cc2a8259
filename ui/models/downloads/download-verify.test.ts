import { readFileSync, readdirSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { NativeBridge } from "../../bridge";
import { FakeTransport } from "../../bridge/test-support/fake-transport";
import { createHttpAdapter, NetworkError } from "../http-adapter";
import { createFileHasher } from "./file-hasher";
import type { DownloadFile } from "../manifest-types";
import { createHarness, fileFor, makeBytes, type Harness } from "./test-support/harness";
import { pieces, rangeReply } from "./test-support/scripted-http";

let h: Harness;
afterEach(() => h?.cleanup());

const read = (path: string) => new Uint8Array(readFileSync(path));
const sidecarOf = (f: DownloadFile, completedBytes: number) => ({ size: f.sizeBytes, sha256: f.sha256, completedBytes });

/** A copy of `bytes` with one byte changed. */
function flipped(bytes: Uint8Array, at: number): Uint8Array {
  const out = bytes.slice();
  out[at] = out[at]! ^ 0xff;
  return out;
}

const CHUNK = 1024;
const bytes = makeBytes(4 * CHUNK);
const chunked = fileFor("velmora-c.gguf", bytes, { chunkSize: CHUNK });
const plain = fileFor("velmora-c.gguf", bytes);

describe("a damaged chunk while downloading", () => {
  it.each([
    ["pieces that end on chunk ends", 256],
    ["pieces that straddle chunk ends", 300],
  ])("is cut off as it completes and only that chunk is fetched again (%s)", async (_label, piece) => {
    const damaged = flipped(bytes, 2 * CHUNK + 500);
    h = createHarness({ answer: ({ start, index }) => rangeReply(index === 0 ? damaged : bytes, start, piece) });
    const [handle] = h.manager.start([chunked]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", repaired: true, error: null });
    expect(read(h.path(chunked.name))).toEqual(bytes);
    expect(h.http.requests.map((r) => [r.start, r.at])).toEqual([
      [0, 0],
      [2 * CHUNK, 0],
    ]);
    // One chunk again, plus at most what was in flight in the piece that ended the bad chunk.
    expect(h.http.bytesSent).toBeGreaterThanOrEqual(bytes.length + CHUNK);
    expect(h.http.bytesSent).toBeLessThan(bytes.length + CHUNK + piece);
    // The first request stopped at the bad chunk's end.
    expect(h.http.requests[0]!.bytesSent).toBeLessThan(3 * CHUNK + piece);
  });

  it("without the running hash the whole-file check repairs from the bad chunk to the end", async () => {
    const damaged = flipped(bytes, 2 * CHUNK + 500);
    h = createHarness({
      options: { hashWhileDownloading: false, verifyBlockBytes: 512 },
      answer: ({ start, index }) => rangeReply(index === 0 ? damaged : bytes, start),
    });
    const [handle] = h.manager.start([chunked]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", repaired: true });
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 2 * CHUNK]);
    expect(h.http.bytesSent).toBe(bytes.length + 2 * CHUNK);
  });

  it("the same chunk failing twice ends as hash_mismatch and leaves nothing", async () => {
    const damaged = flipped(bytes, 2 * CHUNK + 500);
    h = createHarness({ answer: ({ start }) => rangeReply(damaged, start) });
    const [handle] = h.manager.start([chunked]);
    await h.idle();
    const done = await handle!.done;
    expect(done).toMatchObject({
      status: "failed",
      error: { code: "hash_mismatch", message: "The downloaded file is damaged: its checksum does not match." },
    });
    expect(done.error!.details).toMatchObject({ expectedSha256: chunked.chunkSha256![2], chunk: 2 });
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 2 * CHUNK]);
    expect(readdirSync(h.dir)).toEqual([]);
  });

  it("chunk after chunk arriving damaged ends as hash_mismatch at the request cap", async () => {
    const tiny = 16;
    const f = fileFor("velmora-t.gguf", bytes.subarray(0, 125 * tiny), { chunkSize: tiny });
    const once = new Set<number>();
    // Each answer damages the next chunk it has not damaged before.
    h = createHarness({
      answer: ({ start }) => {
        const data = bytes.slice(0, 125 * tiny);
        const k = [...Array(125).keys()].find((c) => c * tiny >= start && !once.has(c));
        if (k !== undefined) {
          once.add(k);
          data[k * tiny] = data[k * tiny]! ^ 1;
        }
        return rangeReply(data, start, tiny);
      },
    });
    const [handle] = h.manager.start([f]);
    await h.idle();
    expect((await handle!.done).error?.code).toBe("hash_mismatch");
    expect(h.http.requests).toHaveLength(100);
  });

  it("a file that changed on the server since the last run fails without looping (chunk digests)", async () => {
    const changed = makeBytes(bytes.length, 5);
    h = createHarness({ answer: ({ start }) => rangeReply(changed, start) });
    h.put(`${chunked.name}.part`, bytes.subarray(0, 1000));
    h.put(`${chunked.name}.part.json`, sidecarOf(chunked, 1000));
    await h.manager.recover([chunked]);
    await h.idle();
    expect(h.file(chunked.name)!.error?.code).toBe("hash_mismatch");
    expect(h.http.requests.map((r) => r.start)).toEqual([1000, 0]);
    expect(readdirSync(h.dir)).toEqual([]);
  });

  it("a file that changed on the server since the last run fails without looping (whole-file digest)", async () => {
    const changed = makeBytes(bytes.length, 5);
    h = createHarness({ answer: ({ start }) => rangeReply(changed, start) });
    h.put(`${plain.name}.part`, bytes.subarray(0, 2000));
    h.put(`${plain.name}.part.json`, sidecarOf(plain, 2000));
    await h.manager.recover([plain]);
    await h.idle();
    expect(h.file(plain.name)).toMatchObject({ status: "failed", repaired: true, error: { code: "hash_mismatch" } });
    // Spliced once, repaired from zero once, then given up.
    expect(h.http.requests.map((r) => r.start)).toEqual([2000, 0]);
    expect(readdirSync(h.dir)).toEqual([]);
  });
});

describe("the running hash", () => {
  it("without a clone of the file hash, a repaired chunk is re-hashed from disk and the file still ends verified", async () => {
    const damaged = flipped(bytes, 2 * CHUNK + 500);
    h = createHarness({
      options: { verifyBlockBytes: 512 },
      fileHasher: (fs) => {
        const hasher = createFileHasher(fs);
        delete hasher.clone;
        return hasher;
      },
      answer: ({ start, index }) => rangeReply(index === 0 ? damaged : bytes, start),
    });
    const reads: Array<[number, number]> = [];
    const readRange = h.fs.readRange.bind(h.fs);
    h.fs.readRange = (path, offset, length) => {
      reads.push([offset, length]);
      return readRange(path, offset, length);
    };
    const [handle] = h.manager.start([chunked]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", repaired: true });
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 2 * CHUNK]);
    // The two good chunks were read back once to rebuild the hash; the end needed no second read.
    expect(reads.reduce((n, [, l]) => n + l, 0)).toBe(2 * CHUNK);
  });

  it("a hash that fails is dropped and the finished file is read back instead", async () => {
    let updates = 0;
    h = createHarness({
      options: { verifyBlockBytes: 1000 },
      fileHasher: (fs) => {
        const hasher = createFileHasher(fs);
        const update = hasher.update.bind(hasher);
        hasher.update = (b) => {
          if (++updates === 3) throw new Error("hash engine failed");
          update(b);
        };
        return hasher;
      },
    });
    h.serve(plain, bytes);
    const [handle] = h.manager.start([plain]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", repaired: false });
    expect(h.http.requests).toHaveLength(1);
    expect(h.fs.calls.get("readRange")).toBe(Math.ceil(bytes.length / 1000));
  });
});

describe("the check of a finished file", () => {
  it("a .part damaged in chunk 3 is cut to 3 chunks and only the rest is fetched", async () => {
    const small = 512;
    const f = fileFor("velmora-d.gguf", bytes, { chunkSize: small });
    h = createHarness({ options: { verifyBlockBytes: 256 } });
    h.serve(f, bytes);
    h.put(`${f.name}.part`, flipped(bytes, 3 * small + 7));
    h.put(`${f.name}.part.json`, sidecarOf(f, bytes.length));
    await h.manager.recover([f]);
    await h.idle();
    expect(h.file(f.name)).toMatchObject({ status: "ready", repaired: true });
    expect(h.http.requests.map((r) => r.start)).toEqual([3 * small]);
    expect(h.http.bytesSent).toBe(bytes.length - 3 * small);
    expect(read(h.path(f.name))).toEqual(bytes);
  });

  it("without chunk digests a damaged file is fetched again from zero, once", async () => {
    h = createHarness();
    h.serve(plain, bytes);
    h.put(`${plain.name}.part`, flipped(bytes, 100));
    h.put(`${plain.name}.part.json`, sidecarOf(plain, bytes.length));
    await h.manager.recover([plain]);
    await h.idle();
    expect(h.file(plain.name)).toMatchObject({ status: "ready", repaired: true });
    expect(h.http.requests.map((r) => r.start)).toEqual([0]);
  });

  it("a complete file that is still damaged after its repair is removed", async () => {
    const damaged = flipped(bytes, 100);
    h = createHarness({ answer: ({ start }) => rangeReply(damaged, start) });
    h.put(`${plain.name}.part`, damaged);
    h.put(`${plain.name}.part.json`, sidecarOf(plain, bytes.length));
    await h.manager.recover([plain]);
    await h.idle();
    const f = h.file(plain.name)!;
    expect(f.error).toMatchObject({ code: "hash_mismatch", details: { expectedSha256: plain.sha256 } });
    expect(f.error!.details.actualSha256).toMatch(/^[0-9a-f]{64}$/);
    expect(f.error!.details.actualSha256).not.toBe(plain.sha256);
    expect(readdirSync(h.dir)).toEqual([]);
  });
});

describe("short partial answers", () => {
  /** A server that sends at most `most` bytes per answer, with a correct Content-Range. */
  const shortRanges =
    (data: Uint8Array, most: number) =>
    ({ start }: { start: number }) => {
      const end = Math.min(start + most, data.length);
      return { status: 206, contentRange: `bytes ${start}-${end - 1}/${data.length}`, contentLength: end - start, body: pieces(data, start, end, 256) };
    };

  it("are progress: the next range follows at once, with no back-off", async () => {
    h = createHarness({ answer: shortRanges(bytes, 1000) });
    const [handle] = h.manager.start([plain]);
    await h.idle();
    expect(await handle!.done).toMatchObject({ status: "ready", attempt: 0 });
    expect(h.http.requests.map((r) => [r.start, r.at])).toEqual([0, 1000, 2000, 3000, 4000].map((s) => [s, 0]));
    expect(read(h.path(plain.name))).toEqual(bytes);
  });

  it("a body shorter than its own range is a failure with back-off", async () => {
    h = createHarness({
      answer: ({ start, index }) =>
        index === 0 ? { status: 206, contentRange: `bytes 0-999/${bytes.length}`, body: pieces(bytes, 0, 500, 250) } : rangeReply(bytes, start),
    });
    h.manager.start([plain]);
    await h.idle();
    expect(h.http.requests.map((r) => [r.start, r.at])).toEqual([
      [0, 0],
      [500, 1000],
    ]);
    expect(h.file(plain.name)!.status).toBe("ready");
  });

  it.each([
    ["bytes 0-4095/*", "ready", null],
    ["bytes 0-5000/4096", "failed", "The server sent a partial response without a valid Content-Range."],
    ["bytes 0-4095/4096 ", "failed", "The server sent a partial response without a valid Content-Range."],
  ])("Content-Range %j: %s", async (contentRange, status, message) => {
    h = createHarness({ answer: () => ({ status: 206, contentRange, body: pieces(bytes, 0, bytes.length, 512) }) });
    h.manager.start([plain]);
    await h.idle();
    expect(h.file(plain.name)).toMatchObject({ status, error: message === null ? null : { message } });
  });
});

describe("answers that cannot get better by asking again", () => {
  it.each([
    ["eaccess: host not allowed", "server_error", "The download server's answer was refused: host not allowed", 1],
    ["eaccess: only https is allowed", "server_error", "The download server's answer was refused: only https is allowed", 1],
    [
      "offline: TLS handshake failed: the certificate chain is not trusted",
      "server_error",
      "The download server's answer was refused: TLS handshake failed: the certificate chain is not trusted",
      1,
    ],
    [
      "offline: schannel: the certificate has expired",
      "server_error",
      "The download server's answer was refused: schannel: the certificate has expired",
      1,
    ],
    ["offline: not an HTTP response", "server_error", "The download server's answer was refused: not an HTTP response", 1],
    ["offline: No such host is known.", "offline", "There is no network connection.", 5],
  ])("the host's %j ends as %s after %#", async (rejection, code, message, calls) => {
    const transport = new FakeTransport();
    transport.on("net_fetch", () => Promise.reject(rejection));
    transport.answer("net_cancel", null);
    h = createHarness({ http: createHttpAdapter(new NativeBridge(transport)) });
    const [handle] = h.manager.start([plain]);
    await h.idle();
    expect((await handle!.done).error).toMatchObject({ code, message });
    expect(transport.callsOf("net_fetch")).toHaveLength(calls as number);
  });

  it("a dropped body is still worth resuming", async () => {
    h = createHarness({
      answer: ({ start, index }) =>
        index === 0 ? { ...rangeReply(bytes, 0), body: [...pieces(bytes, 0, 1000, 500), { fail: new NetworkError("dropped", "connection reset") }] } : rangeReply(bytes, start),
    });
    h.manager.start([plain]);
    await h.idle();
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 1000]);
    expect(h.file(plain.name)!.status).toBe("ready");
  });
});
