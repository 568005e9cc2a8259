// Engines for tests: generated GGUF models, fake-engine scripts, and llama-server processes
// (real or fake) spawned with the host's command line and probed over loopback.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { writeTestModels } from "../../tools/test-models.mjs";
import { repoRoot, underWine, velmoraBinary } from "./host";

/** The real engine: $VELMORA_ENGINE_BIN, else the one beside the host (build/engine/llama-server, or the Windows build's under Wine). */
export const realEngineBinary =
  process.env.VELMORA_ENGINE_BIN ??
  (underWine ? join(repoRoot, "build-win", "engine", "llama-server.exe") : join(repoRoot, "build", "engine", "llama-server"));
/** The scripted stand-in (same command line and HTTP contract). */
export const fakeEngineBinary = join(repoRoot, "tools", "fake-engine", "llama-server");

/** Throws a clear message when the real engine has not been built. */
export function requireRealEngine(): string {
  if (!existsSync(realEngineBinary) || !statSync(realEngineBinary).isFile()) {
    throw new Error(`the engine is not built: ${realEngineBinary} is missing (scripts/engine.sh builds it)`);
  }
  return realEngineBinary;
}

export function makeTempDir(prefix = "velmora-engine-"): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

/**
 * A copy of the host whose engine is the stand-in: the host looks for
 * engine/llama-server beside its own executable, and a symlink to the host
 * would resolve back to the build folder. Returns the folder and the executable.
 */
export function installWithStandIn(prefix: string): { dir: string; binary: string } {
  const dir = makeTempDir(prefix);
  copyFileSync(velmoraBinary, join(dir, "velmora"));
  mkdirSync(join(dir, "engine"));
  symlinkSync(fakeEngineBinary, join(dir, "engine", "llama-server"));
  return { dir, binary: join(dir, "velmora") };
}

export interface TestModels {
  dir: string;
  chat: string;
  embed: string;
  cleanup: () => void;
}

/**
 * Writes chat.gguf and embed.gguf (deterministic from `seed`) into `dir`, or into a new temp
 * folder that `cleanup` removes. `endBias` > 0 makes the chat model stop with <|im_end|> early
 * (large values: at once).
 */
export function makeTestModels(options: { seed?: number; endBias?: number; dir?: string } = {}): TestModels {
  const dir = options.dir ?? makeTempDir("velmora-models-");
  const { chat, embed } = writeTestModels(dir, { seed: options.seed ?? 1, endBias: options.endBias ?? 0 });
  return { dir, chat, embed, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** The fake engine's script: see the key list at the top of tools/fake-engine/llama-server. */
export interface FakeEngineScript {
  /** Lines printed at start; "{{apiKey}}" and "{{port}}" are replaced. */
  stdout?: string[];
  stderr?: string[];
  /** Exit with this code at once (after the lines), or `exitAfterMs` after listening. */
  exitCode?: number;
  exitAfterMs?: number;
  neverHealthy?: boolean;
  healthyAfterMs?: number;
  ignoreKey?: boolean;
  refuseKey?: boolean;
  tokens?: string[];
  reasoning?: string[];
  tokenDelayMs?: number;
  firstTokenDelayMs?: number;
  dieAfterChunks?: number;
  dieExitCode?: number;
  finishReason?: string;
  timings?: Record<string, number>;
  streamError?: { message: string; type?: string; code?: number };
  respond?: Record<string, { status: number; error?: { message: string; type: string; [k: string]: unknown }; body?: unknown }>;
  embeddingSize?: number;
  /** Absolute path of a JSON-lines file receiving the start line and every request. */
  record?: string;
}

/** Writes a script as a "model" file for the fake engine; returns its path. */
export function writeFakeScript(dir: string, script: FakeEngineScript, name = "fake-model.gguf"): string {
  const path = join(dir, name);
  writeFileSync(path, JSON.stringify(script));
  return path;
}

export interface RecordedStart {
  type: "start";
  pid: number;
  argv: string[];
  cwd: string;
  env: Record<string, string>;
}
export interface RecordedRequest {
  type: "request";
  method: string;
  path: string;
  query: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}
export type RecordEntry = RecordedStart | RecordedRequest;

/** The fake engine's record file, parsed; empty when it does not exist yet. */
export function readRecord(path: string): RecordEntry[] {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l) as RecordEntry);
}

export function newApiKey(): string {
  return randomBytes(32).toString("hex");
}

/** A port the system just handed out (not reserved: the engine binds it right after). */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const addr = s.address();
      s.close(() => (typeof addr === "object" && addr ? resolve(addr.port) : reject(new Error("no port"))));
    });
  });
}

export interface EngineArgs {
  port: number;
  model: string;
  contextTokens?: number;
  threads?: number;
  batchTokens?: number;
  flashAttention?: boolean;
  embedding?: boolean;
  extra?: string[];
  projector?: string;
}

/** The command line the host builds, in its order. */
export function engineCommandLine(a: EngineArgs): string[] {
  const threads = String(a.threads ?? 1);
  const args = [
    "--host", "127.0.0.1", "--port", String(a.port), "--no-webui", "--offline", "--no-log-prefix",
    "--log-verbosity", "4", "-c", String(a.contextTokens ?? 512), "-t", threads, "-tb", threads,
  ];
  if (a.batchTokens !== undefined) args.push("-b", String(a.batchTokens), "-ub", String(a.batchTokens));
  if (a.flashAttention !== undefined) args.push("-fa", a.flashAttention ? "on" : "off");
  if (a.embedding) args.push("--embedding");
  args.push(...(a.extra ?? []), "-m", a.model);
  if (a.projector) args.push("--mmproj", a.projector);
  else args.push("--no-mmproj");
  return args;
}

export interface RunningEngine {
  process: ChildProcess;
  port: number;
  apiKey: string;
  /** http://127.0.0.1:port */
  origin: string;
  /** stdout and stderr so far, each line as read, interleaved. */
  output: () => string;
  stdout: () => string;
  stderr: () => string;
  /** Resolves when the process has ended. */
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  /** SIGKILL (when still running) and wait for the end. */
  stop: () => Promise<void>;
}

export interface SpawnEngineOptions extends Omit<EngineArgs, "port"> {
  binary: string;
  /** Default: a fresh 64-hex key, given only in LLAMA_API_KEY. null: no key at all. */
  apiKey?: string | null;
  port?: number;
  env?: Record<string, string>;
  cwd?: string;
}

/** Spawns an engine the way the host does (key in the environment only) without waiting. */
export async function spawnEngine(o: SpawnEngineOptions): Promise<RunningEngine> {
  const port = o.port ?? (await freePort());
  const apiKey = o.apiKey === undefined ? newApiKey() : o.apiKey;
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.toUpperCase().startsWith("LLAMA_")) env[k] = v;
  Object.assign(env, o.env ?? {});
  if (apiKey !== null) env.LLAMA_API_KEY = apiKey;
  const child = spawn(o.binary, engineCommandLine({ ...o, port }), { env, cwd: o.cwd, stdio: ["ignore", "pipe", "pipe"] });
  let all = "";
  let out = "";
  let err = "";
  child.stdout!.setEncoding("utf8");
  child.stderr!.setEncoding("utf8");
  child.stdout!.on("data", (d: string) => ((out += d), (all += d)));
  child.stderr!.on("data", (d: string) => ((err += d), (all += d)));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((resolve) => {
    child.once("exit", (code, signal) => {
      // Let the pipes drain so output() holds the last lines.
      let open = 2;
      const done = () => --open === 0 && resolve({ code, signal });
      if (child.stdout!.readableEnded) done();
      else child.stdout!.once("end", done).once("error", done);
      if (child.stderr!.readableEnded) done();
      else child.stderr!.once("end", done).once("error", done);
    });
    child.once("error", () => resolve({ code: null, signal: null }));
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
  };
  return {
    process: child,
    port,
    apiKey: apiKey ?? "",
    origin: `http://127.0.0.1:${port}`,
    output: () => all,
    stdout: () => out,
    stderr: () => err,
    exited,
    stop,
  };
}

export interface EngineResponse {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  /** The body as UTF-8 text (invalid sequences replaced); `bytes` holds it as sent. */
  body: string;
  bytes: Buffer;
  /** false when the connection closed before the body was complete */
  complete: boolean;
  /** milliseconds from sending the request to receiving the response head */
  headMs: number;
}

export interface EngineRequestOptions {
  body?: unknown;
  /** The key sent as "Bearer <key>"; default the engine's own, null for none. */
  key?: string | null;
  headers?: Record<string, string>;
  timeoutMs?: number;
  /** Called with each body chunk as it arrives. */
  onChunk?: (chunk: Buffer) => void;
}

/** One request to an engine on a fresh connection; the whole body as UTF-8 text. */
export function engineRequest(engine: Pick<RunningEngine, "port" | "apiKey">, method: string, path: string, o: EngineRequestOptions = {}): Promise<EngineResponse> {
  const key = o.key === undefined ? engine.apiKey : o.key;
  const headers: Record<string, string> = { ...(o.headers ?? {}) };
  if (key !== null && key !== "") headers.Authorization = `Bearer ${key}`;
  const payload = o.body === undefined ? undefined : typeof o.body === "string" ? o.body : JSON.stringify(o.body);
  if (payload !== undefined) headers["Content-Type"] = "application/json";
  return new Promise((resolve, reject) => {
    const sent = performance.now();
    const r = request({ host: "127.0.0.1", port: engine.port, path, method, headers, agent: false }, (res) => {
      const headMs = performance.now() - sent;
      const parts: Buffer[] = [];
      res.on("data", (d: Buffer) => {
        parts.push(d);
        o.onChunk?.(d);
      });
      // "close" comes after the end and after a cut-off body alike.
      res.on("close", () => {
        const bytes = Buffer.concat(parts);
        resolve({ status: res.statusCode ?? 0, headers: res.headers, body: bytes.toString("utf8"), bytes, complete: res.complete, headMs });
      });
      res.on("error", () => {});
    });
    r.on("error", reject);
    r.setTimeout(o.timeoutMs ?? 30_000, () => r.destroy(new Error(`${method} ${path}: timeout`)));
    r.end(payload);
  });
}

/** Polls /health until 200; fails early (with the log) when the process ends first. */
export async function waitForHealth(engine: RunningEngine, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  let ended = false;
  void engine.exited.then(() => (ended = true));
  for (;;) {
    if (ended) throw new Error(`the engine exited before it was healthy:\n${engine.output()}`);
    try {
      const r = await engineRequest(engine, "GET", "/health", { key: null, timeoutMs: 3_000 });
      if (r.status === 200) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`the engine was not healthy within ${timeoutMs} ms:\n${engine.output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Spawns and waits for /health 200; stops the process when that fails. */
export async function startEngine(o: SpawnEngineOptions, timeoutMs = 30_000): Promise<RunningEngine> {
  const engine = await spawnEngine(o);
  try {
    await waitForHealth(engine, timeoutMs);
  } catch (e) {
    await engine.stop();
    throw e;
  }
  return engine;
}

/**
 * The data payloads of a server-sent-events body, in order (lines joined with "\n").
 * Throws on invalid UTF-8 so a stream of broken text cannot pass unnoticed.
 */
export function parseSse(body: string | Buffer): string[] {
  const text = typeof body === "string" ? body : new TextDecoder("utf-8", { fatal: true }).decode(body);
  const events: string[] = [];
  for (const block of text.replace(/\r\n?/g, "\n").split("\n\n")) {
    const data = block
      .split("\n")
      .filter((l) => l.startsWith("data:"))
      .map((l) => l.slice(5).replace(/^ /, ""));
    if (data.length > 0) events.push(data.join("\n"));
  }
  return events;
}
