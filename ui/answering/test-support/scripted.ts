// A clock moved by hand and an engine side that answers as a test scripts it;
// the real engine cannot stall, fail or stay busy on cue.
import { EngineError, EventStream, type ChatRequest, type ChatResult, type ModelProfile } from "../../inference";
import type { ChatEvent } from "../chat-types";
import type { ChatClock, ChatRuntime, EngineStreamEvent } from "../runtime";

export const settle = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

export class FakeClock implements ChatClock {
  private t = 0;
  private timers: Array<{ at: number; resolve: () => void }> = [];

  now(): number {
    return this.t;
  }

  sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.timers.push({ at: this.t + ms, resolve }));
  }

  /** Moves time forward, firing due sleeps in order and letting their work run. */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers.splice(this.timers.indexOf(due), 1);
      this.t = due.at;
      due.resolve();
    }
    this.t = end;
    await settle();
  }
}

export function result(text: string, stopReason: ChatResult["stopReason"] = "eos", reasoning = "", timingsReported = true): ChatResult {
  if (!timingsReported) {
    const zero = { promptTokens: 0, cachedTokens: 0, generatedTokens: 0, timeToFirstTokenMs: null, promptMs: 0, generationMs: 0, promptTokensPerSecond: 0, tokensPerSecond: 0, contextUsed: 0 };
    return { text, reasoning, stopReason, metrics: zero, timingsReported };
  }
  return {
    text,
    reasoning,
    stopReason,
    timingsReported,
    metrics: {
      promptTokens: 120,
      cachedTokens: 20,
      generatedTokens: 7,
      timeToFirstTokenMs: 42,
      promptMs: 30,
      generationMs: 90,
      promptTokensPerSecond: 400,
      tokensPerSecond: 77,
      contextUsed: 127,
    },
  };
}

/** One answer the test drives: tokens in, then done or a failure. */
export class ScriptedAnswer {
  readonly stream = new EventStream<EngineStreamEvent>();
  private text = "";

  constructor(readonly request: ChatRequest) {}

  token(text: string): void {
    this.text += text;
    this.stream.push({ type: "token", text });
  }

  reasoning(text: string): void {
    this.stream.push({ type: "reasoning", text });
  }

  /** `timed`: whether the engine reports its figures (it does not when stopped before it began). */
  finish(stopReason: ChatResult["stopReason"] = "eos", timed = true): void {
    this.stream.push({ type: "done", result: result(this.text, stopReason, "", timed) });
    this.stream.close();
  }

  fail(error: unknown): void {
    this.stream.fail(error);
  }
}

export class ScriptedRuntime implements ChatRuntime {
  answers: ScriptedAnswer[] = [];
  /** Called for every new answer; by default the answer stays open for the test. */
  onChat: ((answer: ScriptedAnswer) => void) | null = null;
  loaded = false;
  loadMs = 850;
  loadError: unknown = null;
  generations = 0;
  /** A generation the manager counts that no answer owns. */
  strayGeneration = false;
  resets = 0;
  failures: Array<{ phase: "load" | "generate"; error: unknown; modelId?: string }> = [];
  /** The model the last successful load brought in. */
  loadedId: "core" | "pro" | null = null;
  /** Makes the next `isGenerating` calls throw, as a manager in a broken state would. */
  generatingThrows = 0;
  prepared: Array<{ modelId: string; needsVision: boolean }> = [];
  aborts = 0;
  warmPrompt?: ChatRuntime["warmPrompt"];
  /** While set, a model load waits for it. */
  loadGate: Promise<void> | null = null;

  effectiveContext(profile: ModelProfile): number {
    return profile.contextTokens;
  }

  needsLoad(): boolean {
    return !this.loaded;
  }

  async prepareChat(modelId: string, options: { needsVision: boolean }): Promise<{ loadMs: number | null; fellBackToCpu: boolean }> {
    this.prepared.push({ modelId, needsVision: options.needsVision });
    if (this.loadGate) await this.loadGate;
    if (this.loadError !== null) throw this.loadError;
    const loadMs = this.loaded ? null : this.loadMs;
    this.loaded = true;
    this.loadedId = modelId === "pro" ? "pro" : "core";
    return { loadMs, fellBackToCpu: false };
  }

  isGenerating(): boolean {
    if (this.generatingThrows > 0) {
      this.generatingThrows--;
      throw new Error("engine state unreadable");
    }
    return this.generations > 0 || this.strayGeneration;
  }

  loadedChatModel(): "core" | "pro" | null {
    return this.loaded ? this.loadedId : null;
  }

  beginGeneration(): void {
    if (!this.loaded) throw new EngineError("not_loaded", "No chat model is loaded.");
    this.generations++;
  }

  endGeneration(): void {
    if (this.generations > 0) this.generations--;
  }

  resetBusy(): void {
    this.resets++;
    this.strayGeneration = false;
    this.generations = 0;
  }

  async recordFailure(phase: "load" | "generate", error: unknown, modelId?: string): Promise<void> {
    this.failures.push({ phase, error, ...(modelId !== undefined ? { modelId } : {}) });
  }

  chatEngine() {
    return {
      chat: (request: ChatRequest) => {
        const answer = new ScriptedAnswer(request);
        this.answers.push(answer);
        this.onChat?.(answer);
        return answer.stream;
      },
      abort: async () => {
        this.aborts++;
        const current = this.answers[this.answers.length - 1];
        current?.finish("aborted");
      },
    };
  }

  /** Every answer is given at once as these tokens. */
  answerWith(...tokens: string[]): this {
    this.onChat = (answer) => {
      for (const t of tokens) answer.token(t);
      answer.finish();
    };
    return this;
  }
}

export async function collect(stream: AsyncIterable<ChatEvent>): Promise<ChatEvent[]> {
  const events: ChatEvent[] = [];
  for await (const e of stream) events.push(e);
  return events;
}

/** Reads events as they come, so a test can act between them. */
export function follow(stream: AsyncIterable<ChatEvent>): { events: ChatEvent[]; ended: Promise<ChatEvent[]> } {
  const events: ChatEvent[] = [];
  const ended = (async () => {
    for await (const e of stream) events.push(e);
    return events;
  })();
  return { events, ended };
}

export const types = (events: ChatEvent[]): string[] =>
  events.map((e) => (e.type === "stage" ? `stage:${e.stage}` : e.type));
