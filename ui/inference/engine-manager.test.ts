// The engine manager over real engine clients, a scripted host, in-memory
// state files and a fake clock.
import { describe, expect, it } from "vitest";
import { ChatEngine } from "./chat-engine";
import { CRASHED_FILE, FAILURE_FILE, MARKER_FILE } from "./crash-store";
import { EmbeddingEngine } from "./embedding-engine";
import { EngineError } from "./engine-error";
import { EngineManager, modelPathsIn, type ManagerEvent } from "./engine-manager";
import { EngineSidecar } from "./sidecar";
import { FakeHost, delta, drain, finished, sse } from "./test-support/fake-host";
import { FakeTimer, settle } from "./test-support/fake-timer";
import { HIDDEN_DELAY_MS, watchVisibility } from "./visibility";

const GiB = 1024 ** 3;
const MODELS = "/home/ann/.local/share/Velmora/models";
const STATE = "/home/ann/.local/share/Velmora/state";
const ALL_FILES = [
  "velmora-core-iq4xs.gguf",
  "velmora-core-vision-q8.gguf",
  "velmora-pro-iq4xs.gguf",
  "velmora-pro-vision-q8.gguf",
  "velmora-embed-q8.gguf",
].map((f) => `${MODELS}/${f}`);

class MemoryFiles {
  readonly files = new Map<string, string>();
  constructor(present: string[]) {
    for (const p of present) this.files.set(p, "gguf");
  }
  exists = async (p: string) => this.files.has(p);
  mkdirp = async () => undefined;
  writeText = async (p: string, t: string) => void this.files.set(p, t);
  readText = async (p: string) => this.files.get(p) ?? null;
  remove = async (p: string) => void this.files.delete(p);
  json(name: string): unknown {
    const t = this.files.get(`${STATE}/${name}`);
    return t === undefined ? undefined : JSON.parse(t);
  }
}

interface Setup {
  free?: number | null;
  total?: number;
  small?: boolean;
  present?: string[];
}

function setup(o: Setup = {}) {
  const host = new FakeHost();
  host.answerWith("/v1/embeddings", (b) => ({
    chunks: [JSON.stringify({ data: (b as { input: string[] }).input.map((_, index) => ({ index, embedding: [1, 2, 2] })) })],
  }));
  const timer = new FakeTimer();
  const sidecar = new EngineSidecar(host.bridge, () => timer.now());
  const chat = new ChatEngine(sidecar, { images: { stat: async () => null, read: async () => new Uint8Array() } });
  const embedder = new EmbeddingEngine(sidecar);
  const files = new MemoryFiles(o.present ?? ALL_FILES);
  const free = o.free === undefined ? 32 * GiB : o.free;
  const manager = new EngineManager({
    chat,
    embedder,
    paths: modelPathsIn(MODELS),
    files,
    stateDir: STATE,
    device: { availableMemoryBytes: async () => free, totalMemoryBytes: async () => o.total ?? 64 * GiB },
    timer,
    smallDevice: o.small ?? false,
    chatThreads: 2,
    embedThreads: 2,
  });
  const events: ManagerEvent[] = [];
  manager.subscribe((e) => events.push(e));
  const states = () => events.filter((e) => e.type === "state").map((e) => (e as { state: string }).state);
  return { host, timer, chat, embedder, files, manager, events, states };
}

const kindAndMessage = (e: unknown) => (e instanceof EngineError ? `${e.kind}: ${e.message}` : String(e));
const ctxOf = (args: Record<string, unknown>) => args.contextTokens;

describe("loading the chat model", () => {
  it("loads core at the effective context and reloads when the cap changes", async () => {
    const s = setup();
    s.manager.setContextCap(2048);
    const first = await s.manager.prepareChat("core", { needsVision: false });
    expect(typeof first.loadMs).toBe("number");
    expect(s.host.startsOf().map(ctxOf)).toEqual([2048]);
    expect(s.manager.needsLoad("core")).toBe(false);
    s.manager.setContextCap(null);
    expect(s.manager.needsLoad("core")).toBe(true);
    await s.manager.prepareChat("core", { needsVision: false });
    expect(s.host.startsOf().map(ctxOf)).toEqual([2048, 4096]);
    expect(s.host.stopped).toEqual(["chat-1"]);
    expect((await s.manager.prepareChat("core", { needsVision: false })).loadMs).toBeNull();
    expect(s.states()).toEqual(["loading", "ready", "loading", "ready"]);
    expect(s.manager.lastLoad()).toMatchObject({ modelId: "core", contextTokens: 4096, repacked: true, repackDecision: "enough_memory", ubatch: 512 });
    expect(s.host.startsOf()[0]).toMatchObject({ modelPath: `${MODELS}/velmora-core-iq4xs.gguf`, threads: 2 });
  });

  it("starts one engine for two concurrent prepares", async () => {
    const s = setup();
    const [a, b] = [s.manager.prepareChat("core", { needsVision: true }), s.manager.prepareChat("core", { needsVision: true })];
    expect(a).toBe(b);
    await a;
    // Load, then the vision restart.
    expect(s.host.startsOf()).toHaveLength(2);
    expect(s.host.startsOf()[1]).toMatchObject({ projectorPath: `${MODELS}/velmora-core-vision-q8.gguf` });
  });

  it("refuses with 2 GiB free before any engine starts, records the failure and keeps no model", async () => {
    const s = setup({ free: 2 * GiB });
    const e = (await s.manager.prepareChat("pro", { needsVision: false }).catch((x) => x)) as EngineError;
    expect(kindAndMessage(e)).toBe("out_of_memory: There is not enough free memory to start Velmora Pro.");
    expect(e.raw).toMatch(/^free 2048 MiB, Velmora Pro needs about \d+ MiB plus a 128 MiB margin$/);
    expect(s.host.startsOf()).toEqual([]);
    expect(s.files.json(FAILURE_FILE)).toMatchObject({ modelId: "pro", phase: "load", kind: "out_of_memory", raw: e.raw });
    expect(s.manager.state()).toBe("unloaded");
  });

  it("with free memory unknown refuses nothing and starts without repacking", async () => {
    const s = setup({ free: null });
    await s.manager.prepareChat("core", { needsVision: false });
    expect(s.host.startsOf()[0]!.extra).toContain("--no-repack");
    expect(s.manager.lastLoad()?.repackDecision).toBe("memory_unknown");
  });

  it.each<[string, string[], boolean, string]>([
    ["model file", [`${MODELS}/velmora-core-vision-q8.gguf`], false, "file_missing: The model file for Velmora Core is missing."],
    ["projector, not needed", [`${MODELS}/velmora-core-iq4xs.gguf`], false, "file_missing: The model file for Velmora Core is missing."],
    ["projector, needed", [`${MODELS}/velmora-core-iq4xs.gguf`], true, "file_missing: The vision file for Velmora Core is missing."],
  ])("missing %s", async (_name, present, needsVision, expected) => {
    const s = setup({ present });
    expect(kindAndMessage(await s.manager.prepareChat("core", { needsVision }).catch((e) => e))).toBe(expected);
    expect(s.host.startsOf()).toEqual([]);
  });

  it("a failing engine start leaves nothing behind and writes the failure without paths", async () => {
    const s = setup();
    s.host.startScript.push({ reject: "estart: exit code 1", log: [`gguf_init: invalid magic in ${MODELS}/velmora-core-iq4xs.gguf`] });
    const e = await s.manager.prepareChat("core", { needsVision: false }).catch((x) => x);
    expect(kindAndMessage(e)).toBe("file_corrupt: The model file is damaged.");
    expect(s.chat.isLoaded()).toBe(false);
    expect(s.manager.loadedModelId()).toBeNull();
    expect(s.host.live()).toEqual([]);
    const failure = s.files.json(FAILURE_FILE) as { raw: string; kind: string };
    expect(failure.kind).toBe("file_corrupt");
    expect(failure.raw).not.toContain(MODELS);
    expect(s.files.json(MARKER_FILE)).toBeUndefined();
    // The next good load clears the record.
    await s.manager.prepareChat("core", { needsVision: false });
    expect(s.files.json(FAILURE_FILE)).toBeUndefined();
  });

  it("refuses an unknown model, and a model change while an answer is written", async () => {
    const s = setup();
    expect(kindAndMessage(await s.manager.prepareChat("mega", { needsVision: false }).catch((e) => e))).toBe("invalid_request: Unknown model: mega");
    await s.manager.prepareChat("core", { needsVision: false });
    s.manager.beginGeneration();
    expect(kindAndMessage(await s.manager.prepareChat("pro", { needsVision: false }).catch((e) => e))).toBe(
      "busy: An answer is being written; the model cannot change now.",
    );
    expect(kindAndMessage(await s.manager.prepareChat("core", { needsVision: true }).catch((e) => e))).toBe(
      "busy: An answer is being written; the model cannot change now.",
    );
    expect(s.manager.loadedModelId()).toBe("core");
    s.manager.endGeneration();
  });

  it("needs a loaded model to begin an answer", () => {
    const s = setup();
    expect(() => s.manager.beginGeneration()).toThrow("No chat model is loaded.");
  });
});

describe("the embedder", () => {
  it.each<[string, boolean, boolean]>([
    ["pro on a large device", false, true],
    ["core on a large device", false, false],
    ["core on a small device", true, true],
  ])("a %s prepare releases a resident embedder: %s", async (name, small, released) => {
    const s = setup({ small });
    // Keep it resident: stop the release after use by holding a user open.
    let finish!: () => void;
    const held = s.manager.withEmbedder(async (e) => {
      await e.embed(["a"]);
      await new Promise<void>((r) => (finish = r));
    });
    await settle();
    expect(s.embedder.isLoaded()).toBe(true);
    const prepared = s.manager.prepareChat(name.startsWith("pro") ? "pro" : "core", { needsVision: false });
    await settle();
    // A releasing prepare waits for the user to finish.
    expect(s.host.startsOf("chat")).toHaveLength(released ? 0 : 1);
    finish();
    await held;
    await prepared;
    await settle();
    expect(s.host.stopped).toContain("embed-1");
  });

  it("loads for each use and releases after it, without repacking outside bulk work", async () => {
    const s = setup();
    const v = await s.manager.withEmbedder((e) => e.embed(["x"]));
    expect(Math.hypot(...v[0]!)).toBeCloseTo(1, 5);
    await settle();
    expect(s.embedder.isLoaded()).toBe(false);
    expect(s.host.startsOf("embed")[0]!.extra).toContain("--no-repack");
    await s.manager.withEmbedder((e) => e.embed(["x"]), { bulk: true });
    expect(s.host.startsOf("embed")[1]!.extra).not.toContain("--no-repack");
  });

  it("refuses to load while a releasing model writes an answer, and bulk work on a small device unloads the chat model", async () => {
    const s = setup();
    await s.manager.prepareChat("pro", { needsVision: false });
    s.manager.beginGeneration();
    expect(kindAndMessage(await s.manager.withEmbedder(async () => 1).catch((e) => e))).toBe(
      "busy: Velmora Pro is writing an answer; the embedder cannot load now.",
    );
    s.manager.endGeneration();

    const small = setup({ small: true });
    await small.manager.prepareChat("core", { needsVision: false });
    await small.manager.withEmbedder(async () => 1, { bulk: true });
    expect(small.manager.loadedModelId()).toBeNull();
    expect(small.host.stopped[0]).toBe("chat-1");
  });

  it("reports a missing embedding model file", async () => {
    const s = setup({ present: ALL_FILES.slice(0, 4) });
    expect(kindAndMessage(await s.manager.withEmbedder(async () => 1).catch((e) => e))).toBe(
      "file_missing: The embedding model file is missing.",
    );
    expect(s.files.json(FAILURE_FILE)).toMatchObject({ modelId: "embedder", kind: "file_missing" });
  });
});

describe("crash marker", () => {
  it("a marker left from the last run marks that model crashed once, until cleared by hand", async () => {
    const s = setup();
    s.files.files.set(`${STATE}/${MARKER_FILE}`, JSON.stringify({ modelId: "pro", at: 123, contextTokens: 4096 }));
    expect(await s.manager.checkPreviousCrash()).toEqual({ modelId: "pro", at: 123 });
    expect(await s.manager.checkPreviousCrash()).toBeNull();
    expect(s.files.json(CRASHED_FILE)).toEqual({ crashedModels: ["pro"] });
    expect(await s.manager.isAutoSelectable("pro")).toBe(false);
    expect(await s.manager.isAutoSelectable("core")).toBe(true);
    await s.manager.clearCrash("pro");
    expect(await s.manager.isAutoSelectable("pro")).toBe(true);
  });

  it("an invalid marker is deleted and means nothing", async () => {
    const s = setup();
    s.files.files.set(`${STATE}/${MARKER_FILE}`, JSON.stringify({ modelId: "giant", at: 1, contextTokens: 1 }));
    expect(await s.manager.checkPreviousCrash()).toBeNull();
    expect(s.files.json(MARKER_FILE)).toBeUndefined();
    expect(await s.manager.crashedModels()).toEqual([]);
  });

  it("the marker is there while the engine starts and gone afterwards", async () => {
    const s = setup();
    let during: unknown;
    s.host.transport.on("engine_start", () => {
      during = s.files.json(MARKER_FILE);
      return { id: "chat-9", pid: 9, variant: "unknown", startedMs: 1 };
    });
    await s.manager.prepareChat("core", { needsVision: false });
    expect(during).toEqual({ modelId: "core", at: s.timer.now(), contextTokens: 4096 });
    expect(s.files.json(MARKER_FILE)).toBeUndefined();
  });
});

describe("failure records", () => {
  it("stores a plain error with its name, message and first stack lines against the loaded model", async () => {
    const s = setup();
    await s.manager.prepareChat("pro", { needsVision: false });
    const e = new TypeError("cannot read x");
    e.stack = ["TypeError: cannot read x", ...Array.from({ length: 12 }, (_, i) => `    at f${i}`)].join("\n");
    await s.manager.recordFailure("generate", e);
    const stored = s.files.json(FAILURE_FILE) as { modelId: string; phase: string; kind: string; raw: string };
    expect(stored).toMatchObject({ modelId: "pro", phase: "generate", kind: "engine_failure" });
    expect(stored.raw.split("\n")).toEqual(["TypeError: cannot read x", "TypeError: cannot read x", ...Array.from({ length: 7 }, (_, i) => `    at f${i}`)]);
  });
});

describe("the model a failure is recorded against", () => {
  it("names the model that failed to load, though none is loaded then", async () => {
    const s = setup();
    await s.manager.recordFailure("load", new EngineError("out_of_memory", "There is not enough free memory to start Velmora Pro."), "pro");
    expect(s.manager.loadedModelId()).toBeNull();
    expect(s.files.json(FAILURE_FILE)).toMatchObject({ modelId: "pro", phase: "load", kind: "out_of_memory" });
  });
});

describe("diagnosing a chat's error", () => {
  // The chat screen hands over the error of its event: a kind and a message, not an EngineError.
  it.each([
    ["out_of_memory", "Not enough memory", "switch_to_core"],
    ["file_corrupt", "Model file damaged", "reinstall"],
    ["file_missing", "Model file missing", "reinstall"],
    ["unsupported", "Model not supported", "reinstall"],
    ["engine_failure", "The model did not start", "try_again"],
  ] as const)("%s keeps its kind", async (kind, title, primaryAction) => {
    const s = setup();
    const d = await s.manager.diagnose({ kind, message: "The words shown to the person.", phase: "load" }, "pro");
    expect(d).toMatchObject({ kind, title, primaryAction, details: "The words shown to the person." });
  });

  it("takes the details from the recorded load failure of the same kind, not from another", async () => {
    const s = setup();
    await s.manager.recordFailure("load", new EngineError("file_corrupt", "The model file is damaged.", { raw: "gguf: invalid magic" }));
    const chatError = (kind: string) => ({ kind, message: "shown", phase: "load" });
    expect((await s.manager.diagnose(chatError("file_corrupt"), "core")).details).toBe("gguf: invalid magic");
    expect((await s.manager.diagnose(chatError("out_of_memory"), "core")).details).toBe("shown");
  });

  it("anything without a known kind stays an engine failure", async () => {
    const s = setup();
    for (const odd of [{ kind: "nonsense", message: "m" }, "text", null, { message: "no kind" }]) {
      expect((await s.manager.diagnose(odd, "core")).kind).toBe("engine_failure");
    }
  });
});

describe("warm-up", () => {
  it("warms with thinking off, counts as an answer, and gives null in the background", async () => {
    const s = setup();
    s.host.answerWith("/apply-template", (b) => ({
      chunks: [JSON.stringify({ prompt: (b as { messages: Array<{ role: string; content: string }> }).messages.map((m) => `<|im_start|>${m.role}\n${m.content}`).join("") })],
    }));
    s.host.answer("/completion", { chunks: [JSON.stringify({ tokens_evaluated: 9 })] });
    const out = await s.manager.warmPrompt("core", [{ role: "system", content: "Doc" }]);
    expect(out?.tokens).toBe(9);
    expect(s.states()).toEqual(["loading", "ready", "generating", "ready"]);
    const renders = s.host.fetches.filter((f) => f.path === "/apply-template");
    expect(renders[0]!.body).toMatchObject({ chat_template_kwargs: { enable_thinking: false } });
    s.manager.onBackground();
    expect(await s.manager.warmPrompt("core", [])).toBeNull();
  });

  it("is seen as warming until it ends, and can be awaited", async () => {
    const s = setup();
    s.host.answerWith("/apply-template", (b) => ({
      chunks: [JSON.stringify({ prompt: (b as { messages: Array<{ role: string; content: string }> }).messages.map((m) => `<|im_start|>${m.role}\n${m.content}`).join("") })],
    }));
    s.host.answer("/completion", { chunks: [JSON.stringify({ tokens_evaluated: 4 })] });
    expect(s.manager.isWarming()).toBe(false);
    const order: string[] = [];
    const warm = s.manager.warmPrompt("core", [{ role: "system", content: "Doc" }]).then((r) => {
      order.push("warmed");
      return r;
    });
    expect(s.manager.isWarming()).toBe(true);
    await s.manager.awaitWarm().then(() => order.push("awaited"));
    expect(order).toEqual(["warmed", "awaited"]);
    expect((await warm)?.tokens).toBe(4);
    expect(s.manager.isWarming()).toBe(false);
    await s.manager.awaitWarm();
  });

  it("records a failed warm-up as a generate failure and gives null", async () => {
    const s = setup();
    s.host.answer("/apply-template", { status: 500, chunks: [JSON.stringify({ error: { message: "boom", type: "server_error" } })] });
    expect(await s.manager.warmPrompt("core", [])).toBeNull();
    expect(s.files.json(FAILURE_FILE)).toMatchObject({ phase: "generate", kind: "engine_failure", raw: "HTTP 500: boom" });
    expect(s.manager.state()).toBe("ready");
  });
});

describe("background and grace", () => {
  function page() {
    const listeners = new Set<() => void>();
    const focus = new Set<() => void>();
    const p = {
      visibilityState: "visible",
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
    };
    const f = {
      addEventListener: (_: string, l: () => void) => focus.add(l),
      removeEventListener: (_: string, l: () => void) => focus.delete(l),
    };
    const set = (state: "visible" | "hidden") => {
      p.visibilityState = state;
      for (const l of [...listeners]) l();
    };
    return { p, f, set, focus: () => [...focus].forEach((l) => l()) };
  }

  async function loadedWithVision() {
    const s = setup();
    await s.manager.prepareChat("core", { needsVision: true });
    const pg = page();
    watchVisibility(s.manager, pg.p, pg.f, s.timer);
    return { ...s, pg };
  }

  it("hidden for 59 s then shown: nothing is unloaded", async () => {
    const s = await loadedWithVision();
    s.pg.set("hidden");
    await s.timer.advance(HIDDEN_DELAY_MS - 1000);
    s.pg.set("visible");
    await s.timer.advance(120_000);
    expect(s.host.live()).toHaveLength(1);
    expect(s.chat.isVisionLoaded()).toBe(true);
    expect(s.manager.state()).toBe("ready");
  });

  it("hidden for 60 s: vision detached at once, everything unloaded 45 s later", async () => {
    const s = await loadedWithVision();
    s.pg.set("hidden");
    await s.timer.advance(HIDDEN_DELAY_MS);
    expect(s.chat.isVisionLoaded()).toBe(false);
    expect(s.manager.state()).toBe("idle-grace");
    await s.timer.advance(44_999);
    expect(s.chat.isLoaded()).toBe(true);
    await s.timer.advance(1);
    await settle();
    expect(s.chat.isLoaded()).toBe(false);
    expect(s.manager.state()).toBe("unloaded");
  });

  it("coming back during the grace period keeps the model", async () => {
    const s = await loadedWithVision();
    s.pg.set("hidden");
    await s.timer.advance(HIDDEN_DELAY_MS + 10_000);
    s.pg.focus();
    await s.timer.advance(100_000);
    expect(s.chat.isLoaded()).toBe(true);
    expect(s.manager.state()).toBe("ready");
  });

  it("an answer kept in the background outlives the grace period and the unload waits for its end", async () => {
    const s = await loadedWithVision();
    s.host.answer("/v1/chat/completions", { chunks: [sse(delta({ content: "a" }))], hold: true });
    s.manager.setKeepAnswerInBackground(true);
    s.manager.beginGeneration();
    const stream = s.chat.chat({ messages: [{ role: "user", content: "q" }], thinking: { enabled: false }, sampling: { temperature: 1, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1 }, maxTokens: 9 });
    s.pg.set("hidden");
    await s.timer.advance(HIDDEN_DELAY_MS + 45_000);
    await settle();
    expect(s.chat.isLoaded()).toBe(true);
    expect(s.manager.state()).toBe("generating");
    // The answer ends.
    const open = s.host.fetches.at(-1)!.requestId;
    s.host.transport.emit("engine-chunk", { requestId: open, base64: btoa(sse(finished("stop"))), done: false });
    s.host.transport.emit("engine-chunk", { requestId: open, base64: "", done: true });
    const { error } = await drain(stream);
    expect(error).toBeUndefined();
    s.manager.endGeneration();
    await settle();
    expect(s.chat.isLoaded()).toBe(false);
  });

  it("an answer not kept is aborted when the page goes to the background", async () => {
    const s = await loadedWithVision();
    s.host.answer("/v1/chat/completions", { chunks: [sse(delta({ content: "a" }))], hold: true });
    s.manager.beginGeneration();
    const stream = s.chat.chat({ messages: [{ role: "user", content: "q" }], thinking: { enabled: false }, sampling: { temperature: 1, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1 }, maxTokens: 9 });
    await settle();
    s.pg.set("hidden");
    await s.timer.advance(HIDDEN_DELAY_MS);
    const { events } = await drain(stream);
    expect(events.at(-1)).toMatchObject({ type: "done", result: { stopReason: "aborted" } });
    s.manager.endGeneration();
    await settle();
    expect(s.chat.isVisionLoaded()).toBe(false);
  });

  it("low memory lets go of everything at once", async () => {
    const s = await loadedWithVision();
    await s.manager.withEmbedder(async () => 1);
    await s.manager.onLowMemory();
    expect(s.host.live()).toEqual([]);
    expect(s.manager.state()).toBe("unloaded");
    expect(s.timer.pending()).toBe(0);
  });
});
