import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { createFileHasher } from "./file-hasher";
import { hex, makeBytes } from "./test-support/harness";
import { createRealFilePort } from "./test-support/real-file-port";

let root = "";
afterEach(() => rmSync(root, { recursive: true, force: true }));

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

describe("FileHasher", () => {
  it("reads a range in blocks of at most its block size and hashes it", async () => {
    const { data, path, fs, lengths } = setup(10_000);
    const h = createFileHasher(fs, { blockBytes: 4096 });
    expect(await h.updateFromFile(path, 1000, 9000)).toBe(9000);
    expect(lengths).toEqual([4096, 4096, 808]);
    expect(h.digestHex()).toBe(hex(data.subarray(1000)));
  });

  it("returns fewer bytes when the file ends first", async () => {
    const { data, path, fs } = setup(5000);
    const h = createFileHasher(fs, { blockBytes: 2048 });
    expect(await h.updateFromFile(path, 4000, 4000)).toBe(1000);
    expect(await h.updateFromFile(path, 6000, 10)).toBe(0);
    expect(h.digestHex()).toBe(hex(data.subarray(4000)));
  });

  it("a digest is a look, not an end: hashing goes on, and a clone goes its own way", async () => {
    const { data, path, fs } = setup(3000);
    const h = createFileHasher(fs);
    h.update(data.subarray(0, 1000));
    expect(h.digestHex()).toBe(hex(data.subarray(0, 1000)));
    const copy = h.clone!();
    await h.updateFromFile(path, 1000, 2000);
    expect(h.digestHex()).toBe(hex(data));
    expect(copy.digestHex()).toBe(hex(data.subarray(0, 1000)));
    h.dispose();
    expect(() => h.update(data)).toThrow("the hasher was disposed");
  });
});
