// The test engines themselves: the generated GGUF models in the real llama-server, and the
// scripted fake engine, checked against the same HTTP contract as the real one.
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildModel, buildVocabulary, CHATML_TEMPLATE, EMBED_SHAPE, WORDS } from "../tools/test-models.mjs";
import {
  engineCommandLine,
  engineRequest,
  fakeEngineBinary,
  makeTempDir,
  makeTestModels,
  readRecord,
  requireRealEngine,
  spawnEngine,
  startEngine,
  writeFakeScript,
  parseSse,
  type FakeEngineScript,
  type RecordedRequest,
  type RecordedStart,
  type RunningEngine,
  type SpawnEngineOptions,
  type TestModels,
} from "./support/engine-tools";
import { repoRoot } from "./support/host";

interface ChatChunk {
  choices?: { finish_reason: string | null; index: number; delta: { role?: string; content?: string | null; reasoning_content?: string } }[];
  timings?: Record<string, number>;
  usage?: Record<string, number>;
  error?: { code: number; message: string; type: string };
  object?: string;
  id?: string;
}

/** A chat request with every field the UI sends. */
const chatBody = (extra: Record<string, unknown> = {}) => ({
  messages: [
    { role: "system", content: "You are terse." },
    { role: "user", content: "Say something." },
  ],
  stream: true,
  timings_per_token: true,
  max_tokens: 8,
  temperature: 0.8,
  top_p: 0.95,
  top_k: 40,
  min_p: 0.05,
  presence_penalty: 0,
  repeat_penalty: 1.1,
  seed: 42,
  stop: ["<|im_end|>"],
  chat_template_kwargs: { enable_thinking: true },
  reasoning_format: "auto",
  thinking_budget_tokens: 64,
  cache_prompt: true,
  ...extra,
});

/** Splits a streamed chat answer into its parsed chunks; the raw payloads stay in `data`. */
function readChatStream(bytes: Buffer): { data: string[]; chunks: ChatChunk[]; content: string; done: boolean } {
  const data = parseSse(bytes); // throws on invalid UTF-8
  const done = data.at(-1) === "[DONE]";
  const chunks = data.filter((d) => d !== "[DONE]").map((d) => JSON.parse(d) as ChatChunk);
  const content = chunks.map((c) => c.choices?.[0]?.delta.content ?? "").join("");
  return { data, chunks, content, done };
}

const tmp = makeTempDir("velmora-engine-tools-");
afterAll(() => rmSync(tmp, { recursive: true, force: true }));

describe("generated models", () => {
  it("are the same bytes for one seed and different for another, and small", () => {
    const a = buildModel("chat", 5);
    expect(buildModel("chat", 5).equals(a)).toBe(true);
    expect(buildModel("chat", 6).equals(a)).toBe(false);
    expect(buildModel("embed", 5).equals(buildModel("embed", 5))).toBe(true);
    expect(buildModel("embed", 5).equals(buildModel("embed", 6))).toBe(false);
    expect(a.length).toBeLessThan(4 * 1024 * 1024);
  });

  it("has a vocabulary without duplicates, with every byte token and ChatML's special tokens", () => {
    const v = buildVocabulary();
    expect(new Set(v.tokens).size).toBe(v.tokens.length);
    for (let b = 0; b < 256; b++) expect(v.tokens).toContain(`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`);
    for (const t of ["<s>", "</s>", "<unk>", "<|im_start|>", "<|im_end|>"]) expect(v.tokens).toContain(t);
    // Only whole words and the end token may be generated.
    const speakable = v.tokens.filter((_, i) => v.speakable[i]);
    expect(speakable.sort()).toEqual([...WORDS.map((w) => `\u2581${w}`), "<|im_end|>"].sort());
  });

  it("are written by the command line into a folder, and a bad seed is refused", () => {
    const dir = join(tmp, "cli");
    const ok = spawnSync(process.execPath, [join(repoRoot, "tools", "test-models.mjs"), dir, "--seed", "9"], { encoding: "utf8" });
    expect(ok.status).toBe(0);
    expect(readFileSync(join(dir, "chat.gguf")).equals(buildModel("chat", 9))).toBe(true);
    expect(readFileSync(join(dir, "embed.gguf")).equals(buildModel("embed", 9))).toBe(true);
    for (const bad of [["--seed"], ["--seed", "x"], ["--seed", "-1"], []]) {
      const r = spawnSync(process.execPath, [join(repoRoot, "tools", "test-models.mjs"), ...(bad.length ? [dir] : []), ...bad], { encoding: "utf8" });
      expect(r.status, bad.join(" ")).toBe(2);
      expect(r.stderr).toContain("usage:");
    }
  });
});

// ---- the fake engine's scripted behaviours ----

const running: RunningEngine[] = [];
afterAll(async () => {
  for (const e of running) await e.stop();
});

let fakeSerial = 0;
/** Writes the script into its own folder (with a record file) and spawns the fake on it. */
async function fake(script: FakeEngineScript, extra: Partial<SpawnEngineOptions> = {}) {
  const dir = join(tmp, `fake-${++fakeSerial}`);
  mkdirSync(dir, { recursive: true });
  const record = join(dir, "requests.jsonl");
  const model = writeFakeScript(dir, { record, ...script });
  const engine = await spawnEngine({ binary: fakeEngineBinary, model, ...extra });
  running.push(engine);
  return { engine, record, model };
}

/** Polls /health until it answers `status` (any status when undefined). */
async function until(engine: RunningEngine, status?: number, timeoutMs = 10_000): Promise<void> {
  const start = Date.now();
  for (;;) {
    const r = await engineRequest(engine, "GET", "/health", { key: null }).catch(() => null);
    if (r && (status === undefined || r.status === status)) return;
    if (Date.now() - start > timeoutMs) throw new Error(`/health never answered ${status ?? "at all"}:\n${engine.output()}`);
    await new Promise((res) => setTimeout(res, 20));
  }
}
const untilHealthy = (engine: RunningEngine, timeoutMs?: number) => until(engine, 200, timeoutMs);

describe("fake engine", () => {
  it("takes every argument the host passes and records its pid, argv, cwd and LLAMA_ variables", async () => {
    const extra = ["--no-repack", "-nr", "-np", "2", "--parallel", "3", "-cram", "0", "--cache-ram", "8", "--image-max-tokens", "512", "--pooling", "last"];
    const { engine, record, model } = await fake({}, { batchTokens: 64, flashAttention: true, embedding: true, extra, projector: "/x/proj.gguf", cwd: tmp });
    await untilHealthy(engine);
    // Logs like the real one once listening, including its masked key line.
    await expect.poll(() => engine.stderr()).toContain(`listening on http://127.0.0.1:${engine.port}`);
    expect(engine.stderr()).toContain(`api_keys: ****${engine.apiKey.slice(-4)}`);
    expect(engine.output()).not.toContain(engine.apiKey);
    const start = readRecord(record)[0] as RecordedStart;
    expect(start.type).toBe("start");
    expect(start.pid).toBe(engine.process.pid);
    expect(start.argv).toEqual(engineCommandLine({ port: engine.port, model, batchTokens: 64, flashAttention: true, embedding: true, extra, projector: "/x/proj.gguf" }));
    expect(start.argv).toContain("--mmproj");
    expect(start.cwd).toBe(tmp);
    expect(start.env).toEqual({ LLAMA_API_KEY: engine.apiKey });
  });

  it.each([
    [["--bogus"], "error: invalid argument: --bogus"],
    [["--host"], 'error while handling argument "--host": expected value for argument'],
    [["-c", "many"], 'error while handling argument "-c"'],
    [["-fa", "maybe"], 'error while handling argument "-fa"'],
    [["--pooling", "max"], 'error while handling argument "--pooling"'],
  ])("refuses %j with exit code 1", (args, message) => {
    const r = spawnSync(fakeEngineBinary, ["-m", "/nonexistent", ...args], { encoding: "utf8" });
    expect(r.status).toBe(1);
    expect(r.stderr).toContain(message);
  });

  it("fails to load a missing model file with exit code 1", () => {
    const r = spawnSync(fakeEngineBinary, ["--port", "1", "-m", join(tmp, "missing.gguf")], { encoding: "utf8" });
    expect(r.status).toBe(1);
    expect(r.stderr).toContain("error loading model");
  });

  it("prints the scripted lines with the key filled in and exits at once with the code", async () => {
    const started = Date.now();
    const { engine } = await fake({
      stdout: ["loaded CPU backend from /x/libggml-cpu-haswell.so", "key is {{apiKey}}"],
      stderr: ["srv  load: api_key: ****{{port}}"],
      exitCode: 3,
    });
    expect(await engine.exited).toEqual({ code: 3, signal: null });
    expect(Date.now() - started).toBeLessThan(5_000);
    expect(engine.stdout()).toBe(`loaded CPU backend from /x/libggml-cpu-haswell.so\nkey is ${engine.apiKey}\n`);
    expect(engine.stderr()).toBe(`srv  load: api_key: ****${engine.port}\n`);
  });

  it("exits with the code some time after it became healthy", async () => {
    const { engine } = await fake({ exitCode: 7, exitAfterMs: 1_500 });
    await untilHealthy(engine);
    expect(engine.process.exitCode).toBeNull();
    expect(await engine.exited).toEqual({ code: 7, signal: null });
  });

  it("answers 503 Loading model on every path while it is not healthy", async () => {
    const { engine: never } = await fake({ neverHealthy: true });
    const { engine: late } = await fake({ healthyAfterMs: 3_000 });
    await until(never);
    await until(late);
    for (const e of [never, late]) {
      for (const [path, key] of [["/health", null], ["/props", undefined], ["/props", null]] as const) {
        const r = await engineRequest(e, "GET", path, { key });
        expect(r.status, path).toBe(503);
        expect(JSON.parse(r.body)).toEqual({ error: { code: 503, message: "Loading model", type: "unavailable_error" } });
      }
    }
    // The late one comes up; the other never does.
    await untilHealthy(late);
    expect((await engineRequest(never, "GET", "/health", { key: null })).status).toBe(503);
  });

  it.each<[string, FakeEngineScript, [path: string, key: "none" | "wrong" | "right", status: number][]]>([
    ["enforces the key", {}, [["/health", "none", 200], ["/props", "none", 401], ["/props", "wrong", 401], ["/props", "right", 200], ["/slots", "none", 401], ["/slots", "right", 200]]],
    ["ignores the key", { ignoreKey: true }, [["/props", "none", 200], ["/props", "wrong", 200], ["/slots", "none", 200]]],
    ["refuses the key", { refuseKey: true }, [["/health", "none", 200], ["/props", "right", 401], ["/slots", "right", 401]]],
  ])("%s", async (_, script, cases) => {
    const { engine } = await fake(script);
    await untilHealthy(engine);
    for (const [path, key, status] of cases) {
      const r = await engineRequest(engine, "GET", path, { key: key === "none" ? null : key === "wrong" ? "0".repeat(64) : engine.apiKey });
      expect(r.status, `${path} ${key}`).toBe(status);
      if (status === 401) expect(JSON.parse(r.body)).toEqual({ error: { code: 401, message: "Invalid API Key", type: "authentication_error" } });
    }
  });

  it("streams the scripted tokens with the delay between chunks, cut by max_tokens", async () => {
    const { engine } = await fake({ tokens: ["Hé", "llo", " wörld", "!"], reasoning: ["think", "ing"], tokenDelayMs: 60 });
    await untilHealthy(engine);
    const arrivals: number[] = [];
    const r = await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody({ max_tokens: 3 }), onChunk: () => arrivals.push(Date.now()) });
    expect(r.status).toBe(200);
    expect(r.headers["content-type"]).toBe("text/event-stream");
    const s = readChatStream(r.bytes);
    expect(s.done).toBe(true);
    expect(s.chunks.map((c) => c.choices![0]!.delta)).toEqual([
      { role: "assistant", content: null },
      { reasoning_content: "think" },
      { reasoning_content: "ing" },
      { content: "Hé" },
      { content: "llo" },
      { content: " wörld" },
      {},
    ]);
    const last = s.chunks.at(-1)!;
    expect(last.choices![0]!.finish_reason).toBe("length");
    expect(last.timings).toMatchObject({ predicted_n: 5, cache_n: 0 });
    expect(last.timings!.prompt_n).toBeGreaterThan(0);
    // Five delayed pieces: the stream cannot have taken less than five delays.
    expect(arrivals.at(-1)! - arrivals[0]!).toBeGreaterThanOrEqual(4 * 60 - 10);
  });

  it("ends with stop, the scripted finish reason, or merged timings", async () => {
    const { engine } = await fake({ tokens: ["a", "b"] });
    const { engine: scripted } = await fake({ tokens: ["a"], finishReason: "length", timings: { prompt_n: 4000, predicted_n: 94 } });
    await untilHealthy(engine);
    await untilHealthy(scripted);
    const plain = readChatStream((await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody() })).bytes);
    expect(plain.content).toBe("ab");
    expect(plain.chunks.at(-1)!.choices![0]!.finish_reason).toBe("stop");
    const s = readChatStream((await engineRequest(scripted, "POST", "/v1/chat/completions", { body: chatBody() })).bytes);
    expect(s.chunks.at(-1)!.choices![0]!.finish_reason).toBe("length");
    expect(s.chunks.at(-1)!.timings).toMatchObject({ prompt_n: 4000, predicted_n: 94, cache_n: 0 });
  });

  it("stalls before the response head of a streamed answer", async () => {
    const { engine } = await fake({ firstTokenDelayMs: 1_500, tokens: ["x"] });
    await untilHealthy(engine);
    let slowDone = false;
    const slow = engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody() });
    void slow.then(() => (slowDone = true));
    // Other requests are answered meanwhile.
    expect((await engineRequest(engine, "GET", "/props")).status).toBe(200);
    expect(slowDone).toBe(false);
    const r = await slow;
    expect(r.headMs).toBeGreaterThanOrEqual(1_490);
    expect(readChatStream(r.bytes).content).toBe("x");
  });

  it("dies in the middle of a streamed answer", async () => {
    const { engine } = await fake({ tokens: ["a", "b", "c", "d"], dieAfterChunks: 3, dieExitCode: 9, tokenDelayMs: 20 });
    await untilHealthy(engine);
    const r = await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody() });
    expect(r.complete).toBe(false);
    const s = readChatStream(r.bytes);
    expect(s.done).toBe(false);
    expect(s.chunks).toHaveLength(3);
    expect(s.content).toBe("ab");
    expect(await engine.exited).toEqual({ code: 9, signal: null });
  });

  it("ends a stream with a scripted error event instead of [DONE]", async () => {
    const { engine } = await fake({ tokens: ["a"], streamError: { message: "boom", type: "server_error" } });
    await untilHealthy(engine);
    const s = readChatStream((await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody() })).bytes);
    expect(s.done).toBe(false);
    expect(s.chunks.at(-1)).toEqual({ error: { code: 500, message: "boom", type: "server_error" } });
  });

  it("answers a scripted path with the status and the server's error shape, the rest as usual", async () => {
    const { engine } = await fake({
      respond: {
        "/v1/chat/completions": { status: 400, error: { message: "request exceeds the available context size", type: "exceed_context_size_error", n_prompt_tokens: 600, n_ctx: 512 } },
        "/v1/embeddings": { status: 500, body: { anything: true } },
      },
    });
    await untilHealthy(engine);
    const chat = await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody() });
    expect(chat.status).toBe(400);
    expect(chat.headers["content-type"]).toBe("application/json; charset=utf-8");
    expect(JSON.parse(chat.body)).toEqual({
      error: { code: 400, message: "request exceeds the available context size", type: "exceed_context_size_error", n_prompt_tokens: 600, n_ctx: 512 },
    });
    const emb = await engineRequest(engine, "POST", "/v1/embeddings", { body: { input: "x" } });
    expect([emb.status, JSON.parse(emb.body)]).toEqual([500, { anything: true }]);
    // A scripted path still needs the key.
    expect((await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody(), key: null })).status).toBe(401);
    expect((await engineRequest(engine, "POST", "/tokenize", { body: { content: "hi" } })).status).toBe(200);
  });

  it("records every request with method, path, query, headers and body", async () => {
    const { engine, record } = await fake({});
    await untilHealthy(engine);
    await engineRequest(engine, "POST", "/slots/0?action=save", { body: { filename: "s.bin" } });
    await engineRequest(engine, "GET", "/props", { key: null });
    const requests = readRecord(record).filter((e): e is RecordedRequest => e.type === "request");
    const slot = requests.find((q) => q.path === "/slots/0")!;
    expect(slot).toMatchObject({ method: "POST", query: "action=save", body: '{"filename":"s.bin"}' });
    expect(slot.headers.authorization).toBe(`Bearer ${engine.apiKey}`);
    expect(slot.headers["content-type"]).toBe("application/json");
    const props = requests.find((q) => q.path === "/props")!;
    expect(props.headers.authorization).toBeUndefined();
  });

  it("gives byte-level tokens that detokenize back, and deterministic unit embeddings with --embedding", async () => {
    const { engine } = await fake({ embeddingSize: 12 }, { embedding: true });
    await untilHealthy(engine);
    const tok = JSON.parse((await engineRequest(engine, "POST", "/tokenize", { body: { content: "héllo ✓" } })).body) as { tokens: number[] };
    const back = JSON.parse((await engineRequest(engine, "POST", "/detokenize", { body: { tokens: tok.tokens } })).body) as { content: string };
    expect(back.content).toBe("héllo ✓");
    const embed = async () =>
      JSON.parse((await engineRequest(engine, "POST", "/v1/embeddings", { body: { input: ["a", "b", "a"], encoding_format: "float" } })).body) as {
        data: { embedding: number[]; index: number }[];
      };
    const first = await embed();
    expect(first.data.map((d) => d.index)).toEqual([0, 1, 2]);
    for (const d of first.data) {
      expect(d.embedding).toHaveLength(12);
      expect(Math.hypot(...d.embedding)).toBeCloseTo(1, 5);
    }
    expect(first.data[0]!.embedding).toEqual(first.data[2]!.embedding);
    expect(first.data[0]!.embedding).not.toEqual(first.data[1]!.embedding);
    expect(await embed()).toEqual(first);
  });
});

// ---- the HTTP contract, on the real engine with a generated model and on the fake ----

const EXPECTED_PROMPT = "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nSay something.<|im_end|>\n<|im_start|>assistant\n";
const TIMING_KEYS = ["cache_n", "predicted_ms", "predicted_n", "predicted_per_second", "predicted_per_token_ms", "prompt_ms", "prompt_n", "prompt_per_second", "prompt_per_token_ms"];

interface EnginePair {
  chat: RunningEngine;
  embed: RunningEngine;
}
const engines: Record<"real" | "fake", EnginePair | undefined> = { real: undefined, fake: undefined };
let models: TestModels;

describe("engines side by side", () => {
  beforeAll(async () => {
    const binary = requireRealEngine();
    // Never ending by itself: answers always run to max_tokens, so chunk counts are exact.
    models = makeTestModels({ seed: 3, endBias: -100, dir: join(tmp, "models") });
    const realChat = await startEngine({ binary, model: models.chat });
    running.push(realChat);
    const realEmbed = await startEngine({ binary, model: models.embed, embedding: true, extra: ["--pooling", "last"] });
    running.push(realEmbed);
    engines.real = { chat: realChat, embed: realEmbed };
    const fakeChat = (await fake({ tokens: ["One", " two", " three", " four", " five"] })).engine;
    const fakeEmbed = (await fake({ embeddingSize: EMBED_SHAPE.embd }, { embedding: true, extra: ["--pooling", "last"] })).engine;
    await untilHealthy(fakeChat);
    await untilHealthy(fakeEmbed);
    engines.fake = { chat: fakeChat, embed: fakeEmbed };
  }, 120_000);

  describe.each(["real", "fake"] as const)("%s engine contract", (which) => {
    const chat = () => engines[which]!.chat;
    const embed = () => engines[which]!.embed;

    it("answers /health without the key and every other path only with it", async () => {
      const health = await engineRequest(chat(), "GET", "/health", { key: null });
      expect([health.status, JSON.parse(health.body)]).toEqual([200, { status: "ok" }]);
      const paths: [string, string][] = [
        ["GET", "/props"], ["GET", "/slots"], ["POST", "/slots/0?action=save"], ["POST", "/completion"], ["POST", "/tokenize"],
        ["POST", "/detokenize"], ["POST", "/apply-template"], ["POST", "/v1/chat/completions"], ["POST", "/v1/embeddings"], ["GET", "/nowhere"],
      ];
      for (const [method, path] of paths) {
        for (const key of [null, "0".repeat(64), chat().apiKey.toUpperCase()]) {
          const r = await engineRequest(chat(), method, path, { key, body: method === "POST" ? {} : undefined });
          expect(r.status, `${method} ${path} ${key}`).toBe(401);
          expect(r.body).toBe('{"error":{"message":"Invalid API Key","type":"authentication_error","code":401}}');
        }
      }
      const unknown = await engineRequest(chat(), "GET", "/nowhere");
      expect([unknown.status, unknown.body]).toEqual([404, '{"error":{"message":"File Not Found","type":"not_found_error","code":404}}']);
    });

    it("reports its context size, slots and the ChatML template in /props and /slots", async () => {
      const props = JSON.parse((await engineRequest(chat(), "GET", "/props")).body) as Record<string, unknown> & { default_generation_settings: { n_ctx: number } };
      expect(props.default_generation_settings.n_ctx).toBe(512);
      expect(props).toMatchObject({ total_slots: 4, eos_token: "<|im_end|>", chat_template: CHATML_TEMPLATE, modalities: { vision: false } });
      const slots = JSON.parse((await engineRequest(chat(), "GET", "/slots")).body) as { id: number; n_ctx: number }[];
      expect(slots.map((s) => [s.id, s.n_ctx])).toEqual([[0, 512], [1, 512], [2, 512], [3, 512]]);
    });

    it("streams a chat answer: role chunk, one chunk per token with timings, a final chunk, [DONE]", async () => {
      const r = await engineRequest(chat(), "POST", "/v1/chat/completions", { body: chatBody({ max_tokens: 4 }) });
      expect(r.status).toBe(200);
      expect(r.complete).toBe(true);
      expect(r.headers["content-type"]).toBe("text/event-stream");
      const s = readChatStream(r.bytes);
      expect(s.done).toBe(true);
      expect(s.data.filter((d) => d === "[DONE]")).toHaveLength(1);
      expect(s.chunks).toHaveLength(6);
      expect(new Set(s.chunks.map((c) => c.id)).size).toBe(1);
      for (const c of s.chunks) expect(c.object).toBe("chat.completion.chunk");
      const [first, ...rest] = s.chunks;
      const last = rest.pop()!;
      expect(first!.choices).toEqual([{ finish_reason: null, index: 0, delta: { role: "assistant", content: null } }]);
      rest.forEach((c, i) => {
        expect(c.choices![0]!.finish_reason).toBeNull();
        expect(typeof c.choices![0]!.delta.content).toBe("string");
        expect(c.choices![0]!.delta.content).not.toBe("");
        expect(c.timings!.predicted_n).toBe(i + 1);
      });
      expect(last.choices).toEqual([{ finish_reason: "length", index: 0, delta: {} }]);
      expect(Object.keys(last.timings!).sort()).toEqual(TIMING_KEYS);
      expect(last.timings!.predicted_n).toBe(4);
      expect(last.timings!.prompt_n! + last.timings!.cache_n!).toBeGreaterThan(0);
    });

    it("renders the chat template with /apply-template", async () => {
      const r = await engineRequest(chat(), "POST", "/apply-template", { body: { messages: chatBody().messages, chat_template_kwargs: { enable_thinking: false } } });
      expect([r.status, JSON.parse(r.body)]).toEqual([200, { prompt: EXPECTED_PROMPT }]);
    });

    it("tokenizes and detokenizes text with characters outside ASCII", async () => {
      const text = "héllo ✓ wörld";
      const tok = JSON.parse((await engineRequest(chat(), "POST", "/tokenize", { body: { content: text } })).body) as { tokens: number[] };
      expect(tok.tokens.length).toBeGreaterThan(0);
      const back = JSON.parse((await engineRequest(chat(), "POST", "/detokenize", { body: { tokens: tok.tokens } })).body) as { content: string };
      // The real tokenizer adds a leading space (SentencePiece's word marker).
      expect(back.content.trimStart()).toBe(text);
    });

    it("evaluates a prompt with /completion and n_predict 0", async () => {
      const r = await engineRequest(chat(), "POST", "/completion", { body: { prompt: EXPECTED_PROMPT, n_predict: 0, cache_prompt: true } });
      expect(r.status).toBe(200);
      const body = JSON.parse(r.body) as { tokens_evaluated: number; tokens_predicted: number; stop: boolean; timings: Record<string, number> };
      expect(body.tokens_evaluated).toBeGreaterThan(5);
      // This release still predicts one token for n_predict 0.
      expect(body.tokens_predicted).toBeLessThanOrEqual(1);
      expect(body.stop).toBe(true);
      expect(Object.keys(body.timings).sort()).toEqual(TIMING_KEYS);
    });

    it.each<[string, string, unknown, number, { message?: string | RegExp; type: string }]>([
      ["a chat request without messages", "/v1/chat/completions", {}, 400, { message: "'messages' is required", type: "invalid_request_error" }],
      ["a body that is not JSON", "/v1/chat/completions", "{bad", 500, { message: /^\[json\.exception\.parse_error\.101\]/, type: "server_error" }],
      ["embeddings from a server started without --embedding", "/v1/embeddings", { input: ["a"] }, 501, { message: "This server does not support embeddings. Start it with `--embeddings`", type: "not_supported_error" }],
      ["a slot action without a save path", "/slots/0?action=save", { filename: "x.bin" }, 501, { type: "not_supported_error" }],
    ])("refuses %s with the server's error shape", async (_, path, body, status, expected) => {
      const r = await engineRequest(chat(), "POST", path, { body });
      expect(r.status).toBe(status);
      expect(r.headers["content-type"]).toBe("application/json; charset=utf-8");
      const e = (JSON.parse(r.body) as { error: { code: number; message: string; type: string } }).error;
      expect(Object.keys(e)).toEqual(["code", "message", "type"]);
      expect(e.code).toBe(status);
      expect(e.type).toBe(expected.type);
      if (expected.message !== undefined) expect(e.message).toMatch(expected.message instanceof RegExp ? expected.message : new RegExp(`^${expected.message.replace(/[.*+?^${}()|[\]\\`]/g, "\\$&")}$`));
    });

    it("embeds a batch: one unit vector of the model's width per input, in order, equal for equal texts", async () => {
      const r = await engineRequest(embed(), "POST", "/v1/embeddings", { body: { input: ["hello world", "river stone", "hello world"], encoding_format: "float" } });
      expect(r.status).toBe(200);
      const body = JSON.parse(r.body) as { object: string; data: { embedding: number[]; index: number; object: string }[] };
      expect(body.object).toBe("list");
      expect(body.data.map((d) => [d.index, d.object, d.embedding.length])).toEqual([
        [0, "embedding", EMBED_SHAPE.embd],
        [1, "embedding", EMBED_SHAPE.embd],
        [2, "embedding", EMBED_SHAPE.embd],
      ]);
      for (const d of body.data) expect(Math.hypot(...d.embedding)).toBeCloseTo(1, 4);
      expect(body.data[0]!.embedding).toEqual(body.data[2]!.embedding);
      expect(body.data[0]!.embedding).not.toEqual(body.data[1]!.embedding);
      const empty = await engineRequest(embed(), "POST", "/v1/embeddings", { body: { input: [] } });
      expect([empty.status, JSON.parse(empty.body)]).toEqual([500, { error: { code: 500, message: '"prompt" must not be empty', type: "server_error" } }]);
    });
  });

  // ---- what only the real engine can show about the generated models ----

  describe("real engine with the generated models", () => {
    const real = () => engines.real!;

    it("streams only whole words: no byte tokens, no broken UTF-8", async () => {
      const words = new Set(WORDS.map((w) => ` ${w}`));
      for (const seed of [1, 2, 3]) {
        const r = await engineRequest(real().chat, "POST", "/v1/chat/completions", { body: chatBody({ max_tokens: 48, seed, temperature: 1.5 }) });
        const s = readChatStream(r.bytes); // decodes with fatal UTF-8
        const pieces = s.chunks.slice(1, -1).map((c) => c.choices![0]!.delta.content!);
        expect(pieces).toHaveLength(48);
        for (const p of pieces) expect(words.has(p), JSON.stringify(p)).toBe(true);
      }
    });

    it("builds whole words from the vocabulary's pieces when tokenizing", async () => {
      const vocab = buildVocabulary();
      const r = await engineRequest(real().chat, "POST", "/tokenize", { body: { content: "hello world", with_pieces: true } });
      expect(JSON.parse(r.body)).toEqual({
        tokens: [
          { id: vocab.tokens.indexOf("\u2581hello"), piece: " hello" },
          { id: vocab.tokens.indexOf("\u2581world"), piece: " world" },
        ],
      });
      // ChatML's markers are single special tokens.
      const special = await engineRequest(real().chat, "POST", "/tokenize", { body: { content: "<|im_start|><|im_end|>", parse_special: true } });
      expect(JSON.parse(special.body)).toEqual({ tokens: [vocab.tokens.indexOf("<|im_start|>"), vocab.tokens.indexOf("<|im_end|>")] });
    });

    it("refuses a prompt longer than the context with exceed_context_size_error", async () => {
      const long = Array.from({ length: 600 }, () => "hello").join(" ");
      const r = await engineRequest(real().chat, "POST", "/v1/chat/completions", { body: chatBody({ messages: [{ role: "user", content: long }] }) });
      expect(r.status).toBe(400);
      const e = (JSON.parse(r.body) as { error: Record<string, unknown> }).error;
      expect(e).toMatchObject({ code: 400, type: "exceed_context_size_error", n_ctx: 512 });
      expect(e.n_prompt_tokens).toBeGreaterThan(600);
      expect(e.message).toMatch(/exceeds the available context size \(512 tokens\)/);
    });

    it("logs only a masked key, never the key itself", () => {
      for (const e of [real().chat, real().embed]) {
        expect(e.output()).not.toContain(e.apiKey);
        expect(e.output()).toContain(`api_keys: ****${e.apiKey.slice(-4)}`);
      }
    });

    it("stops at once with <|im_end|> when the model is biased towards it", async () => {
      const dir = join(tmp, "ending");
      const m = makeTestModels({ seed: 3, endBias: 100, dir });
      const engine = await startEngine({ binary: requireRealEngine(), model: m.chat });
      running.push(engine);
      const s = readChatStream((await engineRequest(engine, "POST", "/v1/chat/completions", { body: chatBody({ max_tokens: 20 }) })).bytes);
      expect(s.done).toBe(true);
      expect(s.content).toBe("");
      expect(s.chunks.at(-1)!.choices![0]!.finish_reason).toBe("stop");
      const c = JSON.parse((await engineRequest(engine, "POST", "/completion", { body: { prompt: "hello", n_predict: 20 } })).body) as { stop_type: string; content: string };
      expect([c.stop_type, c.content]).toEqual(["eos", ""]);
      await engine.stop();
    });

    it("gives the same embeddings for a model written again from the same seed, other ones for another seed", async () => {
      const input = { input: ["hello world", "green garden"], encoding_format: "float" };
      const vectors = async (model: string) => {
        const engine = await startEngine({ binary: requireRealEngine(), model, embedding: true, extra: ["--pooling", "last"] });
        running.push(engine);
        const body = JSON.parse((await engineRequest(engine, "POST", "/v1/embeddings", { body: input })).body) as { data: { embedding: number[] }[] };
        await engine.stop();
        return body.data.map((d) => d.embedding);
      };
      const original = JSON.parse((await engineRequest(real().embed, "POST", "/v1/embeddings", { body: input })).body) as { data: { embedding: number[] }[] };
      const again = makeTestModels({ seed: 3, dir: join(tmp, "same-seed") });
      expect(readFileSync(again.embed).equals(readFileSync(models.embed))).toBe(true);
      expect(await vectors(again.embed)).toEqual(original.data.map((d) => d.embedding));
      const other = makeTestModels({ seed: 4, dir: join(tmp, "other-seed") });
      const otherVectors = await vectors(other.embed);
      expect(otherVectors[0]).toHaveLength(EMBED_SHAPE.embd);
      expect(otherVectors[0]).not.toEqual(original.data[0]!.embedding);
    });
  });
});
