// The one chat engine process: what it was started with, whether the vision
// projector is attached, and the answers and warm-ups sent to it.
import { NativeError, type EngineResponse } from "../bridge";
import { Chain, Pending } from "./chain";
import {
  buildChatBody,
  textOf,
  validateChatRequest,
  type ChatMessage,
  type ChatRequest,
  type ImageFiles,
  type Thinking,
} from "./chat-request";
import { EngineError } from "./engine-error";
import { EventStream } from "./event-stream";
import { httpError } from "./http-error";
import {
  DEFAULT_THREADS,
  ENGINE_TAG,
  chatStartArgs,
  describeLoad,
  configKey,
  variantOf,
  type LoadDescription,
  type LoadConfig,
  type VisionConfig,
} from "./load-config";
import type { EngineSidecar } from "./sidecar";
import { SseParser } from "../bridge/sse";
import { finalThinkText, splitThink } from "./think";

export type StopReason = "eos" | "length" | "context_full" | "aborted";

export interface AnswerMetrics {
  promptTokens: number;
  cachedTokens: number;
  generatedTokens: number;
  timeToFirstTokenMs: number | null;
  promptMs: number;
  generationMs: number;
  promptTokensPerSecond: number;
  tokensPerSecond: number;
  contextUsed: number;
}

export interface ChatResult {
  text: string;
  reasoning: string;
  stopReason: StopReason;
  metrics: AnswerMetrics;
  /** Whether the engine sent its timings; without them the figures are zeros and delta counts. */
  timingsReported: boolean;
}

export type ChatEvent =
  | { type: "reasoning"; text: string }
  | { type: "token"; text: string }
  | { type: "done"; result: ChatResult };

export interface Server {
  id: string;
  withVision: boolean;
}

interface Running {
  settled: Promise<void>;
  abort(): void;
}

export interface ChatEngineOptions {
  images: ImageFiles;
  defaultThreads?: number;
  now?: () => number;
}

type Timings = Record<string, unknown>;
const num = (t: Timings | null, key: string): number => {
  const v = t?.[key];
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
};

/** How the answer ended, from the engine's finish reason and counts. */
export function stopReasonOf(finishReason: string | null, timings: Timings | null, contextTokens: number): StopReason {
  if (finishReason !== "length") return "eos";
  const used = num(timings, "prompt_n") + num(timings, "cache_n") + num(timings, "predicted_n");
  return contextTokens > 0 && used >= contextTokens - 2 ? "context_full" : "length";
}

export function metricsOf(timings: Timings | null, deltas: number, firstTokenMs: number | null): AnswerMetrics {
  const prompt = num(timings, "prompt_n");
  const cached = num(timings, "cache_n");
  const predicted = timings !== null && typeof timings.predicted_n === "number" ? num(timings, "predicted_n") : deltas;
  return {
    promptTokens: prompt + cached,
    cachedTokens: cached,
    generatedTokens: predicted,
    timeToFirstTokenMs: firstTokenMs,
    promptMs: num(timings, "prompt_ms"),
    generationMs: num(timings, "predicted_ms"),
    promptTokensPerSecond: num(timings, "prompt_per_second"),
    tokensPerSecond: num(timings, "predicted_per_second"),
    contextUsed: prompt + cached + predicted,
  };
}

/** The longest common start of two texts. */
export function commonPrefix(a: string, b: string): string {
  let i = 0;
  const n = Math.min(a.length, b.length);
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return a.slice(0, i);
}

/** The rendered conversation up to the start of the next message. */
export function sharedPrefix(first: string, second: string): string {
  const common = commonPrefix(first, second);
  const cut = common.lastIndexOf("<|im_start|>");
  if (cut <= 0) {
    throw new EngineError("invalid_request", "The start of the conversation could not be separated from the next message.");
  }
  return common.slice(0, cut);
}

const notLoaded = (): EngineError => new EngineError("not_loaded", "No chat model is loaded.");
const visionBusy = (): EngineError =>
  new EngineError("busy", "An answer is being written; the vision projector cannot change now.");

export class ChatEngine {
  private readonly sidecar: EngineSidecar;
  private readonly images: ImageFiles;
  private readonly now: () => number;
  readonly defaultThreads: number;
  private config: LoadConfig | null = null;
  private vision: VisionConfig | null = null;
  private server: Server | null = null;
  private variant: string | null = null;
  private epoch = 0;
  private running: Running | null = null;
  private readonly chain = new Chain();
  private readonly pending = new Pending<LoadDescription>();

  constructor(sidecar: EngineSidecar, options: ChatEngineOptions) {
    this.sidecar = sidecar;
    this.images = options.images;
    this.now = options.now ?? (() => performance.now());
    this.defaultThreads = options.defaultThreads ?? DEFAULT_THREADS;
  }

  isLoaded(): boolean {
    return this.config !== null;
  }

  isVisionLoaded(): boolean {
    return this.vision !== null;
  }

  cpuVariant(): string | null {
    return this.variant;
  }

  stateTag(): string {
    return `llama-server-${ENGINE_TAG}`;
  }

  /** The context of the loaded model; 0 when none. */
  contextTokens(): number {
    return this.config?.contextTokens ?? 0;
  }

  currentServer(): Server | null {
    return this.server;
  }

  load(config: LoadConfig): Promise<LoadDescription> {
    const key = configKey(config);
    return this.pending.share(key, () =>
      this.chain.run(async () => {
        if (this.config && configKey(this.config) === key) return describeLoad(this.variant, 0);
        if (this.config || this.server || this.running) await this.releaseAll();
        const t = this.now();
        config.onProgress?.(0);
        this.epoch++;
        try {
          this.server = await this.startServer(config, null);
        } catch (e) {
          this.config = null;
          throw e;
        }
        this.config = config;
        this.vision = null;
        config.onProgress?.(1);
        return describeLoad(this.variant, Math.round(this.now() - t));
      }),
    );
  }

  async unload(): Promise<void> {
    this.running?.abort();
    await this.chain.run(() => this.releaseAll());
  }

  /** Aborts the running answer and waits until it has settled. */
  async abort(): Promise<void> {
    const running = this.running;
    if (!running) return;
    running.abort();
    await running.settled;
  }

  attachVision(vision: VisionConfig): Promise<void> {
    return this.chain.run(async () => {
      const config = this.config;
      if (!config) throw new EngineError("not_loaded", "Load the chat model before attaching the vision projector.");
      if (
        this.vision &&
        this.vision.projectorPath === vision.projectorPath &&
        this.vision.imageMaxTokens === vision.imageMaxTokens &&
        this.server?.withVision
      ) {
        return;
      }
      if (this.running) throw visionBusy();
      await this.stopServer();
      this.vision = null;
      this.server = await this.startServer(config, vision);
      this.vision = vision;
    });
  }

  detachVision(): Promise<void> {
    return this.chain.run(async () => {
      if (!this.vision) return;
      if (this.running) throw visionBusy();
      this.vision = null;
      if (this.server?.withVision) await this.stopServer();
    });
  }

  /** Forgets an engine that died, and removes it from the host's table. */
  markDead(id: string): void {
    if (this.server?.id !== id) return;
    this.epoch++;
    this.server = null;
    this.config = null;
    this.vision = null;
    void this.sidecar.stop(id);
  }

  ensureServer(): Promise<Server> {
    if (this.server) return Promise.resolve(this.server);
    const epoch = this.epoch;
    return this.chain.run(() => this.serverNow(epoch));
  }

  chat(request: ChatRequest): EventStream<ChatEvent> {
    const stream = new EventStream<ChatEvent>();
    const invalid = validateChatRequest(request, {
      loaded: this.config !== null,
      running: this.running !== null,
      vision: this.vision !== null,
    });
    if (invalid) {
      stream.fail(invalid);
      return stream;
    }
    let aborted = false;
    let requestId: string | null = null;
    let response: EngineResponse | null = null;
    let resolveAbort!: (value: "aborted") => void;
    const abortSignal = new Promise<"aborted">((resolve) => (resolveAbort = resolve));
    let settle!: () => void;
    const settled = new Promise<void>((resolve) => (settle = resolve));
    const running: Running = {
      settled,
      abort: () => {
        if (aborted) return;
        aborted = true;
        resolveAbort("aborted");
        if (response) void response.cancel().catch(() => undefined);
        else if (requestId !== null) void this.sidecar.cancel(requestId);
      },
    };
    this.running = running;
    const contextTokens = this.config?.contextTokens ?? 0;

    const start = this.now();
    let firstTokenMs: number | null = null;
    let reasoning = "";
    let content = "";
    let sent = 0;
    let deltas = 0;
    let timings: Timings | null = null;
    let finishReason: string | null = null;
    let serverId: string | null = null;

    const firstToken = (): void => {
      if (firstTokenMs === null) firstTokenMs = Math.round(this.now() - start);
    };
    const finish = (reason: StopReason): void => {
      const text = finalThinkText(content);
      if (text.length > sent && reason !== "aborted") stream.push({ type: "token", text: text.slice(sent) });
      stream.push({
        type: "done",
        result: { text, reasoning, stopReason: reason, metrics: metricsOf(timings, deltas, firstTokenMs), timingsReported: timings !== null },
      });
      stream.close();
    };
    const handle = (data: string): boolean => {
      if (data === "[DONE]") return true;
      let event: Record<string, unknown>;
      try {
        const parsed = JSON.parse(data) as unknown;
        if (typeof parsed !== "object" || parsed === null) throw new Error("not an object");
        event = parsed as Record<string, unknown>;
      } catch {
        throw new EngineError("engine_failure", "The inference engine sent an answer that could not be read.", {
          raw: data.slice(0, 200),
        });
      }
      if (event.error !== undefined) throw httpError(500, JSON.stringify({ error: event.error }));
      if (typeof event.timings === "object" && event.timings !== null) timings = event.timings as Timings;
      const choice = Array.isArray(event.choices) ? (event.choices[0] as Record<string, unknown> | undefined) : undefined;
      if (!choice || typeof choice !== "object") return false;
      if (typeof choice.finish_reason === "string") finishReason = choice.finish_reason;
      const delta = (typeof choice.delta === "object" && choice.delta !== null ? choice.delta : {}) as Record<string, unknown>;
      if (typeof delta.reasoning_content === "string" && delta.reasoning_content.length > 0) {
        reasoning += delta.reasoning_content;
        deltas++;
        firstToken();
        stream.push({ type: "reasoning", text: delta.reasoning_content });
      }
      if (typeof delta.content === "string" && delta.content.length > 0) {
        content += delta.content;
        deltas++;
        const split = splitThink(content);
        if (split.decided && split.text.length > sent) {
          firstToken();
          stream.push({ type: "token", text: split.text.slice(sent) });
          sent = split.text.length;
        }
      }
      return false;
    };

    const run = async (): Promise<void> => {
      const server = await Promise.race([this.ensureServer(), abortSignal]);
      if (server === "aborted") return finish("aborted");
      serverId = server.id;
      const body = await buildChatBody(request, this.images);
      if (aborted) return finish("aborted");
      requestId = this.sidecar.newRequestId();
      response = await this.sidecar.stream({
        id: server.id,
        requestId,
        method: "POST",
        path: "/v1/chat/completions",
        bodyJson: JSON.stringify(body),
      });
      if (aborted) {
        await response.cancel().catch(() => undefined);
        return finish("aborted");
      }
      if (response.status !== 200) {
        const text = await readAll(response);
        throw httpError(response.status, text);
      }
      const parser = new SseParser();
      let doneSeen = false;
      for await (const chunk of response.body) {
        for (const data of parser.push(chunk)) if (handle(data)) doneSeen = true;
      }
      if (!doneSeen) for (const data of parser.flush()) if (handle(data)) doneSeen = true;
      if (aborted) return finish("aborted");
      if (!doneSeen && finishReason === null) {
        throw new NativeError("dropped", "the connection closed before the answer was complete");
      }
      finish(stopReasonOf(finishReason, timings, contextTokens));
    };

    void run()
      .catch(async (e: unknown) => {
        if (aborted) return finish("aborted");
        stream.fail(await this.finalFailure(e, serverId));
      })
      .catch((e: unknown) => stream.fail(e))
      .finally(() => {
        if (this.running === running) this.running = null;
        settle();
      });
    return stream;
  }

  /** Puts the shared start of a conversation into the engine's prompt cache. */
  warmPrefix(messages: ChatMessage[], thinking: Pick<Thinking, "enabled">): Promise<{ tokens: number; ms: number }> {
    return this.chain.run(async () => {
      if (!this.config) throw notLoaded();
      if (this.running) throw new EngineError("busy", "An answer is being written.");
      const server = await this.serverNow();
      const t = this.now();
      const base = messages.map((m) => ({ role: m.role, content: textOf(m.content) }));
      const render = async (next: string): Promise<string> => {
        const reply = await this.sidecar.request(server.id, "/apply-template", {
          body: { messages: [...base, { role: "user", content: next }], chat_template_kwargs: { enable_thinking: thinking.enabled } },
        });
        if (reply.status !== 200) throw httpError(reply.status, reply.text);
        const prompt = (reply.json as { prompt?: unknown } | null)?.prompt;
        return typeof prompt === "string" ? prompt : "";
      };
      const prefix = sharedPrefix(await render("A"), await render("B"));
      const reply = await this.sidecar.request(server.id, "/completion", {
        body: { prompt: prefix, n_predict: 0, cache_prompt: true },
      });
      if (reply.status !== 200) throw httpError(reply.status, reply.text);
      const evaluated = (reply.json as { tokens_evaluated?: unknown } | null)?.tokens_evaluated;
      return { tokens: typeof evaluated === "number" ? evaluated : 0, ms: Math.round(this.now() - t) };
    });
  }

  // -- internals ----------------------------------------------------------------

  private async finalFailure(error: unknown, serverId: string | null): Promise<EngineError> {
    const native =
      error instanceof NativeError ? error : error instanceof EngineError && error.cause instanceof NativeError ? error.cause : null;
    if (native && serverId !== null) {
      const death = native.code === "dropped" ? await this.sidecar.deathAfterDrop(serverId) : await this.sidecar.deathOf(serverId);
      if (death || native.code === "egone") {
        this.markDead(serverId);
        return new EngineError(death?.kind ?? "engine_failure", "The inference engine stopped unexpectedly.", {
          raw: death?.raw ?? native.message,
          cause: error,
        });
      }
    }
    if (error instanceof EngineError) return error;
    const message = error instanceof Error ? error.message : String(error);
    return new EngineError("engine_failure", "The inference engine stopped while answering.", { raw: message, cause: error });
  }

  /** The server, started when missing; for use on the chain only. */
  private async serverNow(epoch?: number): Promise<Server> {
    if ((epoch !== undefined && epoch !== this.epoch) || !this.config) throw notLoaded();
    if (this.server) return this.server;
    this.server = await this.startServer(this.config, this.vision);
    return this.server;
  }

  private async startServer(config: LoadConfig, vision: VisionConfig | null): Promise<Server> {
    const { started } = await this.sidecar.start(chatStartArgs(config, vision, this.defaultThreads));
    this.variant = variantOf(started.variant);
    return { id: started.id, withVision: vision !== null };
  }

  private async stopServer(): Promise<void> {
    const server = this.server;
    this.server = null;
    if (server) await this.sidecar.stop(server.id);
  }

  private async releaseAll(): Promise<void> {
    this.epoch++;
    const running = this.running;
    if (running) {
      running.abort();
      await running.settled;
    }
    this.config = null;
    this.vision = null;
    await this.stopServer();
  }
}

async function readAll(response: EngineResponse): Promise<string> {
  const decoder = new TextDecoder();
  let text = "";
  try {
    for await (const chunk of response.body) text += decoder.decode(chunk, { stream: true });
  } catch {
    // An error answer cut short still says what it can.
  }
  return text + decoder.decode();
}
