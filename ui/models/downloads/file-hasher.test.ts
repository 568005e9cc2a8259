import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { FilePort } from "../../bridge";
import { createFileHasher, type FileHasher } from "./file-hasher";
import { channelWorkers } from "./test-support/channel-workers";
import { makeBytes } from "./test-support/harness";
import { createRealFilePort } from "./test-support/real-file-port";

const sha = (bytes: Uint8Array): string => createHash("sha256").update(bytes).digest("hex");

let root = "";
const closing: Array<() => void> = [];
afterEach(() => {
  rmSync(root, { recursive: true, force: true });
  for (const close of closing.splice(0)) close();
});

type Make = (fs: FilePort, blockBytes?: number) => FileHasher;
const makers: Array<[string, Make]> = [
  ["in the page's thread", (fs, blockBytes) => createFileHasher(fs, blockBytes ? { blockBytes } : {})],
  [
    "on hashing workers",
    (fs, blockBytes) => {
      const { workers, close } = channelWorkers(2);
      closing.push(close);
      return workers.fileHasher(fs, blockBytes ?? 4_194_304)!;
    },
  ],
];

function setup(size: number) {
  root = mkdtempSync(join(tmpdir(), "velmora-hash-"));
  const data = makeBytes(size);
  const path = join(root, "f.bin");
  writeFileSync(path, data);
  const fs = createRealFilePort();
  const lengths: number[] = [];
  const readRange = fs.readRange.bind(fs);
  fs.readRange = (p, offset, length) => {
    lengths.push(length);
    return readRange(p, offset, length);
  };
  return { data, path, fs, lengths };
}

describe.each(makers)("FileHasher %s", (_, make) => {
  it("reads a range in blocks of at most its block size and hashes it", async () => {
    const { data, path, fs, lengths } = setup(10_000);
    const h = make(fs, 4096);
    expect(await h.updateFromFile(path, 1000, 9000)).toBe(9000);
    expect(lengths).toEqual([4096, 4096, 808]);
    expect(await h.digestHex()).toBe(sha(data.subarray(1000)));
  });

  it("returns fewer bytes when the file ends first", async () => {
    const { data, path, fs } = setup(5000);
    const h = make(fs, 2048);
    expect(await h.updateFromFile(path, 4000, 4000)).toBe(1000);
    expect(await h.updateFromFile(path, 6000, 10)).toBe(0);
    expect(await h.digestHex()).toBe(sha(data.subarray(4000)));
  });

  it("a digest is a look, not an end: hashing goes on, and a clone goes its own way", async () => {
    const { data, path, fs } = setup(3000);
    const h = make(fs);
    await h.update(data.subarray(0, 1000));
    expect(await h.digestHex()).toBe(sha(data.subarray(0, 1000)));
    const copy = h.clone!();
    await h.updateFromFile(path, 1000, 2000);
    expect(await h.digestHex()).toBe(sha(data));
    expect(await copy.digestHex()).toBe(sha(data.subarray(0, 1000)));
    h.dispose();
    expect(() => h.update(data)).toThrow("the hasher was disposed");
  });

  it("leaves the caller's bytes as they were, a view into a larger buffer included", async () => {
    const { fs } = setup(0);
    const whole = makeBytes(4096, 3);
    const view = whole.subarray(100, 1100);
    const h = make(fs);
    await h.update(view);
    expect(view.length).toBe(1000);
    expect(whole.buffer.byteLength).toBe(4096);
    expect(await h.digestHex()).toBe(sha(whole.subarray(100, 1100)));
  });
});
