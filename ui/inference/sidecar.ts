// The UI side of the engine host: starts and stops engine processes, keeps
// their recent log lines, tells whether one died, and performs proxied
// requests. Every native failure leaves here as an EngineError.
import { NativeError, type EngineFetchArgs, type EngineLogLine, type EngineRecord, type EngineResponse, type EngineStartArgs, type EngineStarted } from "../bridge";
import { EngineError, classifyEngineLog, isOutOfMemoryExit, redactPaths, withLogTail, type EngineErrorKind } from "./engine-error";
import { trace } from "../bridge/trace";

export const LOG_LIMIT = 400;
const DEATH_WAIT_MS = 500;
const DEATH_POLL_MS = 50;

/** The bridge calls the sidecar uses. */
export interface SidecarBridge {
  engineStart(args: EngineStartArgs): Promise<EngineStarted>;
  engineStop(id: string): Promise<void>;
  engineStatus(): Promise<EngineRecord[]>;
  engineFetch(args: EngineFetchArgs): Promise<EngineResponse>;
  engineCancel(requestId: string): Promise<void>;
  onEngineLog(handler: (line: EngineLogLine) => void): () => void;
  engineLogReady(): Promise<void>;
  requestId(): string;
}

export interface LogEntry {
  at: number;
  id: string;
  line: string;
}

export interface DeathReport {
  kind: EngineErrorKind;
  raw: string;
}

export interface EngineReply {
  status: number;
  text: string;
  json: unknown;
}

export interface RequestOptions {
  method?: "GET" | "POST";
  body?: unknown;
}

/** Lets host events that were already sent reach their listeners first. */
export function yieldToEvents(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export class EngineSidecar {
  private readonly bridge: SidecarBridge;
  private readonly now: () => number;
  private log: LogEntry[] = [];
  private subscription: Promise<void> | null = null;

  constructor(bridge: SidecarBridge, now: () => number = () => Date.now()) {
    this.bridge = bridge;
    this.now = now;
  }

  async start(args: EngineStartArgs): Promise<{ started: EngineStarted; log: string[] }> {
    await this.ensureLog();
    const t = this.now();
    let started: EngineStarted;
    try {
      started = await this.bridge.engineStart(args);
    } catch (e) {
      const native = NativeError.from(e);
      const message = redactPaths(native.message);
      await yieldToEvents();
      const lines = this.linesSince(t);
      const kind: EngineErrorKind =
        native.code === "enoent" ? "file_missing" : classifyEngineLog([message, ...lines].join("\n"));
      throw new EngineError(kind, undefined, { raw: withLogTail(message, lines, 40), cause: native });
    }
    await yieldToEvents();
    return { started, log: this.linesOf(started.id) };
  }

  /** Stops an engine; a failure to stop is not the caller's problem. */
  async stop(id: string): Promise<void> {
    try {
      await this.bridge.engineStop(id);
    } catch {
      // Already gone, or the host cannot say: either way nothing is left to do.
    }
  }

  /** null while the engine runs; else what killed it, as far as can be told. */
  async deathOf(id: string): Promise<DeathReport | null> {
    let engines: EngineRecord[];
    try {
      engines = await this.bridge.engineStatus();
    } catch {
      return null;
    }
    const record = engines.find((e) => e.id === id);
    if (record && record.state !== "exited") return null;
    const lines = this.linesOf(id);
    let base: string;
    if (!record) base = "The engine process is gone.";
    else base = `The engine process exited${record.exitCode !== undefined ? ` with code ${record.exitCode}` : ""}.`;
    let kind: EngineErrorKind = "engine_failure";
    if (record?.exitCode !== undefined && isOutOfMemoryExit(record.exitCode)) kind = "out_of_memory";
    else if (classifyEngineLog(lines.join("\n")) === "out_of_memory") kind = "out_of_memory";
    return { kind, raw: withLogTail(base, lines, 20) };
  }

  /**
   * deathOf, asked again for a short while: the host notices an exit by
   * polling, so right after a cut-off stream a dead engine may still read as
   * running.
   */
  async deathAfterDrop(id: string, waitMs = DEATH_WAIT_MS): Promise<DeathReport | null> {
    const until = this.now() + waitMs;
    for (;;) {
      const death = await this.deathOf(id);
      if (death || this.now() >= until) return death;
      await new Promise((resolve) => setTimeout(resolve, DEATH_POLL_MS));
    }
  }

  async stream(args: EngineFetchArgs): Promise<EngineResponse> {
    try {
      trace("engine asked");
      const r = await this.bridge.engineFetch(args);
      trace("engine answered");
      return r;
    } catch (e) {
      const native = NativeError.from(e);
      const message =
        native.code === "egone" ? "The inference engine is not running." : "The inference engine could not be reached.";
      throw new EngineError("engine_failure", message, { raw: redactPaths(native.message), cause: native });
    }
  }

  async request(id: string, path: string, options: RequestOptions = {}): Promise<EngineReply> {
    const args: EngineFetchArgs = { id, requestId: this.bridge.requestId(), method: options.method ?? "POST", path };
    if (options.body !== undefined) args.bodyJson = JSON.stringify(options.body);
    const response = await this.stream(args);
    const parts: Uint8Array[] = [];
    let size = 0;
    try {
      for await (const chunk of response.body) {
        parts.push(chunk);
        size += chunk.length;
      }
    } catch (e) {
      const native = NativeError.from(e);
      throw new EngineError("engine_failure", "The inference engine stopped answering.", {
        raw: redactPaths(native.message),
        cause: native,
      });
    }
    const bytes = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      bytes.set(p, at);
      at += p.length;
    }
    const text = new TextDecoder().decode(bytes);
    let json: unknown = null;
    if (text.length > 0) {
      try {
        json = JSON.parse(text);
      } catch {
        json = null;
      }
    }
    return { status: response.status, text, json };
  }

  newRequestId(): string {
    return this.bridge.requestId();
  }

  /** Cancels a proxied request by id; errors are ignored. */
  async cancel(requestId: string): Promise<void> {
    try {
      await this.bridge.engineCancel(requestId);
    } catch {
      // Nothing in flight under that id any more.
    }
  }

  linesOf(id: string): string[] {
    return this.log.filter((e) => e.id === id).map((e) => e.line);
  }

  linesSince(at: number): string[] {
    return this.log.filter((e) => e.at >= at).map((e) => e.line);
  }

  private ensureLog(): Promise<void> {
    if (!this.subscription) {
      this.bridge.onEngineLog((l) => {
        this.log.push({ at: this.now(), id: l.id, line: redactPaths(l.line) });
        if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
      });
      // Without the log the engines still work; only the details get thinner.
      this.subscription = this.bridge.engineLogReady().catch(() => undefined);
    }
    return this.subscription;
  }
}
