// The inference client against the real host running the scripted stand-in
// engine, for what the real engine cannot do on cue: die mid-answer, start
// slowly, refuse a model, answer with error bodies.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createFilePort, type NativeBridge } from "../ui/bridge";
import {
  ChatEngine,
  EmbeddingEngine,
  EngineError,
  EngineManager,
  EngineSidecar,
  PROFILES,
  deviceMemory,
  modelPathsIn,
  realTimer,
  type ChatEvent,
} from "../ui/inference";
import { installWithStandIn, type FakeEngineScript } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

let install: string;
let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;

const modelFile = () => join(host.appRoot, "models", PROFILES.core.files.model);
const stateFile = (name: string) => join(host.appRoot, "state", name);
const script = (s: FakeEngineScript) => writeFileSync(modelFile(), JSON.stringify(s));

function build() {
  const fs = createFilePort(bridge);
  const sidecar = new EngineSidecar(bridge);
  const chat = new ChatEngine(sidecar, { images: { stat: (p) => fs.stat(p), read: (p, n) => fs.readRange(p, 0, n) }, defaultThreads: 1 });
  const embedder = new EmbeddingEngine(sidecar, { defaultThreads: 1 });
  const manager = new EngineManager({
    chat,
    embedder,
    paths: modelPathsIn(join(host.appRoot, "models")),
    files: fs,
    stateDir: join(host.appRoot, "state"),
    device: deviceMemory(bridge),
    timer: realTimer,
    smallDevice: false,
    chatThreads: 1,
    embedThreads: 1,
  });
  return { sidecar, chat, embedder, manager };
}

const sampling = { temperature: 0, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1 };
async function answer(chat: ChatEngine): Promise<{ events: ChatEvent[]; error: unknown }> {
  const events: ChatEvent[] = [];
  try {
    for await (const e of chat.chat({ messages: [{ role: "user", content: "Hi" }], thinking: { enabled: false }, sampling, maxTokens: 50 })) events.push(e);
    return { events, error: undefined };
  } catch (e) {
    return { events, error: e };
  }
}

const summary = (e: unknown) => (e instanceof EngineError ? `${e.kind}: ${e.message}` : `not an EngineError: ${String(e)}`);

beforeAll(async () => {
  const installed = installWithStandIn("velmora-standin-");
  install = installed.dir;
  host = await startHost({}, [], installed.binary);
  mkdirSync(join(host.appRoot, "models"), { recursive: true });
  writeFileSync(join(host.appRoot, "models", PROFILES.core.files.projector), "projector");
  writeFileSync(join(host.appRoot, "models", "velmora-embed-q8.gguf"), "any model");
  ({ bridge, transport } = connectBridge(host));
});

// Exited engines stay listed until stopped; a failed test must leave none.
afterEach(async () => {
  for (const e of await bridge.engineStatus()) await bridge.engineStop(e.id).catch(() => undefined);
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
});

describe("engine deaths", () => {
  it.each<[string, FakeEngineScript, string, RegExp]>([
    [
      "after logging an allocation failure",
      { stderr: ["ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer"], dieAfterChunks: 3, dieExitCode: 1, tokenDelayMs: 5 },
      "out_of_memory: The inference engine stopped unexpectedly.",
      /^The engine process exited with code 1\.\n--- engine log/,
    ],
    [
      "with nothing telling in its log",
      { dieAfterChunks: 3, dieExitCode: 3, tokenDelayMs: 5 },
      "engine_failure: The inference engine stopped unexpectedly.",
      /^The engine process exited with code 3\./,
    ],
  ])("an engine that dies mid-answer %s is reported as a death", async (_name, s, expected, raw) => {
    script(s);
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: false });
    manager.beginGeneration();
    const { events, error } = await answer(chat);
    manager.endGeneration();
    expect(events.some((e) => e.type === "token")).toBe(true);
    expect(summary(error)).toBe(expected);
    expect((error as EngineError).raw).toMatch(raw);
    // The dead engine is forgotten and gone from the host's table.
    expect(chat.isLoaded()).toBe(false);
    for (let i = 0; i < 50 && (await bridge.engineStatus()).length > 0; i++) await new Promise((r) => setTimeout(r, 20));
    expect(await bridge.engineStatus()).toEqual([]);
  });

  it("a search engine that died is reported by the embedder and forgotten", async () => {
    const { manager, embedder } = build();
    const err = await manager
      .withEmbedder(async (e) => {
        await e.embed(["first"]);
        const engine = (await bridge.engineStatus()).find((x) => x.role === "embed")!;
        process.kill(engine.pid, "SIGKILL");
        return e.embed(["second"]);
      })
      .catch((x) => x);
    expect(summary(err)).toBe("engine_failure: The search model stopped unexpectedly.");
    expect(embedder.isLoaded()).toBe(false);
  });
});

describe("engine starts", () => {
  it("waits for a slow engine", async () => {
    script({ healthyAfterMs: 1500 });
    const { manager } = build();
    const { loadMs } = await manager.prepareChat("core", { needsVision: false });
    expect(loadMs).toBeGreaterThanOrEqual(1400);
    expect(manager.state()).toBe("ready");
  });

  it("a model the engine refuses leaves nothing loaded, and the record holds neither paths nor the key", async () => {
    script({
      stdout: ["server key {{apiKey}} in use", "api_key: {{apiKey}}"],
      stderr: [`llama_model_load: error loading model: invalid magic characters in ${modelFile()}`],
      exitCode: 1,
    });
    const { manager, sidecar } = build();
    const error = await manager.prepareChat("core", { needsVision: false }).catch((e) => e);
    expect(summary(error)).toBe("file_corrupt: The model file is damaged.");
    expect(await bridge.engineStatus()).toEqual([]);
    expect(manager.loadedModelId()).toBeNull();
    const stored = readFileSync(stateFile("last-load-failure.json"), "utf8");
    expect(JSON.parse(stored)).toMatchObject({ modelId: "core", phase: "load", kind: "file_corrupt" });
    expect(stored).toContain("invalid magic");
    expect(stored).not.toContain(host.appRoot);
    const lines = sidecar.linesSince(0);
    expect(lines.some((l) => l.includes("server key *** in use"))).toBe(true);
    expect(lines.join("\n")).not.toContain(host.appRoot);
    // The key is 64 hex characters; no such run survives anywhere.
    for (const text of [stored, ...lines]) {
      expect(text).not.toMatch(/[0-9a-f]{64}/);
      expect(text).not.toMatch(/api_key/i);
    }
    const d = await manager.diagnose(error, "core");
    expect([d.title, d.primaryAction]).toEqual(["Model file damaged", "reinstall"]);
    expect(d.details).not.toContain(host.appRoot);
  });
});

describe("engine error answers", () => {
  it.each<[string, FakeEngineScript, string]>([
    [
      "a context overflow",
      { respond: { "/v1/chat/completions": { status: 400, error: { message: "request (5000 tokens) exceeds the available context size (4096 tokens)", type: "exceed_context_size_error" } } } },
      "invalid_request: The conversation does not fit into the context window.",
    ],
    [
      "an image without a projector",
      { respond: { "/v1/chat/completions": { status: 400, error: { message: "image input is not supported - hint: you may need to provide the mmproj", type: "invalid_request_error" } } } },
      "invalid_request: The request has an image but the vision projector is not loaded.",
    ],
    [
      "an engine still loading",
      { respond: { "/v1/chat/completions": { status: 503, error: { message: "Loading model", type: "unavailable_error" } } } },
      "engine_failure: The inference engine is not ready.",
    ],
    [
      "an error event inside the stream",
      { streamError: { message: "failed to allocate KV cache", type: "server_error" } },
      "out_of_memory: The inference engine returned an error.",
    ],
  ])("%s", async (_name, s, expected) => {
    script(s);
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: false });
    const { error } = await answer(chat);
    expect(summary(error)).toBe(expected);
    expect((error as EngineError).raw).toMatch(/^HTTP (400|500|503): /);
    // An error answer is not a death: the model stays loaded.
    expect(chat.isLoaded()).toBe(true);
  });
});
