// What the download and hash benchmarks share: a 1 GiB file of random bytes with its
// digests, and the download-bench page run in headless Chromium (browser mode), in the
// window (WebKitGTK under Xvfb) and, the page's functions without a page, from Node
// over the host's bus.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import type { Browser } from "playwright-core";
import { launchBrowser } from "../e2e/support/browser";
import { startHost, velmoraBinary, type RunningHost } from "../e2e/support/host";
import { connectBridge } from "../e2e/support/node-transport";
import { createFilePort } from "../ui/bridge";
import { windowPageFigures } from "./send-window";
import { DOWNLOAD_BENCH_OPTIONS, measure, type DownloadBenchOptions, type DownloadFigures, type StageFigure } from "../ui/screens/start/download-bench";

export const GIB = 1024 * 1024 * 1024;
export const CHUNK_BYTES = 64 * 1024 * 1024;
const LINE = /velmora download-bench: (.*)/;
const TIMEOUT_MS = 1_800_000; // a loaded machine can take this long for a gigabyte through the page

/** The publisher output of the build being measured: its test CA signed the host's certificate. */
export function tlsDir(): string {
  const own = join(dirname(velmoraBinary), "publisher", "tls");
  return existsSync(own) ? own : join(dirname(velmoraBinary), "..", "build", "publisher", "tls");
}

/** The host trusts the test CA the standard way. */
export const hostEnv = (): Record<string, string> => ({ SSL_CERT_FILE: join(tlsDir(), "ca-bundle.pem") });

export interface Digests {
  sha256: string;
  chunkSha256: string[];
}

/** Writes `bytes` random bytes to `path` and returns its digests, whole and per 64 MiB chunk. */
export function randomFile(path: string, bytes: number): Digests {
  mkdirSync(dirname(path), { recursive: true });
  const made = spawnSync("head", ["-c", String(bytes), "/dev/urandom"], { stdio: ["ignore", openSync(path, "w"), "inherit"] });
  if (made.status !== 0) throw new Error(`could not write ${path}`);
  const whole = createHash("sha256");
  const chunkSha256: string[] = [];
  const fd = openSync(path, "r");
  const buffer = Buffer.alloc(8 * 1024 * 1024);
  try {
    let chunk = createHash("sha256");
    let inChunk = 0;
    for (;;) {
      const n = readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      const piece = buffer.subarray(0, n);
      whole.update(piece);
      for (let at = 0; at < n; ) {
        const take = Math.min(n - at, CHUNK_BYTES - inChunk);
        chunk.update(piece.subarray(at, at + take));
        inChunk += take;
        at += take;
        if (inChunk === CHUNK_BYTES) {
          chunkSha256.push(chunk.digest("hex"));
          chunk = createHash("sha256");
          inChunk = 0;
        }
      }
    }
    if (inChunk > 0) chunkSha256.push(chunk.digest("hex"));
  } finally {
    closeSync(fd);
  }
  return { sha256: whole.digest("hex"), chunkSha256 };
}

/** CPU seconds of this process's children that have been waited for. */
function childCpuSeconds(): number {
  const fields = readFileSync("/proc/self/stat", "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(fields[13]) + Number(fields[14])) / 100; // cutime, cstime in clock ticks
}

/** Seconds a command takes, timed here, and the CPU seconds it used. */
export function timed(cmd: string, args: string[]): { seconds: number; cpuSeconds: number; stdout: string } {
  const cpuBefore = childCpuSeconds();
  const start = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 1 << 20 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 0) throw new Error(`${cmd} failed (${r.status}): ${r.stderr}`);
  return { seconds, cpuSeconds: childCpuSeconds() - cpuBefore, stdout: r.stdout };
}

function writeOptions(appRoot: string, options: DownloadBenchOptions): void {
  mkdirSync(join(appRoot, "cache"), { recursive: true });
  writeFileSync(join(appRoot, "cache", DOWNLOAD_BENCH_OPTIONS), JSON.stringify(options));
}

function parse(line: string): DownloadFigures {
  if (!line.startsWith("{")) throw new Error(`the page said: ${line}`);
  return JSON.parse(line) as DownloadFigures;
}

/** CPU seconds a process has used, user and system together. */
function cpuSeconds(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}

/** The options one stage at a time, so each stage's CPU can be told apart. */
function stagesOf(options: DownloadBenchOptions): DownloadBenchOptions[] {
  const out: DownloadBenchOptions[] = [];
  if (options.rawUrl) out.push({ rawUrl: options.rawUrl });
  if (options.files?.length) out.push({ files: options.files, removeAfter: options.removeAfter });
  if (options.stageBytes) out.push({ stageBytes: options.stageBytes });
  if (options.hash) out.push({ hash: options.hash });
  return out;
}

export interface StagedFigures {
  figures: DownloadFigures;
  /** Per stage: the host's CPU seconds and the measuring side's (Node only). */
  cpu: Array<{ stage: string; hostSeconds: number; clientSeconds: number | null; wallSeconds: number }>;
}

const stageName = (o: DownloadBenchOptions): string =>
  o.rawUrl ? "net_fetch drained" : o.files ? "download manager" : o.stageBytes ? "fs_append + SHA-256 alone" : "reads + file hasher";

/** Runs `one` for each stage in turn, noting the CPU the host (and this process, for Node) spent on it. */
async function staged(host: RunningHost, options: DownloadBenchOptions, node: boolean, one: (o: DownloadBenchOptions) => Promise<DownloadFigures>): Promise<StagedFigures> {
  const figures: DownloadFigures = { where: "" };
  const cpu: StagedFigures["cpu"] = [];
  for (const stage of stagesOf(options)) {
    const hostBefore = cpuSeconds(host.process.pid!);
    const ownBefore = process.cpuUsage();
    const wallBefore = performance.now();
    const f = await one(stage);
    const own = process.cpuUsage(ownBefore);
    cpu.push({
      stage: stageName(stage),
      hostSeconds: cpuSeconds(host.process.pid!) - hostBefore,
      clientSeconds: node ? (own.user + own.system) / 1e6 : null,
      wallSeconds: (performance.now() - wallBefore) / 1000,
    });
    Object.assign(figures, f);
  }
  return { figures, cpu };
}

/** The page's functions from Node, over the bus of a running host. */
export async function nodeFigures(host: RunningHost, options: DownloadBenchOptions): Promise<StagedFigures> {
  const { bridge, transport } = connectBridge(host);
  try {
    const dirs = await bridge.appDirs();
    const fs = createFilePort(bridge);
    return await staged(host, options, true, (o) => measure(bridge, fs, dirs, o, `Node ${process.version}`));
  } finally {
    transport.close();
  }
}

/** The page in headless Chromium, one page load a stage, on a running host. */
export async function browserFigures(host: RunningHost, options: DownloadBenchOptions): Promise<StagedFigures> {
  const browser = await launchBrowser();
  try {
    return await staged(host, options, false, (o) => pageFigures(browser, host, o));
  } finally {
    await browser.close();
  }
}

async function pageFigures(browser: Browser, host: RunningHost, options: DownloadBenchOptions): Promise<DownloadFigures> {
  writeOptions(host.appRoot, options);
  const page = await browser.newPage();
  try {
    const said = new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no figures from the page after 30 minutes")), TIMEOUT_MS);
      page.on("console", (m) => {
        const found = LINE.exec(m.text());
        if (found) {
          clearTimeout(timer);
          resolve(found[1]!);
        }
      });
    });
    await page.goto(`${host.url}#download-bench`);
    return parse(await said);
  } finally {
    await page.close();
  }
}

/** Starts a host in browser mode trusting the test CA. */
export const startBenchHost = (): Promise<RunningHost> => startHost(hostEnv());

/**
 * The page in the window under Xvfb, with LOCALAPPDATA `localAppData`; `prepare` fills
 * its app root (localAppData/Velmora) first.
 */
export function windowFigures(localAppData: string, options: DownloadBenchOptions): Promise<DownloadFigures> {
  writeOptions(join(localAppData, "Velmora"), options);
  return windowPageFigures<DownloadFigures>("download-bench", localAppData, { timeoutMs: TIMEOUT_MS, env: hostEnv() });
}

/** MB/s, 10^6 bytes a second. */
export const mbps = (bytes: number, ms: number): string => `${(bytes / 1e3 / ms).toFixed(1)} MB/s`;

/** The machine's load averages, printed with every set of figures: the machine is shared. */
export const load = (): string => `load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`;

/** The figures of one run, one line a stage. */
export function report(label: string, run: DownloadFigures | StagedFigures): void {
  const f = "figures" in run ? run.figures : run;
  console.log(`${label} (${f.where}; ${load()}):`);
  if (f.raw) console.log(`  net_fetch drained (no disk, no hash): ${mbps(f.raw.bytes, f.raw.ms)}, ${f.raw.events} events, largest ${f.raw.largestEvent} bytes, ${(f.raw.ms / 1000).toFixed(1)} s`);
  for (const d of f.downloads ?? []) {
    const verify = d.readyMs - d.downloadMs;
    console.log(
      `  download manager: ${d.status}${d.error ? ` (${d.error})` : ""}${d.repaired ? ", repaired" : ""}; ` +
        `bytes written ${mbps(d.bytes, d.downloadMs)} (${(d.downloadMs / 1000).toFixed(1)} s), ` +
        `verified at ${(d.readyMs / 1000).toFixed(1)} s (${mbps(d.bytes, d.readyMs)} overall; ${verify.toFixed(0)} ms after the last byte), ` +
        `first byte at ${d.firstByteMs?.toFixed(0) ?? "-"} ms`,
    );
  }
  if (f.append) console.log(`  fs_append alone, ${f.append.pieceBytes}-byte pieces: ${mbps(f.append.bytes, f.append.ms)}`);
  if (f.sha256) console.log(`  SHA-256 alone (the page's own, bytes in memory): ${mbps(f.sha256.bytes, f.sha256.ms)}`);
  if (f.read) console.log(`  fs_read_range alone, 8 MiB reads: ${mbps(f.read.bytes, f.read.ms)}`);
  if (f.hash) console.log(`  file hasher (reads + SHA-256): ${mbps(f.hash.bytes, f.hash.ms)}, ${(f.hash.ms / 1000).toFixed(1)} s, digest ${f.hash.matched ? "matched" : "DID NOT MATCH"}`);
  // The manager does these one after another for every byte, hashing it twice (the file and its chunk).
  if (f.raw && f.append && f.sha256) {
    const s = (x: StageFigure) => x.ms / x.bytes;
    console.log(`  stages in series (drain + append + 2 x SHA-256) predict: ${mbps(1, s(f.raw) + s(f.append) + 2 * s(f.sha256))}`);
  }
  if (f.read && f.sha256) console.log(`  reads + SHA-256 in series predict: ${mbps(1, f.read.ms / f.read.bytes + f.sha256.ms / f.sha256.bytes)}`);
  for (const c of "cpu" in run ? run.cpu : []) {
    const client = c.clientSeconds === null ? "" : `, Node ${c.clientSeconds.toFixed(1)} s`;
    console.log(`  CPU, ${c.stage}: host ${c.hostSeconds.toFixed(1)} s${client} in ${c.wallSeconds.toFixed(1)} s of wall time`);
  }
}
