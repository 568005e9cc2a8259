import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { createHarness, fileFor, hex, makeBytes, type Harness } from "./test-support/harness";
import { pieces, rangeReply } from "./test-support/scripted-http";

let h: Harness;
afterEach(() => h?.cleanup());

const read = (path: string) => new Uint8Array(readFileSync(path));
const json = (path: string) => JSON.parse(readFileSync(path, "utf8")) as unknown;

describe("a plain download", () => {
  it("fetches, hashes while writing, renames and leaves the marker only", async () => {
    h = createHarness({ options: { verifyBlockBytes: 1024, checkpointBytes: 1000 } });
    const bytes = makeBytes(5000);
    const f = fileFor("velmora-a.gguf", bytes);
    h.serve(f, bytes);
    const [handle] = h.manager.start([f]);
    await h.idle();
    const done = await handle!.done;
    expect(done.status).toBe("ready");
    expect(read(h.path(f.name))).toEqual(bytes);
    expect(json(h.path(`${f.name}.verified.json`))).toEqual({ size: 5000, sha256: f.sha256 });
    expect(readdirSync(h.dir).sort()).toEqual([f.name, `${f.name}.verified.json`]);
    expect(h.http.requests.map((r) => r.start)).toEqual([0]);
    // The running hash made a second read of the file unnecessary.
    expect(h.fs.calls.get("readRange") ?? 0).toBe(0);
    expect(h.manager.snapshot().overall).toMatchObject({ bytes: 5000, totalBytes: 5000, percent: 100, etaSeconds: 0 });
  });
});
