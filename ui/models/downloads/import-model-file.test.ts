import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { FileSystemError } from "../../bridge";
import { importModelFile, type ImportTarget } from "./import-model-file";
import { createFileHasher } from "./file-hasher";
import { createHarness, fileFor, hex, makeBytes, type Harness } from "./test-support/harness";
import { createRealFilePort } from "./test-support/real-file-port";
import type { ImportProgress } from "./types";

let h: Harness;
const listing = (dir: string): string[] => (existsSync(dir) ? readdirSync(dir) : []);
afterEach(() => h?.cleanup());

/** A small file that starts like a model file. */
function gguf(size: number, seed = 1): Uint8Array {
  const b = makeBytes(size, seed);
  b.set([71, 71, 85, 70], 0);
  return b;
}

function source(h: Harness, name: string, data: Uint8Array): string {
  const dir = join(h.root, "imports");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), data);
  return join(dir, name);
}

const model = gguf(10_000);
const target: ImportTarget = { name: "velmora-core-iq4xs.gguf", sizeBytes: model.length, sha256: hex(model) };

async function caught(p: Promise<unknown>): Promise<{ code: string; message: string }> {
  try {
    await p;
  } catch (e) {
    return e as { code: string; message: string };
  }
  throw new Error("expected a failure");
}

describe("importFile", () => {
  it("copies in blocks, checks the digest, and leaves the file with its marker", async () => {
    h = createHarness({ options: { verifyBlockBytes: 3000 } });
    const progress: ImportProgress[] = [];
    const result = await h.manager.importFile(source(h, "mine.gguf", model), target, { onProgress: (p) => progress.push(p) });
    expect(result).toEqual({ path: h.path(target.name) });
    expect(new Uint8Array(readFileSync(h.path(target.name)))).toEqual(model);
    expect(JSON.parse(readFileSync(h.path(`${target.name}.verified.json`), "utf8"))).toEqual({ size: model.length, sha256: target.sha256 });
    expect(readdirSync(h.dir).sort()).toEqual([target.name, `${target.name}.verified.json`]);
    expect(progress).toEqual([
      { bytes: 10_000, totalBytes: 10_000, stage: "copying" },
      { bytes: 3000, totalBytes: 10_000, stage: "checking" },
      { bytes: 6000, totalBytes: 10_000, stage: "checking" },
      { bytes: 9000, totalBytes: 10_000, stage: "checking" },
      { bytes: 10_000, totalBytes: 10_000, stage: "checking" },
    ]);
  });

  it("a file of the wrong size fails with wrong_size and leaves nothing in the folder", async () => {
    h = createHarness();
    const e = await caught(h.manager.importFile(source(h, "small.gguf", gguf(10)), { ...target, sizeBytes: 1_228_479_680 }));
    expect(e).toMatchObject({
      name: "ImportError",
      code: "wrong_size",
      message: "This is not the right file: it is 10 bytes and 1228479680 bytes were expected.",
    });
    expect(readdirSync(h.root)).toEqual(["imports"]);
  });

  it.each<[string, (h: Harness) => { src: string; file?: Partial<ImportTarget> }, string, string]>([
    ["a missing source", (h) => ({ src: join(h.root, "imports", "gone.gguf") }), "source_missing", "The selected file could not be found."],
    ["a file that is no model", (h) => ({ src: source(h, "x.bin", makeBytes(10_000)) }), "not_gguf", "This is not a model file."],
    ["a model file with other bytes", (h) => ({ src: source(h, "x.gguf", gguf(10_000, 2)) }), "wrong_hash", "This is not the right file: its checksum does not match."],
  ])("%s is refused and leaves nothing behind", async (_label, setup, code, message) => {
    h = createHarness();
    const { src, file } = setup(h);
    const e = await caught(h.manager.importFile(src, { ...target, ...file }));
    expect(e).toMatchObject({ code, message });
    expect(listing(h.dir)).toEqual([]);
  });

  it("asks for the size plus the margin in free space", async () => {
    h = createHarness({ files: { freeBytes: () => 10_999 } });
    const e = await caught(h.manager.importFile(source(h, "m.gguf", model), target));
    expect(e).toMatchObject({ code: "storage_full", message: "Not enough storage: 1 MB needed, 1 MB free." });
  });

  it("a full disk during the copy is storage_full and removes the half copy", async () => {
    let appends = 0;
    h = createHarness({
      files: { appendFault: () => (++appends === 2 ? new FileSystemError("ENOSPC", "disk full") : null) },
    });
    const big = gguf(5_000_000);
    const e = await caught(h.manager.importFile(source(h, "m.gguf", big), { ...target, sizeBytes: big.length, sha256: hex(big) }));
    expect(e).toMatchObject({ code: "storage_full", message: "The device ran out of storage during the copy." });
    expect(listing(h.dir)).toEqual([]);
  });

  it("an aborted import is cancelled and removes the half copy", async () => {
    h = createHarness({ options: { verifyBlockBytes: 1000 } });
    const abort = new AbortController();
    const e = await caught(
      h.manager.importFile(source(h, "m.gguf", model), target, {
        signal: abort.signal,
        onProgress: (p) => {
          if (p.stage === "checking" && p.bytes === 2000) abort.abort();
        },
      }),
    );
    expect(e).toMatchObject({ code: "cancelled", message: "The import was cancelled." });
    expect(listing(h.dir)).toEqual([]);
  });

  it("an unsafe name is refused before any file is touched", async () => {
    h = createHarness();
    const e = await caught(h.manager.importFile(source(h, "m.gguf", model), { ...target, name: "../database.db" }));
    expect(e).toMatchObject({ code: "io_error", message: "invalid download file ../database.db: unsafe name" });
    expect(readdirSync(h.root)).toEqual(["imports"]);
  });

  it("is refused while the name has a task that is not finished, and forgets a finished one after success", async () => {
    const f = fileFor(target.name, model);
    h = createHarness({ answer: () => ({ status: 404 }) });
    h.manager.start([f]);
    void h.manager.pause(f.name);
    await h.settle();
    expect(h.file(f.name)!.status).toBe("paused");
    const src = source(h, "m.gguf", model);
    const e = await caught(h.manager.importFile(src, target));
    expect(e).toMatchObject({ name: "DownloadError", code: "io_error", message: `${target.name} is already being downloaded` });
    await h.manager.cancel(f.name);
    expect(h.file(f.name)!.status).toBe("failed");
    await h.manager.importFile(src, target);
    expect(h.manager.task(f.name)).toBeUndefined();
    // The next recover looks at the disk again.
    expect((await h.manager.recover([f])).ready).toEqual([f.name]);
  });

  it("a start of the same name during an import waits for it", async () => {
    const f = fileFor(target.name, model);
    h = createHarness();
    h.serve(f, model);
    const importing = h.manager.importFile(source(h, "m.gguf", model), target);
    h.manager.start([f]);
    expect(h.file(f.name)!.status).toBe("waiting");
    await importing;
    await h.idle();
    // The worker found the imported file and needed no download.
    expect(h.file(f.name)!.status).toBe("ready");
    expect(h.http.requests).toEqual([]);
  });
});

describe("importModelFile on its own", () => {
  it("copies a file larger than one copy block", async () => {
    h = createHarness();
    const fs = createRealFilePort();
    const big = gguf(4_194_304 + 10);
    const steps: ImportProgress[] = [];
    const result = await importModelFile({
      fs,
      dir: `${h.dir}/`,
      source: source(h, "big.gguf", big),
      file: { name: "velmora-big.gguf", sizeBytes: big.length, sha256: hex(big) },
      newHasher: () => createFileHasher(fs),
      hashBlockBytes: 16_777_216,
      onProgress: (p) => steps.push(p),
    });
    expect(result.path).toBe(`${h.dir}/velmora-big.gguf`);
    expect(steps.filter((p) => p.stage === "copying").map((p) => p.bytes)).toEqual([4_194_304, big.length]);
    // Compared as one buffer: element by element is far too slow for megabytes.
    expect(Buffer.from(big).equals(readFileSync(result.path))).toBe(true);
  });
});
