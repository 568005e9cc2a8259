// Imports and exports through the real host in browser mode, the dialogs
// answered by the script the host was started with.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { launchBrowser } from "./support/browser";
import { hostPath, localPath, startHost, underWine, type RunningHost } from "./support/host";

let work: string;
let script: string;
let outside: string;
let host: RunningHost;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "velmora-imports-"));
  script = join(work, "dialogs.json");
  outside = join(work, "outside");
  mkdirSync(join(outside, "a folder"), { recursive: true });
  writeFileSync(join(outside, "Report.PDF"), "%PDF-1.7 pretend");
  writeFileSync(join(outside, "notes.md"), "# Notes\n");
  writeFileSync(join(outside, "con.txt"), "reserved");
  // The dialog script is given on the command line, as only a test harness can.
  host = await startHost({}, ["--dialog-script", script]);
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(host.url);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

beforeEach(() => {
  rmSync(`${script}.log`, { force: true });
  rmSync(join(host.appRoot, "imports"), { recursive: true, force: true });
});

// A command from the page itself, through the browser's own request to the host
// with the key header the page sends.
async function invoke(command: string, args: object): Promise<{ ok: boolean; value?: unknown; error?: string }> {
  return page.evaluate(
    async ([c, a, key]) => {
      const res = await fetch(`/ipc/${c}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...key },
        body: JSON.stringify(a),
      });
      return res.json();
    },
    [command, args, host.keyHeaders] as const,
  );
}

function answer(dialogs: { open?: string[] | null; save?: string | null }) {
  writeFileSync(script, JSON.stringify(dialogs));
}

function dialogLog(): Record<string, unknown>[] {
  if (!existsSync(`${script}.log`)) return [];
  return readFileSync(`${script}.log`, "utf8")
    .trim()
    .split("\n")
    .map((line) => JSON.parse(line));
}

const imported = () => (existsSync(join(host.appRoot, "imports")) ? readdirSync(join(host.appRoot, "imports")) : []);

describe("pick_files", () => {
  it("copies the chosen files into imports, skipping folders", async () => {
    // Windows opens a file named like a device (con.txt) as the device: none can be chosen there.
    const device = underWine ? [] : ["con.txt"];
    answer({ open: [join(outside, "Report.PDF"), join(outside, "a folder"), ...device.map((n) => join(outside, n))] });
    const r = await invoke("pick_files", { kind: "document", multiple: true });
    expect(r.ok).toBe(true);
    const files = r.value as { name: string; path: string; sizeBytes: number; mimeType: string }[];
    expect(files.map((f) => [f.name, f.sizeBytes, f.mimeType])).toEqual([
      ["Report.PDF", 16, "application/pdf"],
      ...device.map((n) => [n, 8, "text/plain"]),
    ]);
    expect(localPath(files[0]!.path)).toMatch(new RegExp(`^${host.appRoot}/imports/[0-9a-f]{12}-Report\\.PDF$`));
    expect(files[0]!.path.startsWith(hostPath(host.appRoot))).toBe(true);
    if (!underWine) expect(files[1]!.path).toMatch(/\/[0-9a-f]{12}-file-con\.txt$/);
    expect(readFileSync(localPath(files[0]!.path), "utf8")).toBe("%PDF-1.7 pretend");
    expect(imported()).toHaveLength(1 + device.length);
    expect(dialogLog()).toEqual([
      {
        dialog: "open",
        multiple: true,
        filters: [
          {
            label: "Documents",
            patterns: ["*.pdf", "*.docx", "*.xlsx", "*.txt", "*.md", "*.markdown", "*.csv", "*.json"],
          },
          { label: "All files", patterns: ["*"] },
        ],
      },
    ]);
  });

  it("returns an empty list when the dialog is cancelled", async () => {
    answer({ open: null });
    expect(await invoke("pick_files", { kind: "model", multiple: false })).toEqual({ ok: true, value: [] });
    expect(dialogLog()).toEqual([
      { dialog: "open", multiple: false, filters: [{ label: "Model files", patterns: ["*.gguf"] }] },
    ]);
    expect(imported()).toEqual([]);
  });

  it("refuses an unknown kind without showing a dialog", async () => {
    answer({ open: [join(outside, "notes.md")] });
    expect(await invoke("pick_files", { kind: "video", multiple: false })).toEqual({
      ok: false,
      error: "ebadarg: invalid args: kind must be 'document', 'photo' or 'model'",
    });
    expect(dialogLog()).toEqual([]);
  });

  it("stops at a missing file, keeping the copies made before it", async () => {
    answer({ open: [join(outside, "notes.md"), join(outside, "gone.txt")] });
    expect(await invoke("pick_files", { kind: "document", multiple: true })).toEqual({
      ok: false,
      // The system's own words follow the code.
      error: underWine ? expect.stringMatching(/^enoent: /) : "enoent: No such file or directory",
    });
    expect(imported()).toHaveLength(1);
  });
});

describe("import_dropped", () => {
  it("refuses paths that were never dropped, copying nothing", async () => {
    expect(await invoke("import_dropped", { paths: [join(outside, "notes.md")] })).toEqual({
      ok: false,
      error: "eaccess: not a path from a drop event of this session",
    });
    expect(await invoke("import_dropped", { paths: ["/etc/passwd"] })).toEqual({
      ok: false,
      error: "eaccess: not a path from a drop event of this session",
    });
    expect(imported()).toEqual([]);
  });
});

describe("export_save", () => {
  const data = Buffer.from("exported ✓ text").toString("base64");

  it("writes the data where the user chose, replacing a file there", async () => {
    const target = join(outside, "exported.md");
    writeFileSync(target, "older");
    answer({ save: target });
    expect(await invoke("export_save", { suggestedName: "Chat: summary?.md", dataBase64: data })).toEqual({
      ok: true,
      value: { saved: true, name: "exported.md" },
    });
    expect(readFileSync(target, "utf8")).toBe("exported ✓ text");
    expect(dialogLog()).toEqual([{ dialog: "save", suggestedName: "Chat_ summary_.md" }]);
    expect(readdirSync(outside).filter((n) => n.endsWith(".tmp"))).toEqual([]);
  });

  it("saves nothing when the dialog is cancelled", async () => {
    answer({ save: null });
    expect(await invoke("export_save", { suggestedName: "x.txt", dataBase64: data })).toEqual({
      ok: true,
      value: { saved: false, name: "" },
    });
  });

  it("refuses invalid base64 before any dialog", async () => {
    answer({ save: join(outside, "never.txt") });
    expect(await invoke("export_save", { suggestedName: "x.txt", dataBase64: "QQ=" })).toEqual({
      ok: false,
      error: "ebadarg: invalid args: the data is not valid base64",
    });
    expect(dialogLog()).toEqual([]);
    expect(existsSync(join(outside, "never.txt"))).toBe(false);
  });
});
