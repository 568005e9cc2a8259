// A scripted engine host behind the real NativeBridge: engines that start on
// cue, a status table, and proxied answers delivered as chunk events. The real
// host cannot crash an engine or cut an answer at a chosen byte; this can.
import { NativeBridge, encodeBase64 } from "../../bridge";
import { FakeTransport } from "../../bridge/test-support/fake-transport";

export interface FakeAnswer {
  status?: number;
  /** Body pieces, each sent as one chunk event. */
  chunks?: Array<string | Uint8Array>;
  /** Final event error ("dropped: ..."), after the chunks. */
  error?: string;
  /** Reject the fetch itself with this "code: message". */
  reject?: string;
  /** Leave the stream open until cancelled. */
  hold?: boolean;
}

export interface FakeEngine {
  id: string;
  role: string;
  state: "starting" | "ready" | "exited";
  exitCode?: number;
  args: Record<string, unknown>;
}

export class FakeHost {
  readonly transport = new FakeTransport();
  readonly bridge = new NativeBridge(this.transport);
  readonly engines: FakeEngine[] = [];
  readonly stopped: string[] = [];
  readonly fetches: Array<{ id: string; path: string; body: unknown; requestId: string }> = [];
  readonly cancels: string[] = [];
  /** Per start: a rejection text, or log lines to emit before succeeding. */
  startScript: Array<{ reject?: string; log?: string[] }> = [];
  answers = new Map<string, FakeAnswer[] | ((body: unknown) => FakeAnswer)>();
  private serial = 0;
  private open = new Map<string, () => void>();

  constructor() {
    this.transport
      .on("engine_start", (args) => this.start(args))
      .on("engine_stop", (args) => {
        const id = String(args.id);
        this.stopped.push(id);
        const i = this.engines.findIndex((e) => e.id === id);
        if (i >= 0) this.engines.splice(i, 1);
        return null;
      })
      .on("engine_status", () => this.engines.map(({ args: _a, ...e }) => ({ pid: 1, variant: "haswell", ...e })))
      .on("engine_fetch", (args) => this.fetch(args))
      .on("engine_cancel", (args) => {
        const id = String(args.requestId);
        this.cancels.push(id);
        this.open.get(id)?.();
        return null;
      });
  }

  log(id: string, line: string): void {
    this.transport.emit("engine-log", { id, line });
  }

  live(): FakeEngine[] {
    return this.engines.filter((e) => e.state !== "exited");
  }

  startsOf(role?: string): Array<Record<string, unknown>> {
    return this.transport.callsOf("engine_start").filter((a) => role === undefined || a.role === role);
  }

  kill(id: string, exitCode?: number): void {
    const e = this.engines.find((x) => x.id === id);
    if (!e) return;
    e.state = "exited";
    if (exitCode !== undefined) e.exitCode = exitCode;
  }

  /** Answers for a path, used in order (the last one repeats), or made from the body. */
  answer(path: string, ...answers: FakeAnswer[]): this {
    this.answers.set(path, answers);
    return this;
  }

  answerWith(path: string, make: (body: unknown) => FakeAnswer): this {
    this.answers.set(path, make);
    return this;
  }

  private start(args: Record<string, unknown>): unknown {
    const script = this.startScript.shift() ?? {};
    const id = `${String(args.role)}-${++this.serial}`;
    for (const line of script.log ?? []) this.log(id, line);
    if (script.reject !== undefined) throw script.reject;
    this.engines.push({ id, role: String(args.role), state: "ready", args });
    return { id, pid: 100 + this.serial, variant: "haswell", startedMs: 5 };
  }

  private fetch(args: Record<string, unknown>): unknown {
    const id = String(args.id);
    const requestId = String(args.requestId);
    const path = String(args.path);
    const body = typeof args.bodyJson === "string" ? (JSON.parse(args.bodyJson) as unknown) : undefined;
    this.fetches.push({ id, path, body, requestId });
    const engine = this.engines.find((e) => e.id === id);
    if (!engine || engine.state === "exited") throw "egone: the engine is not running";
    const source = this.answers.get(path);
    let answer: FakeAnswer;
    if (typeof source === "function") answer = source(body);
    else answer = (source && (source.length > 1 ? source.shift() : source[0])) ?? { status: 404, chunks: [] };
    if (answer.reject !== undefined) throw answer.reject;
    const emit = (payload: Record<string, unknown>): void => this.transport.emit("engine-chunk", { requestId, ...payload });
    // After the head, as the host does.
    setTimeout(() => {
      for (const c of answer.chunks ?? []) {
        const bytes = typeof c === "string" ? new TextEncoder().encode(c) : c;
        emit({ base64: encodeBase64(bytes), done: false });
      }
      if (answer.hold) {
        this.open.set(requestId, () => emit({ base64: "", done: true }));
        return;
      }
      emit({ base64: "", done: true, ...(answer.error ? { error: answer.error } : {}) });
    }, 0);
    return { status: answer.status ?? 200, contentType: "application/json" };
  }
}

/** One server-sent event per object (or raw text). */
export function sse(...events: Array<unknown>): string {
  return events.map((e) => `data: ${typeof e === "string" ? e : JSON.stringify(e)}\n\n`).join("");
}

export const delta = (d: Record<string, unknown>, extra: Record<string, unknown> = {}): unknown => ({
  choices: [{ index: 0, finish_reason: null, delta: d }],
  ...extra,
});

export const finished = (reason: string, timings?: Record<string, number>): unknown => ({
  choices: [{ index: 0, finish_reason: reason, delta: {} }],
  ...(timings ? { timings } : {}),
});

/** Drains a chat stream: the events, and the error it failed with (if any). */
export async function drain<T>(stream: AsyncIterable<T>): Promise<{ events: T[]; error: unknown }> {
  const events: T[] = [];
  try {
    for await (const e of stream) events.push(e);
    return { events, error: undefined };
  } catch (e) {
    return { events, error: e };
  }
}
