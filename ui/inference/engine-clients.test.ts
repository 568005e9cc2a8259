// The engine clients over the real bridge and a scripted host: what is started
// with which arguments, how answers are read, and how failures are reported.
import { describe, expect, it } from "vitest";
import { ChatEngine, type ChatEvent } from "./chat-engine";
import type { ChatRequest } from "./chat-request";
import { EmbeddingEngine } from "./embedding-engine";
import { EngineError } from "./engine-error";
import { EngineSidecar } from "./sidecar";
import { FakeHost, delta, drain, finished, sse } from "./test-support/fake-host";
import { settle } from "./test-support/fake-timer";

const sampling = { temperature: 0.7, topP: 0.9, topK: 40, minP: 0.05, presencePenalty: 0, repetitionPenalty: 1.1 };
const ask = (over: Partial<ChatRequest> = {}): ChatRequest => ({
  messages: [{ role: "user", content: "Hi" }],
  thinking: { enabled: false },
  sampling,
  maxTokens: 64,
  ...over,
});
const noImages = { stat: async () => null, read: async () => new Uint8Array() };

function setup() {
  const host = new FakeHost();
  const sidecar = new EngineSidecar(host.bridge);
  const chat = new ChatEngine(sidecar, { images: noImages });
  const embedder = new EmbeddingEngine(sidecar);
  return { host, sidecar, chat, embedder };
}

const kindAndMessage = (e: unknown) => (e instanceof EngineError ? `${e.kind}: ${e.message}` : String(e));
const tokens = (events: ChatEvent[]) => events.filter((e) => e.type === "token").map((e) => (e as { text: string }).text);
const doneOf = (events: ChatEvent[]) => (events.at(-1) as Extract<ChatEvent, { type: "done" }>).result;

describe("sidecar", () => {
  it("reports a start refused with enoent as a missing file whatever the log says", async () => {
    const { host, sidecar } = setup();
    host.startScript.push({ reject: "enoent: the model file does not exist", log: ["out of memory"] });
    const e = await sidecar.start({ role: "chat", modelPath: "m", contextTokens: 512, threads: 1 }).catch((x) => x);
    expect(kindAndMessage(e)).toBe("file_missing: The model file is missing.");
  });

  it("classifies a failed start by its message and the lines logged meanwhile, with paths hidden", async () => {
    const { host, sidecar } = setup();
    host.startScript.push({
      reject: "estart: exit code 1",
      log: ["llama_model_load: loading /home/ann/.local/share/Velmora/models/core.gguf", "ggml: failed to allocate buffer"],
    });
    const e = (await sidecar.start({ role: "chat", modelPath: "m", contextTokens: 512, threads: 1 }).catch((x) => x)) as EngineError;
    expect(e.kind).toBe("out_of_memory");
    expect(e.raw).toBe(
      "estart: exit code 1\n--- engine log (last 2 lines) ---\nllama_model_load: loading <path>/core.gguf\nggml: failed to allocate buffer",
    );
  });

  it.each<[string, (h: FakeHost) => void, string | null, string | null]>([
    ["alive", () => undefined, null, null],
    ["exited with an out-of-memory code", (h) => h.kill("chat-1", 3221225495), "out_of_memory", "The engine process exited with code 3221225495."],
    ["exited after logging an allocation failure", (h) => (h.log("chat-1", "failed to allocate 9 GiB"), h.kill("chat-1", 1)), "out_of_memory", "The engine process exited with code 1."],
    ["exited with code 1 and nothing telling", (h) => h.kill("chat-1", 1), "engine_failure", "The engine process exited with code 1."],
    ["exited without a code", (h) => h.kill("chat-1"), "engine_failure", "The engine process exited."],
    ["gone from the table", (h) => h.engines.splice(0), "engine_failure", "The engine process is gone."],
  ])("death check: %s", async (_name, act, kind, first) => {
    const { host, sidecar } = setup();
    await sidecar.start({ role: "chat", modelPath: "m", contextTokens: 512, threads: 1 });
    act(host);
    const death = await sidecar.deathOf("chat-1");
    expect(death?.kind ?? null).toBe(kind);
    expect(death?.raw.split("\n")[0] ?? null).toBe(first);
  });

  it("keeps the last 400 log lines", async () => {
    const { host, sidecar } = setup();
    await sidecar.start({ role: "chat", modelPath: "m", contextTokens: 512, threads: 1 });
    for (let i = 0; i < 450; i++) host.log("chat-1", `line ${i}`);
    const lines = sidecar.linesOf("chat-1");
    expect(lines).toHaveLength(400);
    expect(lines[0]).toBe("line 50");
  });
});

describe("chat engine lifecycle", () => {
  it("starts with the fixed arguments, and one engine for two equal loads", async () => {
    const { host, chat } = setup();
    const progress: number[] = [];
    const config = { modelPath: "models/core.gguf", contextTokens: 2048, threads: 3, ubatch: 128, noRepack: true };
    const [a, b] = await Promise.all([chat.load({ ...config, onProgress: (f) => progress.push(f) }), chat.load({ ...config, onProgress: () => undefined })]);
    expect(a).toBe(b);
    expect(host.startsOf()).toEqual([
      {
        role: "chat",
        modelPath: "models/core.gguf",
        contextTokens: 2048,
        threads: 3,
        batchTokens: 128,
        extra: ["-np", "1", "-cram", "256", "--no-repack"],
      },
    ]);
    expect(progress).toEqual([0, 1]);
    expect(a.modelDescription).toBe("llama-server b11308 (haswell)");
    // The same config again is a no-op.
    expect((await chat.load(config)).loadMs).toBe(0);
    expect(host.startsOf()).toHaveLength(1);
  });

  it("restarts once to attach vision, and once more to detach it on the next request", async () => {
    const { host, chat } = setup();
    await chat.load({ modelPath: "m.gguf", contextTokens: 4096, flashAttention: "off" });
    const vision = { projectorPath: "p.gguf", imageMaxTokens: 256 };
    await chat.attachVision(vision);
    await chat.attachVision(vision);
    const starts = host.startsOf();
    expect(starts).toHaveLength(2);
    expect(starts[1]).toMatchObject({
      projectorPath: "p.gguf",
      flashAttention: false,
      batchTokens: 512,
      extra: ["-np", "1", "-cram", "256", "--image-max-tokens", "256"],
    });
    expect(host.stopped).toEqual(["chat-1"]);
    await chat.detachVision();
    expect(host.live()).toEqual([]);
    const server = await chat.ensureServer();
    expect(host.startsOf(). at(-1)).not.toHaveProperty("projectorPath");
    expect(server.withVision).toBe(false);
  });

  it("refuses vision without a model, and a failed load leaves nothing loaded", async () => {
    const { host, chat } = setup();
    expect(kindAndMessage(await chat.attachVision({ projectorPath: "p" }).catch((e) => e))).toBe(
      "not_loaded: Load the chat model before attaching the vision projector.",
    );
    host.startScript.push({ reject: "estart: exit code 1; unknown model architecture: 'x'" });
    expect(kindAndMessage(await chat.load({ modelPath: "m", contextTokens: 512 }).catch((e) => e))).toBe(
      "unsupported: This model is not supported by the inference engine.",
    );
    expect(chat.isLoaded()).toBe(false);
    expect(kindAndMessage(await chat.ensureServer().catch((e) => e))).toBe("not_loaded: No chat model is loaded.");
  });
});

describe("chat answers", () => {
  async function answer(chunks: string[], over: { error?: string; status?: number; context?: number } = {}) {
    const s = setup();
    s.host.answer("/v1/chat/completions", { chunks, ...(over.error ? { error: over.error } : {}), status: over.status ?? 200 });
    await s.chat.load({ modelPath: "m", contextTokens: over.context ?? 4096 });
    const result = await drain(s.chat.chat(ask()));
    return { ...s, ...result };
  }

  it("streams reasoning and tokens, drops an empty think block and reports metrics", async () => {
    const { events, error, host } = await answer([
      sse(delta({ role: "assistant", content: null })),
      sse(delta({ reasoning_content: "Let me see." })),
      sse(delta({ content: "<thi" }), delta({ content: "nk>\n\n</th" })),
      sse(delta({ content: "ink>\n\n" })),
      sse(delta({ content: "Hello" })),
      sse(delta({ content: " you" }, { timings: { prompt_n: 10, cache_n: 5, predicted_n: 3 } })),
      sse(finished("stop", { prompt_n: 10, cache_n: 5, predicted_n: 4, prompt_ms: 12, predicted_ms: 40, prompt_per_second: 800, predicted_per_second: 100 })),
      "data: [DONE]\n\n",
    ]);
    expect(error).toBeUndefined();
    expect(events.filter((e) => e.type !== "done")).toEqual([
      { type: "reasoning", text: "Let me see." },
      { type: "token", text: "Hello" },
      { type: "token", text: " you" },
    ]);
    const result = doneOf(events);
    expect(result).toMatchObject({ text: "Hello you", reasoning: "Let me see.", stopReason: "eos" });
    expect(result.metrics).toMatchObject({
      promptTokens: 15,
      cachedTokens: 5,
      generatedTokens: 4,
      promptMs: 12,
      generationMs: 40,
      promptTokensPerSecond: 800,
      tokensPerSecond: 100,
      contextUsed: 19,
    });
    expect(typeof result.metrics.timeToFirstTokenMs).toBe("number");
    expect((host.fetches[0]!.body as { stream: boolean }).stream).toBe(true);
  });

  it.each([
    [93, "length"],
    [94, "context_full"],
  ])("finish by length with 4000 + 0 + %d used of 4096 is %s", async (predicted, reason) => {
    const { events } = await answer([sse(delta({ content: "x" }), finished("length", { prompt_n: 4000, cache_n: 0, predicted_n: predicted }), "[DONE]")]);
    expect(doneOf(events).stopReason).toBe(reason);
  });

  it("counts deltas when the engine gives no timings, and ends normally on a finish reason without [DONE]", async () => {
    const { events, error } = await answer([sse(delta({ content: "a" }), delta({ content: "b" }), finished("stop"))]);
    expect(error).toBeUndefined();
    expect(doneOf(events).metrics.generatedTokens).toBe(2);
  });

  it("fails with the dropped error when neither [DONE] nor a finish reason came", async () => {
    const { events, error } = await answer([sse(delta({ content: "a" }))]);
    expect(tokens(events)).toEqual(["a"]);
    expect(kindAndMessage(error)).toBe("engine_failure: The inference engine stopped while answering.");
    expect((error as EngineError).raw).toBe("dropped: the connection closed before the answer was complete");
  });

  it.each<[string, string[], number, string]>([
    ["an unreadable event", ["data: {not json\n\n"], 200, "engine_failure: The inference engine sent an answer that could not be read."],
    ["an error event", [sse({ error: { code: 500, message: "failed to allocate KV cache", type: "server_error" } })], 200, "out_of_memory: The inference engine returned an error."],
    ["a context overflow", [JSON.stringify({ error: { code: 400, message: "too long", type: "exceed_context_size_error" } })], 400, "invalid_request: The conversation does not fit into the context window."],
  ])("maps %s", async (_name, chunks, status, expected) => {
    const { error } = await answer(chunks, { status });
    expect(kindAndMessage(error)).toBe(expected);
  });

  it("reports an engine that died mid-answer as a death, forgets it and removes it", async () => {
    const s = setup();
    s.host.answerWith("/v1/chat/completions", () => {
      s.host.log("chat-1", "ggml_aligned_malloc: insufficient memory");
      s.host.kill("chat-1", 1);
      return { chunks: [sse(delta({ content: "par" }))], error: "dropped: the response ended early" };
    });
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    const { error } = await drain(s.chat.chat(ask()));
    expect(kindAndMessage(error)).toBe("out_of_memory: The inference engine stopped unexpectedly.");
    expect((error as EngineError).raw).toMatch(/^The engine process exited with code 1\.\n--- engine log/);
    expect(s.chat.isLoaded()).toBe(false);
    expect(s.host.stopped).toContain("chat-1");
  });

  it("waits briefly for the host to notice an exit after a cut-off stream", async () => {
    const s = setup();
    s.host.answerWith("/v1/chat/completions", () => {
      s.host.log("chat-1", "std::bad_alloc");
      setTimeout(() => s.host.kill("chat-1", 134), 120);
      return { chunks: [sse(delta({ content: "par" }))], error: "dropped: the response ended early" };
    });
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    const { error } = await drain(s.chat.chat(ask()));
    expect(kindAndMessage(error)).toBe("out_of_memory: The inference engine stopped unexpectedly.");
  });

  it("treats a request to an engine the host no longer runs as a death", async () => {
    const s = setup();
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    s.host.engines.splice(0);
    const { error } = await drain(s.chat.chat(ask()));
    expect(kindAndMessage(error)).toBe("engine_failure: The inference engine stopped unexpectedly.");
    expect((error as EngineError).raw).toBe("The engine process is gone.");
  });

  it("refuses a second answer while one runs, and aborting ends it with what arrived", async () => {
    const s = setup();
    s.host.answer("/v1/chat/completions", { chunks: [sse(delta({ content: "Hel" }))], hold: true });
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    const first = s.chat.chat(ask());
    const second = await drain(s.chat.chat(ask()));
    expect(kindAndMessage(second.error)).toBe("busy: A generation is already running.");
    const it = first[Symbol.asyncIterator]();
    expect((await it.next()).value).toEqual({ type: "token", text: "Hel" });
    await s.chat.abort();
    const rest = await drain({ [Symbol.asyncIterator]: () => it });
    expect(rest.error).toBeUndefined();
    expect(doneOf(rest.events)).toMatchObject({ text: "Hel", stopReason: "aborted" });
    expect(s.host.cancels).toHaveLength(1);
  });

  it("aborted before the engine has started: done with aborted and no request sent", async () => {
    const s = setup();
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    // Attach then detach: the model stays loaded with no engine running.
    await s.chat.attachVision({ projectorPath: "p" });
    await s.chat.detachVision();
    expect(s.host.live()).toEqual([]);
    const stream = s.chat.chat(ask());
    const aborting = s.chat.abort();
    const { events, error } = await drain(stream);
    await aborting;
    expect(error).toBeUndefined();
    expect(doneOf(events).stopReason).toBe("aborted");
    expect(s.host.fetches).toEqual([]);
  });
});

describe("prompt warm-up", () => {
  it("renders twice, sends the shared start up to the last message opener, and returns the tokens", async () => {
    const s = setup();
    s.host.answerWith("/apply-template", (body) => {
      const msgs = (body as { messages: Array<{ role: string; content: string }> }).messages;
      return { chunks: [JSON.stringify({ prompt: msgs.map((m) => `<|im_start|>${m.role}\n${m.content}<|im_end|>\n`).join("") })] };
    });
    s.host.answer("/completion", { chunks: [JSON.stringify({ tokens_evaluated: 42 })] });
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    const out = await s.chat.warmPrefix([{ role: "system", content: [{ type: "text", text: "Doc" }] }], { enabled: false });
    expect(out.tokens).toBe(42);
    const renders = s.host.fetches.filter((f) => f.path === "/apply-template").map((f) => f.body);
    expect(renders).toEqual([
      { messages: [{ role: "system", content: "Doc" }, { role: "user", content: "A" }], chat_template_kwargs: { enable_thinking: false } },
      { messages: [{ role: "system", content: "Doc" }, { role: "user", content: "B" }], chat_template_kwargs: { enable_thinking: false } },
    ]);
    expect(s.host.fetches.at(-1)!.body).toEqual({ prompt: "<|im_start|>system\nDoc<|im_end|>\n", n_predict: 0, cache_prompt: true });
  });

  it("refuses a template with no message opener after the start", async () => {
    const s = setup();
    s.host.answer("/apply-template", { chunks: [JSON.stringify({ prompt: "plain text A" })] });
    await s.chat.load({ modelPath: "m", contextTokens: 4096 });
    expect(kindAndMessage(await s.chat.warmPrefix([], { enabled: false }).catch((e) => e))).toBe(
      "invalid_request: The start of the conversation could not be separated from the next message.",
    );
  });
});

describe("embeddings", () => {
  const vectors = (body: unknown, withIndex = true) => {
    const input = (body as { input: string[] }).input;
    const data = input.map((t, i) => ({ ...(withIndex ? { index: i } : {}), embedding: [t.length, 3, 4] }));
    return { chunks: [JSON.stringify({ data: withIndex ? data.reverse() : data })] };
  };

  it("probes the width at load and embeds 33 texts in batches of 16, 16 and 1, in order, at unit length", async () => {
    const s = setup();
    s.host.answerWith("/v1/embeddings", (b) => vectors(b));
    await s.embedder.load({ modelPath: "e.gguf", contextTokens: 512, threads: 2, noRepack: true });
    expect(s.host.startsOf("embed")).toEqual([
      { role: "embed", modelPath: "e.gguf", contextTokens: 512, threads: 2, batchTokens: 512, extra: ["-np", "1", "--pooling", "last", "--no-repack"] },
    ]);
    expect(s.embedder.dim()).toBe(3);
    const texts = Array.from({ length: 33 }, (_, i) => "x".repeat(i));
    const out = await s.embedder.embed(texts);
    const sizes = s.host.fetches.slice(1).map((f) => (f.body as { input: string[] }).input.length);
    expect(sizes).toEqual([16, 16, 1]);
    for (const [i, v] of out.entries()) {
      expect(v).toBeInstanceOf(Float32Array);
      expect(Math.hypot(...v)).toBeCloseTo(1, 5);
      expect(v[0]! / v[1]!).toBeCloseTo(i / 3, 4);
    }
  });

  it("keeps input order when the engine gives no index", async () => {
    const s = setup();
    s.host.answerWith("/v1/embeddings", (b) => vectors(b, false));
    await s.embedder.load({ modelPath: "e", contextTokens: 512 });
    const [a, b] = await s.embedder.embed(["", "xxxxxxxxxxxx"]);
    expect(Array.from(a!).map((x) => +x.toFixed(2))).toEqual([0, 0.6, 0.8]);
    expect(Array.from(b!).map((x) => +x.toFixed(3))).toEqual([0.923, 0.231, 0.308]);
  });

  it.each<[string, unknown, string]>([
    ["the wrong count", { data: [] }, "engine_failure: The search model returned the wrong number of vectors."],
    ["a vector with text", { data: [{ index: 0, embedding: ["a"] }] }, "engine_failure: The search model returned a vector that could not be read."],
  ])("refuses %s", async (_name, reply, expected) => {
    const s = setup();
    s.host.answer("/v1/embeddings", { chunks: [JSON.stringify({ data: [{ embedding: [1] }] })] }, { chunks: [JSON.stringify(reply)] });
    await s.embedder.load({ modelPath: "e", contextTokens: 512 });
    expect(kindAndMessage(await s.embedder.embed(["t"]).catch((e) => e))).toBe(expected);
  });

  it("stops the engine when the width probe fails, and reports a dead engine as the search model stopping", async () => {
    const s = setup();
    s.host.answer("/v1/embeddings", { chunks: [JSON.stringify({ data: [{ embedding: [] }] })] });
    expect(kindAndMessage(await s.embedder.load({ modelPath: "e", contextTokens: 512 }).catch((e) => e))).toBe(
      "engine_failure: The search model returned an empty vector.",
    );
    expect(s.host.live()).toEqual([]);
    expect(s.embedder.isLoaded()).toBe(false);

    s.host.answer("/v1/embeddings", { chunks: [JSON.stringify({ data: [{ embedding: [1] }] })] });
    await s.embedder.load({ modelPath: "e", contextTokens: 512 });
    s.host.kill("embed-2", 3221225495);
    expect(kindAndMessage(await s.embedder.embed(["t"]).catch((e) => e))).toBe("out_of_memory: The search model stopped unexpectedly.");
    expect(s.embedder.isLoaded()).toBe(false);
    await settle();
    expect(s.host.stopped).toContain("embed-2");
  });
});
