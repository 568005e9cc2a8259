// Starts the development distribution host (tools/dist-host) for tests, with its own faults
// and log files. The app is built against a fixed port, so a host on that port is guarded by
// a lock that other test processes wait for.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const repoRoot = resolve(import.meta.dirname, "..", "..");
const hostScript = join(repoRoot, "tools", "dist-host", "dist-host.mjs");
/** Where the build puts the publisher output; VELMORA_PUBLISHER_OUT overrides it. */
export const publisherOut = process.env.VELMORA_PUBLISHER_OUT ?? join(repoRoot, "build", "publisher");

/** One rule of the faults file; see tools/dist-host/dist-host.mjs for every kind. */
export interface FaultRule {
  path: string;
  fault:
    | "status"
    | "redirect"
    | "redirect_loop"
    | "stall"
    | "truncate"
    | "reset"
    | "flip"
    | "changed"
    | "drip"
    | "ignore_range"
    | "wrong_content_range"
    | "chunked"
    | "short"
    | "serve_file"
    | "raw";
  /** Only these request numbers for the path (from 1, counted again after every faults() call). */
  requests?: number[];
  /** Only requests 1 to first. */
  first?: number;
  [option: string]: unknown;
}

export interface HostLogEntry {
  /** The request's number for its path. */
  n: number;
  method: string;
  path: string | null;
  range: string | null;
  /** null when no head was sent. */
  status: number | null;
  bytesSent: number;
  /** File offset of the first body byte, when a file was served. */
  start: number | null;
  end: "complete" | "aborted" | "truncated" | "reset" | "stalled";
  faults: string[];
  ms: number;
}

export interface DistHost {
  /** https://localhost:PORT/ */
  url: string;
  port: number;
  site: string;
  tls: string;
  /** The test CA's certificate (PEM). */
  caPem: string;
  /** Replaces the fault rules; request numbers count from 1 again. */
  faults(rules: FaultRule[]): void;
  /** The log so far, parsed. */
  log(): HostLogEntry[];
  /**
   * Waits until the log holds an entry that passes the test, looking only past the first
   * `after` entries (a length of log() taken before the request); returns it.
   */
  waitForLog(test: (e: HostLogEntry) => boolean, options?: { after?: number; timeoutMs?: number }): Promise<HostLogEntry>;
  output(): string;
  process: ChildProcess;
  stop(): Promise<void>;
}

export interface DistHostOptions {
  site?: string;
  tls?: string;
  /** 8443 by default, the port the app is built for; 0 takes a free one (and no lock). */
  port?: number;
  /** Longest wait for the port's lock. */
  lockTimeoutMs?: number;
}

const lockDir = (port: number) => join(tmpdir(), `velmora-dist-host-${port}.lock`);

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return (e as NodeJS.ErrnoException).code === "EPERM";
  }
}

/**
 * A lock directory made with mkdir (atomic across processes) holding the owner's pid; a lock
 * whose owner is gone is taken over.
 */
async function takeLock(port: number, timeoutMs: number): Promise<() => void> {
  const dir = lockDir(port);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      mkdirSync(dir);
      writeFileSync(join(dir, "pid"), String(process.pid));
      return () => rmSync(dir, { recursive: true, force: true });
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code !== "EEXIST") throw e;
    }
    let owner = NaN;
    let age = 0;
    try {
      age = Date.now() - statSync(dir).mtimeMs;
      owner = Number(readFileSync(join(dir, "pid"), "utf8"));
    } catch {
      // the owner is between mkdir and writing its pid, or just let go
    }
    const ownerless = Number.isNaN(owner) && age > 10_000;
    if (ownerless || (Number.isInteger(owner) && owner > 0 && !alive(owner))) {
      // Moved aside first, so two waiters cannot both clear it and take it at once.
      const aside = `${dir}.stale-${process.pid}`;
      try {
        renameSync(dir, aside);
        let moved = NaN;
        try {
          moved = Number(readFileSync(join(aside, "pid"), "utf8"));
        } catch {
          // no pid: the ownerless lock we meant
        }
        // A live waiter may have taken the lock between our look and the move: give it back.
        if (Number.isInteger(moved) && moved !== owner) renameSync(aside, dir);
        else rmSync(aside, { recursive: true, force: true });
      } catch {
        // another waiter got there first
      }
      continue;
    }
    if (Date.now() > deadline) throw new Error(`the distribution host's port ${port} stayed locked by process ${owner} (${dir})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Keeps the port's lock while something else runs a host on it (scripts/run.sh); returns the release. */
export function holdPort(port = 8443, timeoutMs = 300_000): Promise<() => void> {
  return takeLock(port, timeoutMs);
}

export async function startDistHost(options: DistHostOptions = {}): Promise<DistHost> {
  const site = options.site ?? join(publisherOut, "site");
  const tls = options.tls ?? join(publisherOut, "tls");
  const wantedPort = options.port ?? 8443;
  const release = wantedPort === 0 ? () => {} : await takeLock(wantedPort, options.lockTimeoutMs ?? 300_000);
  const work = mkdtempSync(join(tmpdir(), "velmora-dist-host-"));
  const faultsFile = join(work, "faults.json");
  const logFile = join(work, "requests.jsonl");
  writeFileSync(faultsFile, "[]\n");
  writeFileSync(logFile, "");

  const child = spawn(
    process.execPath,
    [hostScript, "--site", site, "--tls", tls, "--port", String(wantedPort), "--faults", faultsFile, "--log", logFile],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let out = "";
  child.stdout!.setEncoding("utf8");
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (d: string) => (out += d));
  let port: number;
  try {
    port = await new Promise<number>((resolvePort, reject) => {
      const timer = setTimeout(() => reject(new Error(`the distribution host did not start:\n${out}`)), 15_000);
      child.stdout!.on("data", (d: string) => {
        out += d;
        const m = /dist-host listening on https:\/\/localhost:(\d+)\//.exec(out);
        if (m) {
          clearTimeout(timer);
          resolvePort(Number(m[1]));
        }
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`the distribution host exited with ${code}:\n${out}`));
      });
    });
  } catch (e) {
    child.kill("SIGTERM");
    rmSync(work, { recursive: true, force: true });
    release();
    throw e;
  }

  const log = (): HostLogEntry[] =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((l) => JSON.parse(l) as HostLogEntry);

  let stopped = false;
  return {
    url: `https://localhost:${port}/`,
    port,
    site,
    tls,
    caPem: readFileSync(join(tls, "ca-cert.pem"), "utf8"),
    faults(rules) {
      writeFileSync(faultsFile, `${JSON.stringify(rules, null, 2)}\n`);
    },
    log,
    async waitForLog(test, { after = 0, timeoutMs = 5000 } = {}) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const hit = log().slice(after).find(test);
        if (hit) return hit;
        if (Date.now() > deadline) throw new Error(`no such request in the distribution host's log:\n${readFileSync(logFile, "utf8")}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    output: () => out,
    process: child,
    async stop() {
      if (stopped) return;
      stopped = true;
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(work, { recursive: true, force: true });
      release();
    },
  };
}
