// The inference client against the real host and the real engine, with the
// generated test models installed under the product's file names: load,
// stream, stop, warm-up, embeddings, reload on a context change, grace unload.
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createFilePort, type NativeBridge } from "../ui/bridge";
import { startServices } from "../ui/app/start-services";
import {
  ChatEngine,
  EmbeddingEngine,
  EngineManager,
  EngineSidecar,
  PROFILES,
  deviceMemory,
  modelPathsIn,
  stopAllEngines,
  type ChatEvent,
  type ChatRequest,
} from "../ui/inference";
import { FakeTimer } from "../ui/inference/test-support/fake-timer";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let models: TestModels;
let embedModels: TestModels;

const sampling = { temperature: 0, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1, seed: 1 };
const ask = (maxTokens: number): ChatRequest => ({
  messages: [{ role: "user", content: "Hello there" }],
  thinking: { enabled: false },
  sampling,
  maxTokens,
});

function build(timer = new FakeTimer()) {
  const fs = createFilePort(bridge);
  const sidecar = new EngineSidecar(bridge, () => timer.now());
  const chat = new ChatEngine(sidecar, { images: { stat: (p) => fs.stat(p), read: (p, n) => fs.readRange(p, 0, n) }, defaultThreads: 1 });
  const embedder = new EmbeddingEngine(sidecar, { defaultThreads: 1 });
  const manager = new EngineManager({
    chat,
    embedder,
    paths: modelPathsIn(join(host.appRoot, "models")),
    files: fs,
    stateDir: join(host.appRoot, "state"),
    device: deviceMemory(bridge),
    timer,
    smallDevice: false,
    chatThreads: 1,
    embedThreads: 1,
  });
  return { timer, sidecar, chat, embedder, manager };
}

async function collect(stream: AsyncIterable<ChatEvent>) {
  const events: ChatEvent[] = [];
  for await (const e of stream) events.push(e);
  return events;
}

async function engineCountBecomes(n: number): Promise<void> {
  for (let i = 0; i < 100 && (await bridge.engineStatus()).length !== n; i++) await new Promise((r) => setTimeout(r, 50));
  expect(await bridge.engineStatus()).toHaveLength(n);
}

const cmdline = (pid: number) => readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");

beforeAll(async () => {
  requireRealEngine();
  models = makeTestModels({ seed: 7, endBias: -50 });
  embedModels = makeTestModels({ seed: 3 });
  host = await startHost();
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  // The projector must be present for the model to count as installed; these tests never attach it.
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  copyFileSync(embedModels.embed, join(dir, "velmora-embed-q8.gguf"));
  ({ bridge, transport } = connectBridge(host));
});

// A failed test must not leave its engine to the next one.
afterEach(async () => {
  await stopAllEngines(bridge);
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
  models?.cleanup();
  embedModels?.cleanup();
});

describe("inference through the real engine", () => {
  it("loads, streams an answer with timings, stops one, warms a prompt and unloads", async () => {
    const { manager, chat } = build();
    const progress: number[] = [];
    manager.subscribe((e) => e.type === "progress" && progress.push(e.fraction));
    const prepared = await manager.prepareChat("core", { needsVision: false });
    expect(prepared.loadMs).toBeGreaterThan(0);
    expect(progress).toEqual([0, 1]);
    const [record] = await bridge.engineStatus();
    expect(record).toMatchObject({ id: "chat-1", state: "ready" });
    const args = cmdline(record!.pid);
    expect(args.slice(args.indexOf("-c"), args.indexOf("-c") + 2)).toEqual(["-c", "4096"]);
    expect(args).toEqual(expect.arrayContaining(["-np", "1", "-cram", "256", "-t", "1", "--no-mmproj"]));

    manager.beginGeneration();
    const events = await collect(chat.chat(ask(8)));
    manager.endGeneration();
    const done = events.at(-1) as Extract<ChatEvent, { type: "done" }>;
    const tokens = events.filter((e) => e.type === "token").map((e) => (e as { text: string }).text);
    expect(done.type).toBe("done");
    expect(done.result.stopReason).toBe("length");
    expect(done.result.text).toBe(tokens.join(""));
    expect(done.result.text.length).toBeGreaterThan(0);
    expect(done.result.metrics.generatedTokens).toBe(8);
    expect(done.result.metrics.promptTokens).toBeGreaterThan(0);
    expect(done.result.metrics.tokensPerSecond).toBeGreaterThan(0);
    expect(done.result.metrics.timeToFirstTokenMs).toBeGreaterThanOrEqual(0);

    // A long answer stopped after its first token ends as aborted, keeping that text.
    manager.beginGeneration();
    const stream = chat.chat(ask(2000));
    const seen: ChatEvent[] = [];
    for await (const e of stream) {
      seen.push(e);
      if (e.type === "token" && seen.filter((x) => x.type === "token").length === 1) void chat.abort();
    }
    manager.endGeneration();
    const stopped = seen.at(-1) as Extract<ChatEvent, { type: "done" }>;
    expect(stopped.result.stopReason).toBe("aborted");
    expect(stopped.result.text.length).toBeGreaterThan(0);

    // The engine still answers after the cancel.
    const warm = await manager.warmPrompt("core", [{ role: "system", content: "A document about lighthouses and the sea." }]);
    expect(warm?.tokens).toBeGreaterThan(5);
    expect(manager.state()).toBe("ready");

    await manager.unloadAll();
    expect(await bridge.engineStatus()).toEqual([]);
    expect(manager.state()).toBe("unloaded");
  });

  it("reloads when the context cap changes", async () => {
    const { manager } = build();
    manager.setContextCap(2048);
    await manager.prepareChat("core", { needsVision: false });
    const [first] = await bridge.engineStatus();
    expect(cmdline(first!.pid)).toEqual(expect.arrayContaining(["-c", "2048"]));
    manager.setContextCap(null);
    expect(manager.needsLoad("core")).toBe(true);
    await manager.prepareChat("core", { needsVision: false });
    const after = await bridge.engineStatus();
    expect(after).toHaveLength(1);
    expect(after[0]!.id).not.toBe(first!.id);
    expect(cmdline(after[0]!.pid)).toEqual(expect.arrayContaining(["-c", "4096"]));
    await manager.unloadAll();
  });

  it("embeds in batches of 16 at unit length, then releases the embedder", async () => {
    const { manager, embedder } = build();
    const texts = Array.from({ length: 20 }, (_, i) => `sentence number ${i} about the sea`);
    const vectors = await manager.withEmbedder((e) => e.embed(texts), { bulk: true });
    expect(vectors).toHaveLength(20);
    expect(embedder.dim()).toBeGreaterThan(0);
    for (const v of vectors) {
      expect(v.length).toBeGreaterThan(0);
      expect(Math.hypot(...v)).toBeCloseTo(1, 4);
    }
    // Same text, same vector; different text, a different one.
    const again = await manager.withEmbedder((e) => e.embed([texts[3]!, texts[4]!]));
    expect(Array.from(again[0]!)).toEqual(Array.from(vectors[3]!));
    expect(Array.from(again[1]!)).not.toEqual(Array.from(vectors[3]!));
    // Released after each use: the load happened twice and nothing stays.
    await engineCountBecomes(0);
    expect(embedder.isLoaded()).toBe(false);
  });

  it("unloads after the grace period once the page has gone to the background", async () => {
    const { manager, timer } = build();
    await manager.prepareChat("core", { needsVision: false });
    manager.onBackground();
    expect(manager.state()).toBe("idle-grace");
    await timer.advance(44_000);
    expect(await bridge.engineStatus()).toHaveLength(1);
    await timer.advance(1_000);
    await engineCountBecomes(0);
    expect(manager.state()).toBe("unloaded");
    expect(existsSync(join(host.appRoot, "state", "load-marker.json"))).toBe(false);
  });

  it("the start-up applies the conversation memory setting to the engine manager", async () => {
    const keyName = `e2e-inference-key-${process.pid}`;
    try {
      const first = await startServices({ bridge, keyName, page: null });
      if (!first.ok) throw new Error(first.detail);
      expect(first.services.engine.effectiveContext(PROFILES.core)).toBe(4096);
      expect(first.services.modelPaths.model("core")).toBe(`${host.appRoot}/models/${PROFILES.core.files.model}`);
      await first.services.stores.settings.set("conversation_memory", "short");
      await first.services.dispose();
      const second = await startServices({ bridge, keyName, page: null });
      if (!second.ok) throw new Error(second.detail);
      expect(second.services.engine.effectiveContext(PROFILES.core)).toBe(2048);
      expect(second.services.engine.state()).toBe("cold");
      await second.services.dispose();
    } finally {
      await bridge.secretDelete(keyName).catch(() => undefined);
    }
  });
});
