// Photos through the real host and the real engine: the generated chat model with its
// generated vision projector installed under the product's file names, driven by the
// app's own engine manager and chat engine.
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, rmSync } from "node:fs";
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
  buildChatBody,
  deviceMemory,
  httpError,
  modelPathsIn,
  stopAllEngines,
  type ChatEvent,
  type ChatRequest,
  type ChatResult,
  type ContentPart,
  type ImageFiles,
} from "../ui/inference";
import { FakeTimer } from "../ui/inference/test-support/fake-timer";
import { VISION_SHAPE, buildProjector, writeTestModels } from "../tools/test-models.mjs";
import { makeTempDir, requireRealEngine } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let modelDir: string;
let photos: Record<"red" | "blue" | "wide", string>;

const NO_PROJECTOR = "The request has an image but the vision projector is not loaded.";
const QUESTION = "What is in the photo";
const sampling = { temperature: 0, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1, seed: 1 };
const ask = (images: string[], maxTokens = 6): ChatRequest => ({
  messages: [{ role: "user", content: [{ type: "text", text: QUESTION }, ...images.map((path): ContentPart => ({ type: "image", path }))] }],
  thinking: { enabled: false },
  sampling,
  maxTokens,
});

function build() {
  const timer = new FakeTimer();
  const fs = createFilePort(bridge);
  const images: ImageFiles = { stat: (p) => fs.stat(p), read: (p, n) => fs.readRange(p, 0, n) };
  const sidecar = new EngineSidecar(bridge, () => timer.now());
  const chat = new ChatEngine(sidecar, { images, defaultThreads: 1 });
  const manager = new EngineManager({
    chat,
    embedder: new EmbeddingEngine(sidecar, { defaultThreads: 1 }),
    paths: modelPathsIn(join(host.appRoot, "models")),
    files: fs,
    stateDir: join(host.appRoot, "state"),
    device: deviceMemory(bridge),
    timer,
    smallDevice: false,
    chatThreads: 1,
    embedThreads: 1,
  });
  return { sidecar, chat, manager, images };
}

/** The whole answer; fails (with the engine's own words) when the stream fails or ends without a done event. */
async function answer(chat: ChatEngine, request: ChatRequest): Promise<ChatResult> {
  const events: ChatEvent[] = [];
  try {
    for await (const e of chat.chat(request)) events.push(e);
  } catch (e) {
    if (e instanceof EngineError && e.raw) e.message += ` (${e.raw})`;
    throw e;
  }
  const done = events.at(-1);
  if (done?.type !== "done") throw new Error(`no done event: ${events.map((e) => e.type).join(",")}`);
  return done.result;
}

/** The error a chat request fails with. */
async function refusal(chat: ChatEngine, request: ChatRequest): Promise<unknown> {
  try {
    for await (const _ of chat.chat(request));
  } catch (e) {
    return e;
  }
  throw new Error("the request was answered");
}

async function engineArgs(): Promise<string[]> {
  const engines = await bridge.engineStatus();
  expect(engines).toHaveLength(1);
  return readFileSync(`/proc/${engines[0]!.pid}/cmdline`, "utf8").split("\0");
}

/** Draws a photo with ImageMagick into the app's attachments folder. */
function photo(name: string, size: string, fill: string): string {
  const path = join(host.appRoot, "attachments", name);
  const r = spawnSync("convert", ["-size", size, fill, path], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`convert ${fill} failed: ${r.stderr || r.error}`);
  return path;
}

beforeAll(async () => {
  requireRealEngine();
  modelDir = makeTempDir("velmora-vision-models-");
  // A strong bias against the end token makes every answer run to its token limit.
  const models = writeTestModels(modelDir, { seed: 7, endBias: -50 });
  host = await startHost();
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  mkdirSync(join(host.appRoot, "attachments"), { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  copyFileSync(models.vision, join(dir, PROFILES.core.files.projector));
  photos = {
    red: photo("red.png", "40x30", "xc:red"),
    blue: photo("blue.png", "40x30", "xc:blue"),
    // Larger than the projector's square and not square: still one image's worth of tokens.
    wide: photo("wide.jpg", "640x360", "gradient:yellow-navy"),
  };
  ({ bridge, transport } = connectBridge(host));
});

afterEach(async () => {
  await stopAllEngines(bridge);
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
  if (modelDir) rmSync(modelDir, { recursive: true, force: true });
});

describe("the generated projector", () => {
  it("is the same bytes for one seed, different for another, and small", () => {
    const a = buildProjector(5);
    expect(buildProjector(5).equals(a)).toBe(true);
    expect(buildProjector(6).equals(a)).toBe(false);
    expect(a.length).toBeLessThan(1024 * 1024);
  });
});

describe("photos through the real engine", () => {
  it("loads the model with its projector and answers photos, each adding its image tokens to the prompt", async () => {
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: true });
    expect(chat.isVisionLoaded()).toBe(true);
    const args = await engineArgs();
    expect(args[args.indexOf("--mmproj") + 1]).toBe(join(host.appRoot, "models", PROFILES.core.files.projector));
    expect(args).not.toContain("--no-mmproj");

    const textOnly = await answer(chat, ask([]));
    expect(textOnly.metrics.promptTokens).toBeGreaterThan(0);
    const cases: Array<[string, string[]]> = [
      ["a small PNG", [photos.red]],
      ["a wide JPEG", [photos.wide]],
      ["two photos", [photos.red, photos.wide]],
    ];
    for (const [name, images] of cases) {
      const result = await answer(chat, ask(images));
      expect(result.stopReason, name).toBe("length");
      expect(result.metrics.generatedTokens, name).toBe(6);
      expect(result.text.trim().length, name).toBeGreaterThan(0);
      const added = result.metrics.promptTokens - textOnly.metrics.promptTokens;
      // A photo alone adds exactly its tokens; photos side by side may have a separator between them.
      if (images.length === 1) expect(added, name).toBe(VISION_SHAPE.imageTokens);
      else expect(added, name).toBeGreaterThanOrEqual(images.length * VISION_SHAPE.imageTokens);
      expect(added, name).toBeLessThan((images.length + 1) * VISION_SHAPE.imageTokens);
    }
  });

  it("gives two photos that differ only in colour different answers, and one photo the same answer twice", async () => {
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: true });
    const red = await answer(chat, ask([photos.red], 8));
    const blue = await answer(chat, ask([photos.blue], 8));
    expect(red.text).not.toBe(blue.text);
    expect((await answer(chat, ask([photos.red], 8))).text).toBe(red.text);
  });

  // The engine keeps the last prompt and reuses its longest common start; a new prompt that
  // parts from the kept one right between two photos must still be answered.
  it.each<[string, Array<keyof typeof photos>]>([
    ["the first photo alone", ["red"]],
    ["the first photo with another second one", ["red", "blue"]],
  ])("answers %s after a question with two photos side by side", async (_name, names) => {
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: true });
    await answer(chat, ask([photos.red, photos.wide]));
    // Twice: a refusal here would stick for as long as the engine keeps that prompt.
    for (let i = 0; i < 2; i++) {
      const result = await answer(chat, ask(names.map((n) => photos[n])));
      expect(result.stopReason).toBe("length");
    }
  });

  it("attaches the projector to a loaded model and detaches it; without it the app refuses a photo", async () => {
    const { manager, chat } = build();
    await manager.prepareChat("core", { needsVision: false });
    expect(await engineArgs()).toContain("--no-mmproj");
    const early = await refusal(chat, ask([photos.red]));
    expect(early).toBeInstanceOf(EngineError);
    expect(early).toMatchObject({ kind: "invalid_request", message: NO_PROJECTOR });

    await manager.prepareChat("core", { needsVision: true });
    expect(await engineArgs()).toContain("--mmproj");
    const seen = await answer(chat, ask([photos.red]));
    expect(seen.stopReason).toBe("length");

    await manager.prepareChat("core", { needsVision: false });
    expect(chat.isVisionLoaded()).toBe(false);
    expect(await refusal(chat, ask([photos.red]))).toMatchObject({ kind: "invalid_request", message: NO_PROJECTOR });
    // The text-only engine comes back for the next plain question.
    expect((await answer(chat, ask([]))).stopReason).toBe("length");
    expect(await engineArgs()).toContain("--no-mmproj");
  });

  it("an engine without the projector refuses a photo sent to it anyway, and the app says the projector is missing", async () => {
    const { manager, chat, sidecar, images } = build();
    await manager.prepareChat("core", { needsVision: false });
    const server = chat.currentServer();
    expect(server).not.toBeNull();
    // The body the chat engine would send, posted past its own check.
    const reply = await sidecar.request(server!.id, "/v1/chat/completions", { body: await buildChatBody(ask([photos.red]), images) });
    expect(reply.text).toMatch(/image input is not supported/);
    expect(reply.status).not.toBe(200);
    const error = httpError(reply.status, reply.text);
    expect(error).toMatchObject({ kind: "invalid_request", message: NO_PROJECTOR });
    expect(error.raw).toContain(`HTTP ${reply.status}: image input is not supported`);
  });
});
