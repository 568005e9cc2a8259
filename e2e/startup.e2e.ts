// Start-up failures of the real executable, with their exact messages.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { velmoraBinary } from "./support/host";

const scratch = mkdtempSync(join(tmpdir(), "velmora-startup-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function start(env: Record<string, string>, args: string[] = ["--serve", "--port", "1"]) {
  // PATH only: no HOME, no XDG_DATA_HOME, no LOCALAPPDATA unless given, no display.
  const result = spawnSync(velmoraBinary, args, { env: { PATH: process.env.PATH ?? "", ...env }, timeout: 20_000, encoding: "utf8" });
  return { status: result.status, stderr: result.stderr.trim() };
}

describe("start-up failures", () => {
  it("stops when no app data folder can be worked out", () => {
    expect(start({})).toEqual({
      status: 1,
      stderr: "the local app data folder is not available: the local app data folder is not known",
    });
  });

  it("stops when the webview folder cannot be created", () => {
    const file = join(scratch, "not-a-folder");
    writeFileSync(file, "x");
    const r = start({ LOCALAPPDATA: file });
    expect(r.status).toBe(1);
    expect(r.stderr).toMatch(/^the local app data folder is not available: cannot create the webview folder: .+/);
  });

  it("stops with the run failure when the window cannot open", () => {
    const r = start({ LOCALAPPDATA: scratch }, []);
    expect(r.status).toBe(1);
    expect(r.stderr).toMatch(/^error while running Velmora/);
  });

  it("refuses unknown options without starting", () => {
    const r = start({ LOCALAPPDATA: scratch }, ["--bogus"]);
    expect(r.status).toBe(2);
  });
});
