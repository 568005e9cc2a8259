// Starts the real host in browser mode with a private app-data root.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const repoRoot = resolve(import.meta.dirname, "..", "..");
export const velmoraBinary = process.env.VELMORA_BIN ?? join(repoRoot, "build", "velmora");
/** The Windows build under Wine (VELMORA_BIN=e2e/support/wine-velmora.sh). */
export const underWine = velmoraBinary.endsWith("wine-velmora.sh");

/** A path of this machine as the host program names it: under Wine, on its Z: drive (the root). */
export function hostPath(path: string): string {
  return underWine ? `Z:${path.replaceAll("/", "\\")}` : path;
}

/** The other way: a path the host program gave, as this machine names it. */
export function localPath(path: string): string {
  return underWine && /^[zZ]:\\/.test(path) ? path.slice(2).replaceAll("\\", "/") : path;
}

export interface RunningHost {
  /** The opening address, carrying the bridge key. */
  url: string;
  /** http://127.0.0.1:port */
  origin: string;
  key: string;
  /** The header that carries the key, as the page sends it. */
  keyHeaders: Record<string, string>;
  /** The LOCALAPPDATA given to the host; the app data root is its Velmora folder. */
  localAppData: string;
  appRoot: string;
  process: ChildProcess;
  output: () => string;
  stop: () => Promise<void>;
}

export async function startHost(env: Record<string, string> = {}, args: string[] = [], binary = velmoraBinary): Promise<RunningHost> {
  const localAppData = mkdtempSync(join(tmpdir(), "velmora-e2e-"));
  const child = spawn(binary, ["--serve", ...args], {
    env: { ...process.env, LOCALAPPDATA: localAppData, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout!.setEncoding("utf8");
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (d: string) => (out += d));
  const url = await new Promise<string>((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`the host did not start:\n${out}`)), 15_000);
    child.stdout!.on("data", (d: string) => {
      out += d;
      const m = /running at (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]!);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the host exited with ${code}:\n${out}`));
    });
  });
  const parsed = new URL(url);
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    rmSync(localAppData, { recursive: true, force: true });
  };
  return {
    url,
    origin: parsed.origin,
    key: parsed.searchParams.get("key")!,
    keyHeaders: { "X-Velmora-Key": Buffer.from(parsed.searchParams.get("key")!, "utf8").toString("hex") },
    localAppData,
    appRoot: join(localAppData, "Velmora"),
    process: child,
    output: () => out,
    stop,
  };
}
