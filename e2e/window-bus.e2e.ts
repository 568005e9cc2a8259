// The window's byte path for file commands (request bodies and binary answers on
// the app's own scheme), checked from inside the real window under Xvfb: the bytes
// arrive unchanged, errors and argument checks match the JSON text path, and the
// shell turns away requests without the key.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { BusCheckReport } from "../ui/screens/start/bus-check";
import { velmoraBinary } from "./support/host";

function runCheckPage(root: string): Promise<BusCheckReport> {
  return new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x860x24", velmoraBinary, "--page", "bus-check"], {
      env: { ...process.env, LOCALAPPDATA: root, VELMORA_WEB_CONSOLE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let out = "";
    const timer = setTimeout(() => finish(new Error(`no report within 120 s:\n${out}`)), 120_000);
    const finish = (result: BusCheckReport | Error) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid!);
      } catch {
        // already gone
      }
      if (result instanceof Error) reject(result);
      else resolve(result);
    };
    const onData = (d: Buffer) => {
      out += d.toString();
      const failed = /velmora bus check failed: (.*)/.exec(out);
      if (failed) finish(new Error(failed[1]));
      const m = /velmora bus check: (\{.*\})/.exec(out);
      if (m) finish(JSON.parse(m[1]!) as BusCheckReport);
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => finish(new Error(`the window exited with ${code}:\n${out}`)));
  });
}

describe("the window's byte path for file commands", () => {
  const root = mkdtempSync(join(tmpdir(), "velmora-bus-"));
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it("carries bytes as they are, with the text path's errors and the key check", async () => {
    const report = await runCheckPage(root);
    expect(report.bytesPath).toBe(true);
    expect(report.roundTrip).toEqual({ written: 3145735, read: 3145735, equal: true, firstDifference: -1 });
    expect(report.emptyAtEnd).toBe(0);
    const expected: Record<string, string> = {
      "read a missing file": "enoent: ",
      "read outside the root": "eaccess: ",
      "read over the limit": "eio: a single read is limited to 67108864 bytes",
      "append outside the root": "eaccess: ",
      "append to a folder": "eio: ",
      "bytes for a text argument": "unknown: invalid args `text` for command `fs_write_text`: expected a string",
    };
    expect(Object.keys(report.errors).sort()).toEqual(Object.keys(expected).sort());
    for (const [name, start] of Object.entries(expected)) {
      const seen = report.errors[name]!;
      expect(seen.bytes, name).toBe(seen.text);
      expect(seen.bytes.startsWith(start), `${name}: ${seen.bytes}`).toBe(true);
    }
    for (const [name, refusal] of Object.entries(report.refusals)) {
      expect(refusal, name).toEqual({ status: 403, body: "Message refused: the bridge key is missing or wrong" });
    }
  }, 180_000);
});
