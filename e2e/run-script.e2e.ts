// The README's run command as a newcomer meets it on a machine without a desktop:
// no session bus, no keyring daemon, no display, no models. The script gives the app a
// keyring of its own, locked with the passphrase typed at its prompt (standard input
// here), and starts the development publisher's host, from which setup downloads the
// models; a chat written in one run is there in the next, and a wrong passphrase opens
// nothing.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { holdPort } from "./support/dist-host";
import { requireRealEngine } from "./support/engine-tools";
import { repoRoot } from "./support/host";

const PASSPHRASE = "a long and private phrase";
let home: string;
let browser: Browser;
let releasePort: (() => void) | null = null;

interface Run {
  child: ChildProcess;
  out: () => string;
  exited: Promise<number | null>;
}

/** scripts/run.sh in a clean environment, the passphrase typed on standard input. */
function runScript(passphrase: string): Run {
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    LANG: "C.UTF-8",
    // The engine build is cached per user; a fresh home would rebuild it.
    VELMORA_CACHE: process.env.VELMORA_CACHE ?? join(homedir(), ".cache", "velmora"),
  };
  const child = spawn(join(repoRoot, "scripts", "run.sh"), [], { cwd: repoRoot, env, stdio: ["pipe", "pipe", "pipe"], detached: true });
  let out = "";
  child.stdout!.setEncoding("utf8").on("data", (d: string) => (out += d));
  child.stderr!.setEncoding("utf8").on("data", (d: string) => (out += d));
  child.stdin!.end(`${passphrase}\n`);
  const exited = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
  return { child, out: () => out, exited };
}

async function addressOf(run: Run): Promise<string> {
  const deadline = Date.now() + 300_000;
  for (;;) {
    const m = /running at (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)/.exec(run.out());
    if (m) return m[1]!;
    if (run.child.exitCode !== null) throw new Error(`run.sh ended with ${run.child.exitCode}:\n${run.out()}`);
    if (Date.now() > deadline) throw new Error(`run.sh printed no address:\n${run.out()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Ends the app and the keyring session it ran in (the whole process group). */
async function stop(run: Run): Promise<void> {
  if (run.child.exitCode === null && run.child.signalCode === null) {
    try {
      process.kill(-run.child.pid!, "SIGTERM");
    } catch {
      // gone already
    }
    await run.exited;
  }
}

const appRoot = () => join(home, ".local", "share", "Velmora");
const keyringDir = () => join(home, ".local", "share", "velmora-keyring");
const digest = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

async function openChatScreen(url: string, options: { setup?: boolean } = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  if (options.setup) {
    await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Velmora is ready." }).waitFor({ timeout: 120_000 });
    await page.screenshot({ path: join("test-results", "run-script-setup-done.png") });
    await page.getByRole("button", { name: "Start chatting" }).click();
  }
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 60_000 });
  return page;
}

beforeAll(async () => {
  requireRealEngine();
  home = mkdtempSync(join(tmpdir(), "velmora-newcomer-"));
  // run.sh starts the publisher's host on the port the app is built for.
  releasePort = await holdPort();
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  releasePort?.();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("scripts/run.sh on a machine without a keyring", () => {
  it("makes a keyring of its own at the first run and reaches a chat", async () => {
    const run = runScript(PASSPHRASE);
    try {
      const page = await openChatScreen(await addressOf(run), { setup: true });
      expect(run.out()).toContain("No keyring is running here, so Velmora makes its own");
      // What setup downloaded is the publisher's, verified.
      for (const name of [PROFILES.core.files.model, PROFILES.core.files.projector, "velmora-embed-q8.gguf"]) {
        expect(existsSync(join(appRoot(), "models", `${name}.verified.json`)), name).toBe(true);
      }
      await page.getByRole("textbox", { name: "Message" }).fill("Remember the lighthouse");
      await page.getByRole("textbox", { name: "Message" }).press("Enter");
      await page.locator('.msg[data-role="assistant"]').last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 120_000 });
      await page.screenshot({ path: join("test-results", "run-script-first.png") });
      await page.close();
    } finally {
      await stop(run);
    }
    // The keyring is the user's alone, and the passphrase is written nowhere in the home folder.
    expect(statSync(keyringDir()).mode & 0o777).toBe(0o700);
    expect(statSync(join(keyringDir(), "keyrings", "login.keyring")).mode & 0o777).toBe(0o600);
    const files = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : []));
    for (const f of files(home)) expect(readFileSync(f).includes(Buffer.from(PASSPHRASE)), f).toBe(false);
  }, 400_000);

  it("opens the same chats at the next run with the same passphrase", async () => {
    const run = runScript(PASSPHRASE);
    try {
      const page = await openChatScreen(await addressOf(run));
      expect(run.out()).toContain("Velmora opens its own");
      await page.getByRole("navigation", { name: "Chats" }).getByRole("button", { name: "Remember the lighthouse", exact: true }).waitFor();
      await page.close();
    } finally {
      await stop(run);
    }
  }, 400_000);

  it("a wrong passphrase says so and opens nothing", async () => {
    const database = join(appRoot(), "velmora.db");
    expect(existsSync(database)).toBe(true);
    const before = digest(database);
    const run = runScript("not the phrase");
    const code = await run.exited;
    expect(code).toBe(3);
    expect(run.out()).toContain("That passphrase does not open Velmora's keyring");
    expect(run.out()).not.toMatch(/running at http/);
    expect(digest(database)).toBe(before);
  }, 400_000);
});
