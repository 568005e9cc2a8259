import { describe, expect, it } from "vitest";
import { MemoryConversationStore, StoreError, type AnswerMetrics, type ClausesPart, type DocumentPart, type MessagePart, type MessagePatch } from "../data";
import { EngineError } from "../inference";
import { ChatPipeline, type ChatServiceDeps, type MetricsSink } from "./chat-service";
import { processMemoryProbe } from "./runtime";
import type { ChatEvent } from "./chat-types";
import { FakeClock, ScriptedRuntime, collect, follow, settle, types } from "./test-support/scripted";
import { WATCHDOG_MESSAGE } from "./texts";
import { GROUNDED_SAMPLING } from "./chat-profiles";

/** The saved store: the in-memory implementation, with its writes recorded. */
class SavedStore extends MemoryConversationStore {
  updates: Array<{ id: string; patch: MessagePatch; at: number }> = [];
  failAppendFor: "user" | "assistant" | null = null;

  constructor(private readonly time: FakeClock) {
    super({ idPrefix: "s-" });
  }

  override async updateMessage(id: string, patch: MessagePatch): Promise<void> {
    this.updates.push({ id, patch: structuredClone(patch), at: this.time.now() });
    // As the database store does: a message that is gone is an error.
    const all = await Promise.all((await this.listThreads()).map((t) => this.listMessages(t.id)));
    if (!all.flat().some((m) => m.id === id)) throw new StoreError("not_found", `Message ${id} does not exist.`);
    return super.updateMessage(id, patch);
  }

  override async appendMessage(threadId: string, m: Parameters<MemoryConversationStore["appendMessage"]>[1]) {
    if (m.role === this.failAppendFor) throw new Error("disk I/O error");
    return super.appendMessage(threadId, m);
  }
}

class Metrics implements MetricsSink {
  rows: AnswerMetrics[] = [];
  pruned: number[] = [];
  fail = false;

  async record(m: AnswerMetrics): Promise<AnswerMetrics> {
    if (this.fail) throw new Error("database is locked");
    const stored = { ...m, id: String(this.rows.length + 1) };
    this.rows.push(stored);
    return stored;
  }

  async prune(keep: number): Promise<number> {
    this.pruned.push(keep);
    return 0;
  }
}

function setup(extra: Partial<ChatServiceDeps> = {}) {
  const clock = new FakeClock();
  const runtime = new ScriptedRuntime();
  const store = new SavedStore(clock);
  const metrics = new Metrics();
  const chat = new ChatPipeline({ runtime, store, metrics, clock, config: { epochNow: () => 1_700_000_000_000 }, ...extra });
  return { clock, runtime, store, metrics, chat };
}

const send = (over: Partial<Parameters<ChatPipeline["send"]>[0]> = {}) => ({
  threadId: null,
  text: "Hello there",
  images: [],
  documents: [],
  modelId: "core" as const,
  thinking: false,
  temporary: false,
  ...over,
});

function last<T extends ChatEvent["type"]>(events: ChatEvent[], type: T): Extract<ChatEvent, { type: T }> {
  const found = events.filter((e) => e.type === type).pop();
  if (!found) throw new Error(`no ${type} event in ${types(events).join(",")}`);
  return found as Extract<ChatEvent, { type: T }>;
}

describe("sending a message", () => {
  it("stores the question, streams the answer and stores it complete with its metrics", async () => {
    const { runtime, store, metrics, chat } = setup();
    runtime.answerWith("Hi", ", how can I help?");
    const events = await collect(chat.send(send()));

    expect(types(events)).toEqual(["thread", "user_message", "stage:starting_model", "loading_model", "token", "token", "done"]);
    const thread = last(events, "thread");
    expect(thread).toMatchObject({ title: "Hello there", created: true, temporary: false });
    expect(last(events, "loading_model")).toEqual({ type: "loading_model", loadMs: 850, fellBackToCpu: false });

    const stored = await store.listMessages(thread.threadId);
    expect(stored.map((m) => [m.role, m.parts, m.status])).toEqual([
      ["user", [{ type: "text", text: "Hello there" }], "complete"],
      ["assistant", [{ type: "text", text: "Hi, how can I help?" }], "complete"],
    ]);
    expect(stored[1]).toMatchObject({ modelId: "core", modelLabel: "Velmora Core", metricsId: "1" });

    const done = last(events, "done");
    expect(done.message).toEqual(stored[1]);
    expect(done.metrics).toMatchObject({ id: "1", outcome: "ok", loadMs: 850, promptTokens: 120, contextCap: 4096, thinking: false });
    expect(done.timings).toEqual({ promptEvalTokens: 100, cachedTokens: 20, promptMs: 30, generationMs: 90 });
    expect(metrics.pruned).toEqual([500]);

    const request = runtime.answers[0]?.request;
    expect(request?.messages.map((m) => m.role)).toEqual(["system", "user"]);
    expect(request?.maxTokens).toBe(1024);
    expect(request?.sampling.temperature).toBe(0.7);
  });

  it("continues an existing chat without loading the model again", async () => {
    const { runtime, chat } = setup();
    runtime.answerWith("First.");
    const first = last(await collect(chat.send(send())), "thread");
    runtime.answerWith("Second.");
    const events = await collect(chat.send(send({ threadId: first.threadId, text: "And?" })));
    expect(types(events)).toEqual(["thread", "user_message", "token", "done"]);
    expect(last(events, "thread")).toMatchObject({ threadId: first.threadId, created: false, title: "Hello there" });
    expect(runtime.answers[1]?.request.messages.slice(1)).toEqual([
      { role: "user", content: "Hello there" },
      { role: "assistant", content: "First." },
      { role: "user", content: "And?" },
    ]);
  });

  it.each([
    ["an image alone", { text: " ", images: ["/att/p.png"] }, "Image"],
    ["a document alone", { text: "", documents: [{ type: "document" as const, documentId: "d", name: "Lease 2024.pdf", sizeBytes: 9, pages: 1 }] }, "Lease 2024.pdf"],
    ["text with an image", { text: "What is this?", images: ["/att/p.png"] }, "What is this?"],
  ])("titles a new chat started with %s", async (_name, over, title) => {
    const { runtime, chat } = setup();
    runtime.answerWith("ok");
    expect(last(await collect(chat.send(send(over))), "thread").title).toBe(title);
  });

  it("refuses an empty message and stores nothing", async () => {
    const { runtime, store, chat } = setup();
    const events = await collect(chat.send(send({ text: "  \n\t " })));
    expect(events).toEqual([{ type: "error", error: { kind: "invalid_request", message: "Write a message or attach a file." } }]);
    expect(await store.listThreads()).toEqual([]);
    expect(runtime.answers).toHaveLength(0);
  });

  it("turns thinking on only where the model lets the user choose it", async () => {
    const { runtime, chat } = setup();
    runtime.answerWith("ok");
    await collect(chat.send(send({ modelId: "core", thinking: true })));
    await collect(chat.send(send({ modelId: "pro", thinking: true })));
    await collect(chat.send(send({ modelId: "pro", thinking: false })));
    expect(runtime.answers.map((a) => a.request.thinking)).toEqual([
      { enabled: false },
      { enabled: true, budgetTokens: 1024 },
      { enabled: false },
    ]);
  });
});

describe("which chat a request works on", () => {
  it("keeps a temporary chat out of the saved store, also for follow-ups", async () => {
    const { runtime, store, chat } = setup();
    runtime.answerWith("ok");
    const events = await collect(chat.send(send({ temporary: true })));
    const thread = last(events, "thread");
    expect(thread).toMatchObject({ temporary: true, created: true });
    expect(thread.threadId.startsWith("tmp-")).toBe(true);

    const next = await collect(chat.send(send({ threadId: thread.threadId, temporary: false, text: "more" })));
    expect(last(next, "thread").temporary).toBe(true);
    expect(await store.listThreads()).toEqual([]);
    expect(await store.getThread(thread.threadId)).toBeNull();
    expect(await chat.temporaryStore.listMessages(thread.threadId)).toHaveLength(4);
  });

  it.each([
    ["a saved chat asked to be temporary", true, "saved", { kind: "invalid_request", message: "A saved chat cannot be turned into a temporary chat." }],
    ["an unknown chat", false, "unknown", { kind: "not_found", message: "This chat no longer exists." }],
    ["a chat deleted in another view", false, "deleted", { kind: "not_found", message: "This chat no longer exists." }],
  ] as const)("refuses %s", async (_name, temporary, which, error) => {
    const { runtime, store, chat } = setup();
    const thread = await store.createThread("Kept");
    if (which === "deleted") await store.deleteThread(thread.id);
    const threadId = which === "unknown" ? "s-t404" : thread.id;
    const events = await collect(chat.send(send({ threadId, temporary })));
    expect(events).toEqual([{ type: "error", error }]);
    expect(await store.listMessages(thread.id)).toEqual([]);
    expect(runtime.answers).toHaveLength(0);
  });
});

describe("the run queue", () => {
  it("starts a second answer only after the first has settled", async () => {
    const { runtime, chat } = setup();
    const first = follow(chat.send(send({ text: "one" })));
    await settle();
    const second = follow(chat.send(send({ text: "two" })));
    await settle();
    expect(second.events).toEqual([{ type: "stage", stage: "finishing_previous" }]);
    expect(runtime.answers).toHaveLength(1);

    runtime.answers[0]?.token("1");
    runtime.answers[0]?.finish();
    await first.ended;
    await settle();
    expect(runtime.answers).toHaveLength(2);
    runtime.answers[1]?.finish();
    const events = await second.ended;
    expect(types(events)).toEqual(["stage:finishing_previous", "thread", "user_message", "done"]);
  });

  it("resets a generation nobody owns after ten seconds and then answers", async () => {
    const { clock, runtime, chat } = setup();
    runtime.strayGeneration = true;
    runtime.answerWith("ok");
    const run = follow(chat.send(send()));
    await clock.advance(9_750);
    expect(runtime.resets).toBe(0);
    expect(types(run.events)).toEqual(["stage:finishing_previous"]);

    await clock.advance(500);
    const events = await run.ended;
    expect(runtime.resets).toBe(1);
    expect(runtime.failures).toHaveLength(1);
    expect(runtime.failures[0]?.phase).toBe("generate");
    expect((runtime.failures[0]?.error as Error).message).toBe(WATCHDOG_MESSAGE);
    expect(last(events, "done").message.status).toBe("complete");
  });

  it("a queued answer whose wait fails ends with an error, and those behind it still run", async () => {
    const { runtime, chat } = setup();
    const first = follow(chat.send(send({ text: "one" })));
    await settle();
    const second = follow(chat.send(send({ text: "two" })));
    const third = follow(chat.send(send({ text: "three" })));
    await settle();
    runtime.generatingThrows = 1;
    runtime.answers[0]?.finish();
    await first.ended;
    const failed = await second.ended;
    expect(types(failed)).toEqual(["stage:finishing_previous", "error"]);
    expect(last(failed, "error").error).toEqual({ kind: "engine_failure", message: "The model stopped unexpectedly.", phase: "load" });
    await settle();
    runtime.answers[1]?.token("3");
    runtime.answers[1]?.finish();
    const events = await third.ended;
    expect(types(events)).toEqual(["stage:finishing_previous", "thread", "user_message", "token", "done"]);
    // Nothing is left counted as queued: the next answer starts at once.
    runtime.answerWith("four");
    expect(types(await collect(chat.send(send({ text: "four" }))))[0]).toBe("thread");
  });

  it("waits without the watchdog while an earlier answer is still running", async () => {
    const { clock, runtime, chat } = setup();
    const first = follow(chat.send(send({ text: "long" })));
    await settle();
    const second = follow(chat.send(send({ text: "next" })));
    await clock.advance(30_000);
    expect(runtime.resets).toBe(0);
    expect(runtime.answers).toHaveLength(1);
    runtime.answers[0]?.finish();
    await first.ended;
    await settle();
    runtime.answers[1]?.finish();
    expect(types(await second.ended)).toContain("done");
  });
});

describe("stopping and cut-short answers", () => {
  it("stores what was streamed as interrupted, records it as stopped and still reports done", async () => {
    const { runtime, store, metrics, chat } = setup();
    const run = follow(chat.send(send()));
    await settle();
    runtime.answers[0]?.token("Partial ");
    runtime.answers[0]?.token("answer");
    await settle();
    await chat.stop();
    const events = await run.ended;

    expect(runtime.aborts).toBe(1);
    const done = last(events, "done");
    expect(done.message.status).toBe("interrupted");
    expect(done.message.parts).toEqual([{ type: "text", text: "Partial answer" }]);
    expect(done.metrics.outcome).toBe("stopped");
    const stored = await store.listMessages(done.message.threadId);
    expect(stored[1]).toMatchObject({ status: "interrupted", parts: [{ type: "text", text: "Partial answer" }] });
    expect(metrics.rows.map((r) => r.outcome)).toEqual(["stopped"]);
    expect(runtime.generations).toBe(0);
  });

  it("a stop while the model loads never starts the answer and stores it as stopped", async () => {
    const { runtime, store, metrics, chat } = setup();
    let loaded!: () => void;
    runtime.loadGate = new Promise((resolve) => (loaded = resolve));
    const run = follow(chat.send(send()));
    await settle();
    expect(types(run.events)).toEqual(["thread", "user_message", "stage:starting_model"]);
    const stopped = chat.stop();
    loaded();
    await stopped;
    const done = last(await run.ended, "done");
    expect(runtime.answers).toHaveLength(0);
    expect(runtime.aborts).toBe(0);
    expect(done.message).toMatchObject({ status: "interrupted", parts: [{ type: "text", text: "" }] });
    expect(done.timings).toBeUndefined();
    expect(metrics.rows.map((r) => r.outcome)).toEqual(["stopped"]);
    expect((await store.listMessages(done.message.threadId)).map((m) => m.status)).toEqual(["complete", "interrupted"]);
  });

  it("Stop in a chat whose answer waits behind another's stops that one, and the other goes on", async () => {
    const { runtime, store, metrics, chat } = setup();
    runtime.answerWith("B first.");
    const chatB = last(await collect(chat.send(send({ text: "Chat B" }))), "thread").threadId;
    runtime.onChat = null;
    const a = follow(chat.send(send({ text: "Chat A" })));
    await settle();
    const b = follow(chat.send(send({ threadId: chatB, text: "Another for B" })));
    await settle();
    runtime.answers[1]?.token("A is being written");

    await chat.stop(chatB);
    const bEvents = await b.ended;
    expect(types(bEvents)).toEqual(["stage:finishing_previous", "thread", "user_message", "done"]);
    expect(last(bEvents, "done").message).toMatchObject({ status: "interrupted", parts: [{ type: "text", text: "" }] });
    expect(last(bEvents, "done").metrics.outcome).toBe("stopped");
    expect((await store.listMessages(chatB)).map((m) => m.parts[0])).toEqual([
      { type: "text", text: "Chat B" },
      { type: "text", text: "B first." },
      { type: "text", text: "Another for B" },
      { type: "text", text: "" },
    ]);
    // A was never aborted, no engine work was started for B, and A finishes on its own.
    expect(runtime.aborts).toBe(0);
    expect(runtime.answers).toHaveLength(2);
    expect(runtime.prepared).toHaveLength(2);
    runtime.answers[1]?.finish();
    const done = last(await a.ended, "done");
    expect(done.message).toMatchObject({ status: "complete", parts: [{ type: "text", text: "A is being written" }] });
    expect(metrics.rows.map((r) => r.outcome)).toEqual(["ok", "stopped", "ok"]);
  });

  it("Stop in a chat with nothing running leaves the running answer alone", async () => {
    const { runtime, chat } = setup();
    const a = follow(chat.send(send({ text: "A" })));
    await settle();
    await chat.stop("s-t-other");
    expect(runtime.aborts).toBe(0);
    runtime.answers[0]?.finish();
    expect(last(await a.ended, "done").message.status).toBe("complete");
  });

  it("resolves at once when nothing runs", async () => {
    const { runtime, chat } = setup();
    await chat.stop();
    expect(runtime.aborts).toBe(0);
  });

  it("an answer the engine gave no figures for records the request's estimate and carries no timings", async () => {
    const { runtime, chat } = setup();
    runtime.onChat = (a) => a.finish("aborted", false);
    const done = last(await collect(chat.send(send({ text: "x".repeat(320) }))), "done");
    expect(done.timings).toBeUndefined();
    // The system prompt and the question as estimated: far from zero.
    expect(done.metrics.promptTokens).toBeGreaterThan(100);
    expect(done.metrics.contextUsed).toBe(done.metrics.promptTokens);
    expect(done.metrics).toMatchObject({ generatedTokens: 0, tokensPerSecond: 0, promptTokensPerSecond: 0 });
  });

  it("reports a full context, stores the answer as interrupted", async () => {
    const { runtime, metrics, chat } = setup();
    runtime.onChat = (a) => {
      a.token("Cut");
      a.finish("context_full");
    };
    const events = await collect(chat.send(send()));
    expect(types(events).slice(-3)).toEqual(["token", "context_full", "done"]);
    expect(last(events, "done").message.status).toBe("interrupted");
    expect(metrics.rows[0]?.outcome).toBe("interrupted");
  });

  it("drops older turns that no longer fit and says how many", async () => {
    const { runtime, store, chat } = setup();
    const thread = await store.createThread("Long");
    for (let i = 0; i < 4; i++) {
      await store.appendMessage(thread.id, { role: "user", parts: [{ type: "text", text: "q".repeat(3000) }] });
      await store.appendMessage(thread.id, { role: "assistant", parts: [{ type: "text", text: "a".repeat(3000) }] });
    }
    runtime.answerWith("ok");
    const events = await collect(chat.send(send({ threadId: thread.id, text: "Sum it up" })));
    expect(last(events, "context_trimmed").droppedMessages).toBe(6);
    expect(runtime.answers[0]?.request.messages).toHaveLength(1 + 3);
  });
});

describe("checkpoints", () => {
  it("writes the partial answer at most once a second, in order, and the final text last", async () => {
    const { clock, runtime, store, chat } = setup();
    const run = follow(chat.send(send()));
    await settle();
    const answer = runtime.answers[0];
    const at = async (ms: number, text: string) => {
      await clock.advance(ms);
      answer?.token(text);
      await settle();
    };
    await at(0, "a");
    await at(400, "b");
    await at(700, "c"); // 1100 ms after streaming began
    await at(300, "d");
    answer?.reasoning("hmm");
    await at(1000, "e"); // 2400 ms
    answer?.finish();
    const done = last(await run.ended, "done");

    const writes = store.updates.filter((u) => u.id === done.message.id);
    expect(writes.map((w) => [w.at, w.patch.parts, w.patch.status])).toEqual([
      [1100, [{ type: "text", text: "abc" }], undefined],
      [2400, [{ type: "text", text: "abcde" }], undefined],
      [2400, [{ type: "text", text: "abcde" }], "complete"],
      [2400, undefined, undefined],
    ]);
    expect(writes[1]?.patch.reasoning).toBe("hmm");
    expect(writes[3]?.patch.metricsId).toBe("1");
  });
});

describe("failures", () => {
  it.each([
    ["an engine error keeps its kind and text", new EngineError("engine_failure", "The inference engine stopped unexpectedly."), { kind: "engine_failure", message: "The inference engine stopped unexpectedly.", phase: "generate" }],
    ["any other failure reads as a model that stopped", new TypeError("x is undefined"), { kind: "engine_failure", message: "The model stopped unexpectedly.", phase: "generate" }],
  ])("a generation failure: %s; the partial answer is stored as failed", async (_name, thrown, error) => {
    const { runtime, store, metrics, chat } = setup();
    runtime.onChat = (a) => {
      a.token("So far");
      a.fail(thrown);
    };
    const events = await collect(chat.send(send()));
    const failure = last(events, "error");
    expect(failure.error).toEqual(error);
    expect(failure.message).toMatchObject({ status: "failed", parts: [{ type: "text", text: "So far" }], metricsId: "1" });
    expect(types(events)).not.toContain("done");
    const stored = await store.listMessages(failure.message?.threadId ?? "");
    expect(stored.map((m) => [m.role, m.status])).toEqual([
      ["user", "complete"],
      ["assistant", "failed"],
    ]);
    expect(metrics.rows[0]?.outcome).toBe("failed");
    expect(runtime.failures.map((f) => f.phase)).toEqual(["generate"]);
    expect(runtime.generations).toBe(0);
  });

  it("a model that cannot load: error with phase load, the question kept, no answer stored", async () => {
    const { runtime, store, metrics, chat } = setup();
    runtime.loadError = new EngineError("out_of_memory", "There is not enough free memory to start Velmora Core.");
    const events = await collect(chat.send(send()));
    expect(last(events, "error")).toEqual({
      type: "error",
      error: { kind: "out_of_memory", message: "There is not enough free memory to start Velmora Core.", phase: "load" },
    });
    const thread = last(events, "thread");
    expect((await store.listMessages(thread.threadId)).map((m) => m.role)).toEqual(["user"]);
    expect(metrics.rows.map((r) => [r.outcome, r.loadMs])).toEqual([["failed", null]]);
    expect(runtime.failures.map((f) => f.phase)).toEqual(["load"]);
  });

  it.each([
    ["a new chat's question", "user", ["thread", "error"], [], []],
    ["an answer", "assistant", ["thread", "user_message", "stage:starting_model", "loading_model", "error"], ["user"], ["generate"]],
  ] as const)("%s that cannot be stored: storage error, the chat kept as far as it got, generation never begun", async (_name, role, events, roles, failures) => {
    const { runtime, store, chat } = setup();
    store.failAppendFor = role;
    const seen = await collect(chat.send(send()));
    expect(types(seen)).toEqual(events);
    expect(last(seen, "error").error).toEqual({ kind: "storage", message: "Velmora could not read or write the conversation." });
    expect((await store.listMessages(last(seen, "thread").threadId)).map((m) => m.role)).toEqual(roles);
    expect(runtime.answers).toHaveLength(0);
    expect(runtime.failures.map((f) => f.phase)).toEqual(failures);
  });

  it("a model that cannot load is recorded against that model", async () => {
    const { runtime, chat } = setup();
    runtime.loadError = new EngineError("out_of_memory", "There is not enough free memory to start Velmora Pro.");
    await collect(chat.send(send({ modelId: "pro" })));
    expect(runtime.failures.map((f) => [f.phase, f.modelId])).toEqual([["load", "pro"]]);
  });

  it("a chat purged during the answer ends with the chat's own text", async () => {
    const { runtime, store, chat } = setup();
    const run = follow(chat.send(send()));
    await settle();
    const thread = last(run.events, "thread");
    await store.deleteThread(thread.threadId);
    await store.purgeDeleted(Number.MAX_SAFE_INTEGER);
    runtime.answers[0]?.finish();
    const events = await run.ended;
    expect(last(events, "error").error).toEqual({ kind: "not_found", message: "This chat no longer exists." });
    expect(runtime.generations).toBe(0);
  });

  it("answers without a metrics id when the record cannot be written", async () => {
    const { runtime, metrics, chat } = setup();
    metrics.fail = true;
    runtime.answerWith("fine");
    const done = last(await collect(chat.send(send())), "done");
    expect(done.message).toMatchObject({ status: "complete", metricsId: null });
    expect(done.metrics.id).toBeUndefined();
  });

  it("records nothing when metrics are off", async () => {
    const clock = new FakeClock();
    const runtime = new ScriptedRuntime().answerWith("fine");
    const metrics = new Metrics();
    const chat = new ChatPipeline({ runtime, store: new SavedStore(clock), metrics, clock, config: { recordMetrics: false } });
    const done = last(await collect(chat.send(send())), "done");
    expect(metrics.rows).toEqual([]);
    expect(done.message.metricsId).toBeNull();
  });
});

describe("answering again", () => {
  async function chatWith(turns: ReadonlyArray<readonly ["user" | "assistant", string]>) {
    const s = setup();
    const thread = await s.store.createThread("T");
    const ids: string[] = [];
    for (const [role, text] of turns) {
      ids.push((await s.store.appendMessage(thread.id, { role, parts: [{ type: "text", text }] })).id);
    }
    return { ...s, threadId: thread.id, ids };
  }
  const retryArgs = (threadId: string) => ({ threadId, modelId: "core" as const, thinking: false });

  it.each([
    ["an empty chat", [], "There is nothing to retry."],
    ["a chat holding only an answer", [["assistant", "orphan"]], "There is no question to answer again."],
  ] as const)("retry refuses %s", async (_name, turns, message) => {
    const { runtime, chat, threadId } = await chatWith(turns);
    const events = await collect(chat.retry(retryArgs(threadId)));
    expect(events).toEqual([{ type: "error", error: { kind: "invalid_request", message } }]);
    expect(runtime.answers).toHaveLength(0);
  });

  it("retry replaces the last answer", async () => {
    const { runtime, store, chat, threadId } = await chatWith([["user", "Q"], ["assistant", "bad"]]);
    runtime.answerWith("good");
    const events = await collect(chat.retry(retryArgs(threadId)));
    expect(types(events)).not.toContain("thread");
    expect((await store.listMessages(threadId)).map((m) => m.parts)).toEqual([
      [{ type: "text", text: "Q" }],
      [{ type: "text", text: "good" }],
    ]);
    expect(runtime.answers[0]?.request.messages.slice(1)).toEqual([{ role: "user", content: "Q" }]);
  });

  it("retry answers a question left without an answer", async () => {
    const { runtime, store, chat, threadId } = await chatWith([["user", "Q"]]);
    runtime.answerWith("A");
    await collect(chat.retry(retryArgs(threadId)));
    expect((await store.listMessages(threadId)).map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(runtime.answers[0]?.request.messages.slice(1)).toEqual([{ role: "user", content: "Q" }]);
  });

  it("regenerate writes an earlier answer again and drops what followed it", async () => {
    const { runtime, store, chat, threadId, ids } = await chatWith([["user", "Q1"], ["assistant", "A1"], ["user", "Q2"], ["assistant", "A2"]]);
    runtime.answerWith("A1 again");
    await collect(chat.regenerate({ ...retryArgs(threadId), messageId: ids[1] ?? "" }));
    expect((await store.listMessages(threadId)).map((m) => m.parts[0])).toEqual([
      { type: "text", text: "Q1" },
      { type: "text", text: "A1 again" },
    ]);
    expect(runtime.answers[0]?.request.messages.slice(1)).toEqual([{ role: "user", content: "Q1" }]);
  });

  it("an answer written again replaces the old turns only once its first words arrive", async () => {
    const { runtime, store, chat, threadId, ids } = await chatWith([["user", "Q1"], ["assistant", "A1"], ["user", "Q2"], ["assistant", "A2"]]);
    const run = follow(chat.regenerate({ ...retryArgs(threadId), messageId: ids[1] ?? "" }));
    await settle();
    expect(runtime.answers).toHaveLength(1);
    expect(await store.listMessages(threadId)).toHaveLength(4);
    runtime.answers[0]?.token("New");
    await settle();
    expect((await store.listMessages(threadId)).map((m) => [m.role, m.parts[0]])).toEqual([
      ["user", { type: "text", text: "Q1" }],
      ["assistant", { type: "text", text: "" }],
    ]);
    runtime.answers[0]?.finish();
    expect(last(await run.ended, "done").message.parts).toEqual([{ type: "text", text: "New" }]);
  });

  type Ending = "a load that fails" | "a stop before the first words" | "a generation that fails before its first words";
  it.each<[Ending, string[]]>([
    ["a load that fails", ["stage:starting_model", "error"]],
    ["a stop before the first words", ["stage:starting_model", "loading_model"]],
    ["a generation that fails before its first words", ["stage:starting_model", "loading_model", "error"]],
  ])("an answer written again keeps the old one and everything after it through %s", async (ending, expected) => {
    const { runtime, store, metrics, chat, threadId, ids } = await chatWith([["user", "Q1"], ["assistant", "A1"], ["user", "Q2"], ["assistant", "A2"]]);
    const before = await store.listMessages(threadId);
    if (ending === "a load that fails") runtime.loadError = new EngineError("out_of_memory", "There is not enough free memory to start Velmora Core.");
    const run = follow(chat.regenerate({ ...retryArgs(threadId), messageId: ids[1] ?? "" }));
    await settle();
    if (ending === "a stop before the first words") await chat.stop(threadId);
    if (ending === "a generation that fails before its first words") runtime.answers[0]?.fail(new EngineError("engine_failure", "The model stopped unexpectedly."));
    const events = await run.ended;
    expect(types(events)).toEqual(expected);
    expect(events.some((e) => e.type === "error" && e.message !== undefined)).toBe(false);
    expect(await store.listMessages(threadId)).toEqual(before);
    expect(metrics.rows).toHaveLength(1);
  });

  it.each([
    ["a question", 0],
    ["a message that is not in the chat", -1],
  ])("regenerate refuses %s", async (_name, index) => {
    const { store, chat, threadId, ids } = await chatWith([["user", "Q1"], ["assistant", "A1"]]);
    const events = await collect(chat.regenerate({ ...retryArgs(threadId), messageId: ids[index] ?? "s-m999" }));
    expect(events).toEqual([{ type: "error", error: { kind: "invalid_request", message: "Only an answer can be regenerated." } }]);
    expect(await store.listMessages(threadId)).toHaveLength(2);
  });

  it("retry works on a temporary chat", async () => {
    const { runtime, store, chat } = setup();
    runtime.answerWith("one");
    const thread = last(await collect(chat.send(send({ temporary: true }))), "thread");
    runtime.answerWith("two");
    await collect(chat.retry(retryArgs(thread.threadId)));
    const messages = await chat.temporaryStore.listMessages(thread.threadId);
    expect(messages.map((m) => m.parts[0])).toEqual([
      { type: "text", text: "Hello there" },
      { type: "text", text: "two" },
    ]);
    expect(await store.listThreads()).toEqual([]);
  });
});

describe("the memory baseline of an answer", () => {
  type Reading = { rss: number; peak: number };
  /** The host's memory readings: the first (the baseline) as the test gives it, then `later`. */
  function memoryReadings(first: () => Promise<Reading>, later: Reading) {
    let calls = 0;
    return processMemoryProbe({
      processMemory: async () => {
        const r = calls++ === 0 ? await first() : later;
        return { rssBytes: r.rss, peakRssBytes: r.peak };
      },
    });
  }
  function held() {
    let release!: (r: Reading) => void;
    const reading = new Promise<Reading>((resolve) => (release = resolve));
    return { first: () => reading, release };
  }
  // With the baseline, a peak that did not rise reads as the larger resident size (350);
  // without it, as the process peak (400).
  const later = { rss: 350, peak: 400 };

  it("is in before the engine is asked, and the answer's peak is measured from it", async () => {
    const baseline = held();
    const { runtime, chat } = setup({ memory: memoryReadings(baseline.first, later) });
    runtime.answerWith("ok");
    const run = follow(chat.send(send()));
    await settle();
    expect(runtime.answers).toHaveLength(0);
    baseline.release({ rss: 300, peak: 900 });
    const done = last(await run.ended, "done");
    expect(runtime.answers).toHaveLength(1);
    expect(done.metrics.peakMemoryBytes).toBe(350);
  });

  it("is in before the record of a model that could not load", async () => {
    const baseline = held();
    const { runtime, metrics, chat } = setup({ memory: memoryReadings(baseline.first, later) });
    runtime.loadError = new EngineError("out_of_memory", "There is not enough free memory to start Velmora Core.");
    const run = follow(chat.send(send()));
    await settle();
    expect(metrics.rows).toEqual([]);
    expect(types(run.events)).not.toContain("error");
    baseline.release({ rss: 300, peak: 900 });
    expect(last(await run.ended, "error").error.phase).toBe("load");
    expect(metrics.rows.map((r) => [r.outcome, r.peakMemoryBytes])).toEqual([["failed", 350]]);
  });

  it("never fails the answer when the host cannot give it", async () => {
    const { runtime, chat } = setup({ memory: memoryReadings(() => Promise.reject(new Error("enosys: not supported")), later) });
    runtime.answerWith("ok");
    const done = last(await collect(chat.send(send())), "done");
    expect(done.message.status).toBe("complete");
    expect(done.metrics.peakMemoryBytes).toBe(400);
  });
});

describe("document warm-up", () => {
  it("warms the whole small document into the core model's cache and holds the next answer until done", async () => {
    const { runtime, chat } = setup({
      documents: {
        attach: async () => undefined,
        saveSources: async () => undefined,
        wholeDocument: async () => [{ documentId: "d", file: "memo.txt", label: "", text: "Meet at noon." }],
      },
    });
    let finishWarm!: (r: { tokens: number; ms: number }) => void;
    const warmed: Array<[string, number]> = [];
    runtime.warmPrompt = (id, messages) => {
      warmed.push([id, messages.length]);
      return new Promise((resolve) => (finishWarm = resolve));
    };
    const report = chat.warmDocument("d");
    await settle();
    runtime.answerWith("ok");
    const run = follow(chat.send(send()));
    await settle();
    expect(types(run.events)).toEqual(["thread", "user_message", "stage:preparing_file"]);
    expect(runtime.answers).toHaveLength(0);
    finishWarm({ tokens: 300, ms: 120 });
    expect(await report).toEqual({ tokens: 300, ms: 120 });
    expect(warmed).toEqual([["core", 3]]);
    expect(types(await run.ended)).toContain("done");
  });

  it.each<["core" | "pro" | null, "core" | "pro"]>([
    ["pro", "pro"],
    ["core", "core"],
    [null, "core"],
  ])("with %s loaded, warms into %s", async (loaded, expected) => {
    const { runtime, chat } = setup({
      documents: { attach: async () => undefined, saveSources: async () => undefined, wholeDocument: async () => [{ documentId: "d", file: "a.txt", label: "", text: "x" }] },
    });
    if (loaded) await runtime.prepareChat(loaded, { needsVision: false });
    const warmed: string[] = [];
    runtime.warmPrompt = async (id) => {
      warmed.push(id);
      return { tokens: 1, ms: 1 };
    };
    await chat.warmDocument("d");
    expect(warmed).toEqual([expected]);
  });

  it("resolves null without a document service", async () => {
    const { chat } = setup();
    expect(await chat.warmDocument("d")).toBeNull();
  });
});

describe("answers from the chat's documents", () => {
  const passage = (file: string, label: string, text: string) => ({ chunkId: `${file}-${label}`, documentId: `id-${file}`, file, label, text });
  function withDocuments(retrieve: () => Promise<{ passages: ReturnType<typeof passage>[] }>) {
    const saved: Array<{ messageId: string; sources: unknown[] }> = [];
    const s = setup({
      documents: {
        attach: async () => undefined,
        has: async () => true,
        retrieve,
        saveSources: async (messageId, sources) => void saved.push({ messageId, sources }),
      },
    });
    s.runtime.answerWith("From the file.");
    return { ...s, saved };
  }

  it.each<[string, DocumentPart[], string[]]>([
    ["beside the question's write when the question brings none", [], ["has", "append", "appended"]],
    ["only once the question's documents are bound to the chat", [{ type: "document", documentId: "d", name: "lease.txt", sizeBytes: 9, pages: 1 }], ["append", "appended", "attach", "has"]],
  ])("asks whether the chat has documents %s", async (_, documents, order) => {
    const log: string[] = [];
    const s = setup({
      documents: {
        attach: async () => void log.push("attach"),
        has: async () => (log.push("has"), false),
        retrieve: async () => ({ passages: [] }),
        saveSources: async () => undefined,
      },
    });
    const append = s.store.appendFirstMessage.bind(s.store);
    s.store.appendFirstMessage = async (...args) => {
      log.push("append");
      const m = await append(...args);
      log.push("appended");
      return m;
    };
    s.runtime.answerWith("ok");
    const events = await collect(s.chat.send(send({ documents })));
    expect(log).toEqual(order);
    expect(types(events)).not.toContain("stage:searching");
    expect(last(events, "done").message.status).toBe("complete");
  });

  it("reads the passages into the request, answers with grounded sampling and keeps them as sources", async () => {
    const { runtime, chat, saved } = withDocuments(async () => ({ passages: [passage("lease.pdf", "p. 2", "Rent is 900 EUR."), passage("lease.pdf", "p. 3", "Due on day 1.")] }));
    const events = await collect(chat.send(send({ text: "What is the rent?" })));
    expect(types(events)).toEqual(["thread", "user_message", "stage:searching", "stage:reading", "stage:starting_model", "loading_model", "token", "done"]);
    expect(events.find((e) => e.type === "stage" && e.stage === "reading")).toEqual({ type: "stage", stage: "reading", passages: 2, label: "Reading 2 passages from lease.pdf…" });
    const request = runtime.answers[0]!.request;
    expect(request.sampling).toEqual(GROUNDED_SAMPLING);
    expect(request.messages.map((m) => m.role)).toEqual(["system", "user", "assistant", "user"]);
    expect(String(request.messages[1]!.content)).toContain("=== lease.pdf, p. 2 ===\nRent is 900 EUR.");
    expect(request.messages[3]).toEqual({ role: "user", content: "What is the rent?" });
    expect(saved[0]!.sources).toEqual([
      { documentId: "id-lease.pdf", file: "lease.pdf", where: "p. 2", quote: "Rent is 900 EUR." },
      { documentId: "id-lease.pdf", file: "lease.pdf", where: "p. 3", quote: "Due on day 1." },
    ]);
  });

  it.each<[string, () => Promise<{ passages: never[] }>, string, string]>([
    ["nothing found", async () => ({ passages: [] }), "stage:nothing_found", "The person's files have nothing that matches this question."],
    ["a failed search", async () => Promise.reject(new Error("database is locked")), "stage:search_failed", "The person's files could not be searched right now."],
  ])("%s: says so and answers without the files", async (_name, retrieve, stage, text) => {
    const { runtime, chat, saved } = withDocuments(retrieve);
    const events = await collect(chat.send(send({ text: "What is the rent?" })));
    expect(types(events)).toContain(stage);
    const last = runtime.answers[0]!.request.messages.at(-1)!;
    expect(String(last.content).startsWith(text)).toBe(true);
    expect(String(last.content).endsWith("Question: What is the rent?")).toBe(true);
    expect(runtime.answers[0]!.request.sampling.temperature).toBe(0.7);
    expect(saved).toEqual([]);
  });

  it("a file sent without words that gives no key points asks the model for a summary, from one file named in the label", async () => {
    const questions: string[] = [];
    // A table has no sentences to quote as key points.
    const { runtime, chat } = withDocuments(async () => ({ passages: [passage("prices.csv", "part 1", "Item,Price\nTea,3")] }));
    const documents = [{ type: "document" as const, documentId: "id-prices.csv", name: "prices.csv", sizeBytes: 17, pages: 1 }];
    const events = await collect(chat.send(send({ text: "", documents })));
    expect(events.find((e) => e.type === "stage" && e.stage === "reading")).toMatchObject({ label: "Reading 1 passage from prices.csv…" });
    questions.push(String(runtime.answers[0]!.request.messages.at(-1)!.content));
    expect(questions).toEqual(["Summarize this document in a few sentences."]);
  });
});


// A lease in four passages, as retrieval hands them over.
const LEASE: Array<[string, string]> = [
  ["part 1", "1. Rent\nThe monthly rent is 900 EUR, due on the first day of each month. A late fee of 50 EUR applies to rent paid after the fifth day."],
  ["part 2", "2. Deposit\nThe deposit is 1,800 EUR. The landlord may keep the deposit to cover unpaid rent or damage."],
  ["part 3", "3. Pets\nThe tenant may keep pets with written permission."],
  ["part 4", "4. Ending the lease\nEither party may terminate this lease with two months notice. The cleaning fee of 150 EUR is non-refundable."],
];
const leasePassage = (n: number) => ({ chunkId: `c${n}`, documentId: "id-lease", file: "lease.txt", label: LEASE[n - 1]![0], text: LEASE[n - 1]![1] });
const wholeLease = () => [1, 2, 3, 4].map(leasePassage);

function fromFiles(retrieved: ReturnType<typeof leasePassage>[], all: () => Promise<ReturnType<typeof leasePassage>[]> = async () => wholeLease()) {
  const saved: Array<{ messageId: string; sources: unknown[] }> = [];
  let allCalls = 0;
  const s = setup({
    documents: {
      attach: async () => undefined,
      has: async () => true,
      retrieve: async () => ({ passages: retrieved }),
      allPassages: () => {
        allCalls++;
        return all();
      },
      saveSources: async (messageId, sources) => void saved.push({ messageId, sources }),
    },
  });
  return { ...s, saved, allCalls: () => allCalls };
}

const tokensOf = (events: ChatEvent[]) => events.flatMap((e) => (e.type === "token" ? [e.text] : []));
const textOfStored = (m: { parts: readonly MessagePart[] }) => (m.parts[0] as { text: string }).text;
const LEFT_OUT = "\n\nSome details were left out because they are not in your files.";

describe("answers checked against the files", () => {
  it.each<[string, string[], string, Array<{ reason: string; detail: string; sentence: string }>, number]>([
    [
      "a sentence with an amount the files do not have is held back, and the note closes the answer",
      ["The monthly rent is ", "900 EUR. The deposit ", "is 2,500 EUR."],
      `The monthly rent is 900 EUR.${LEFT_OUT}`,
      [{ reason: "number", detail: "2,500", sentence: "The deposit is 2,500 EUR." }],
      2,
    ],
    ["nothing the files bear out", ["The rent is 1,000 EUR."], "Not found in your files.", [{ reason: "number", detail: "1,000", sentence: "The rent is 1,000 EUR." }], 1],
    ["talk of the provided text is taken out", ["Based on the provided text, the deposit is 1,800 EUR."], "The deposit is 1,800 EUR.", [], 1],
  ])("%s", async (_name, tokens, shown, dropped, checked) => {
    const { runtime, store, chat } = fromFiles(wholeLease());
    runtime.answerWith(...tokens);
    const events = await collect(chat.send(send({ text: "What is the monthly rent?" })));
    expect(tokensOf(events).join("")).toBe(shown);
    const done = last(events, "done");
    const [, answer] = await store.listMessages(done.message.threadId);
    expect(textOfStored(answer!)).toBe(shown);
    expect(answer!.status).toBe("complete");
    expect(done.message).toEqual(answer);
    expect(done.grounding).toMatchObject({ checked, dropped, passagesRead: 4 });
    for (const d of dropped) expect(tokensOf(events).join("")).not.toContain(d.detail);
  });

  it("shows each sentence once it is checked; neither the screen nor a checkpoint ever holds a held-back one", async () => {
    const { clock, runtime, store, chat } = fromFiles(wholeLease());
    const run = follow(chat.send(send({ text: "What is the monthly rent?" })));
    await settle();
    const answer = runtime.answers[0]!;
    answer.token("The monthly rent is 900 EUR. ");
    await clock.advance(1200);
    // The sentence may still go on: nothing is shown yet.
    expect(tokensOf(run.events)).toEqual([]);
    answer.token("The deposit is 2,500 EUR. ");
    await clock.advance(1200);
    expect(tokensOf(run.events)).toEqual(["The monthly rent is 900 EUR."]);
    answer.token("Pets need written permission.");
    await clock.advance(1200);
    answer.finish();
    const events = await run.ended;
    // The space before the held-back sentence goes to the next one shown: no double space.
    expect(tokensOf(events)).toEqual(["The monthly rent is 900 EUR.", ` Pets need written permission.${LEFT_OUT}`]);
    const written = store.updates.flatMap((u) => (u.patch.parts ? [(u.patch.parts[0] as { text: string }).text] : []));
    expect(written).toContain("The monthly rent is 900 EUR.");
    expect(written.at(-1)).toBe(`The monthly rent is 900 EUR. Pets need written permission.${LEFT_OUT}`);
    expect(written.some((t) => t.includes("2,500"))).toBe(false);
  });

  it("a stop in the middle stores what passed, and the rest still goes through the check", async () => {
    const { runtime, store, metrics, chat } = fromFiles(wholeLease());
    const run = follow(chat.send(send({ text: "What is the monthly rent?" })));
    await settle();
    runtime.answers[0]!.token("The monthly rent is 900 EUR. ");
    runtime.answers[0]!.token("The deposit is 2,500");
    await settle();
    await chat.stop();
    const events = await run.ended;
    const done = last(events, "done");
    // The engine's own text still holds the held-back words; the stored answer does not.
    expect(textOfStored(done.message)).toBe(`The monthly rent is 900 EUR.${LEFT_OUT}`);
    expect(done.message.status).toBe("interrupted");
    expect((await store.listMessages(done.message.threadId))[1]).toEqual(done.message);
    expect(metrics.rows[0]?.outcome).toBe("stopped");
    expect(done.grounding?.dropped.map((d) => d.reason)).toEqual(["number"]);
  });

  it("the sources become the passages the answer used, and done tells how many", async () => {
    const { runtime, chat, saved } = fromFiles(wholeLease());
    runtime.answerWith("The monthly rent is 900 EUR. The deposit is 2,500 EUR.");
    const events = await collect(chat.send(send({ text: "What is the monthly rent?" })));
    const done = last(events, "done");
    // All four are kept while the answer is written, so a cut-off answer has its sources.
    expect(saved.map((s) => [s.messageId, s.sources.length])).toEqual([
      [done.message.id, 4],
      [done.message.id, 1],
    ]);
    expect(saved[1]!.sources).toEqual([{ documentId: "id-lease", file: "lease.txt", where: "part 1", quote: LEASE[0]![1] }]);
    expect(done.grounding).toEqual({
      checked: 2,
      dropped: [{ reason: "number", detail: "2,500", sentence: "The deposit is 2,500 EUR." }],
      sourcesUsed: 1,
      passagesRead: 4,
    });
    expect(done.metrics.usedSources).toBe(true);
  });

  it("chooses the sources from the answer's own words, never from the closing note", async () => {
    const heating = { chunkId: "h", documentId: "id-lease", file: "lease.txt", label: "part 5", text: "The heating costs are paid by the tenant." };
    const { runtime, chat, saved } = fromFiles([heating, leasePassage(2)]);
    // Counted with the note's words, the one word this answer has would weigh too little to name its passage.
    runtime.answerWith("The tenant pays. The tenant pays 500 EUR.");
    const events = await collect(chat.send(send({ text: "What about heating?" })));
    expect(textOfStored(last(events, "done").message)).toBe(`The tenant pays.${LEFT_OUT}`);
    expect(saved[1]!.sources).toEqual([{ documentId: "id-lease", file: "lease.txt", where: "part 5", quote: heating.text }]);
  });

  it("an answer without files is not checked and carries no grounding", async () => {
    const { runtime, chat } = setup();
    runtime.answerWith("The rent is 1,000 EUR.");
    const events = await collect(chat.send(send()));
    expect(tokensOf(events)).toEqual(["The rent is 1,000 EUR."]);
    expect(last(events, "done").grounding).toBeUndefined();
  });
});

describe("clause answers", () => {
  it.each<[string, string, number[], string | undefined, string[], number]>([
    ["a summary question: key points from every passage of the chat", "What are the key points?", [1], "Key points", ["Rent", "Deposit", "Pets", "Ending the lease"], 1],
    ["a risk question: every passage of the chat reviewed", "What are the risks in this lease?", [1], undefined, ["Rent", "Deposit", "Ending the lease"], 1],
    ["a permission question: the passages found reviewed", "Can I keep pets?", [3], undefined, ["Pets"], 0],
  ])("%s, stored and shown without any model", async (_name, question, found, heading, labels, allCalls) => {
    const s = fromFiles(found.map(leasePassage));
    const events = await collect(s.chat.send(send({ text: question })));
    expect(types(events)).toEqual(["thread", "user_message", "stage:searching", "stage:reading", "token", "done"]);
    expect(s.runtime.prepared).toEqual([]);
    expect(s.runtime.answers).toEqual([]);
    expect(s.allCalls()).toBe(allCalls);

    const done = last(events, "done");
    const [, answer] = await s.store.listMessages(done.message.threadId);
    expect(done.message).toEqual(answer);
    expect(answer).toMatchObject({ status: "complete", modelId: "core", modelLabel: "Velmora Core", metricsId: "1" });
    const part = answer!.parts[1] as ClausesPart;
    expect(part.type).toBe("clauses");
    expect(part.heading).toBe(heading);
    expect(part.items.map((i) => i.label)).toEqual(labels);
    expect(part.items.every((i) => i.documentId === "id-lease" && i.file === "lease.txt")).toBe(true);
    expect(tokensOf(events)).toEqual([textOfStored(answer!)]);

    expect(s.metrics.rows[0]).toMatchObject({ outcome: "ok", loadMs: null, promptTokens: 0, generatedTokens: 0, contextUsed: 0, contextCap: 4096, peakMemoryBytes: null, usedSources: true, thinking: false });
    const places = new Set(part.items.map((i) => `${i.where}|${i.quote}`));
    expect(s.saved).toEqual([{ messageId: answer!.id, sources: part.items.filter((i, k) => part.items.findIndex((j) => j.where === i.where && j.quote === i.quote) === k).map((i) => ({ documentId: "id-lease", file: "lease.txt", where: i.where, quote: i.quote })) }]);
    expect(done.grounding).toEqual({ checked: labels.length, dropped: [], sourcesUsed: places.size, passagesRead: labels.length });
    expect(done.timings).toBeUndefined();
  });

  it("writes each clause as its label and place, the quote in typographic quotes, and its risk markers", async () => {
    const { chat } = fromFiles([leasePassage(3), leasePassage(4)], async () => [leasePassage(3), leasePassage(4), { ...leasePassage(1), label: "" }]);
    const events = await collect(chat.send(send({ text: "Is there a catch?" })));
    expect(tokensOf(events)).toEqual([
      [
        "Ending the lease (lease.txt, part 4)\n“Either party may terminate this lease with two months notice. The cleaning fee of 150 EUR is non-refundable.”\nRisk marker: Termination, Non-refundable, Extra cost",
        "Rent (lease.txt)\n“The monthly rent is 900 EUR, due on the first day of each month. A late fee of 50 EUR applies to rent paid after the fifth day.”\nRisk marker: Late fee",
      ].join("\n\n"),
    ]);
  });

  it("a file sent without words gets key points; when the chat's passages cannot be read, from the passages found", async () => {
    const { runtime, chat } = fromFiles([leasePassage(1), leasePassage(3)], () => Promise.reject(new Error("database is locked")));
    const documents = [{ type: "document" as const, documentId: "id-lease", name: "lease.txt", sizeBytes: 400, pages: 1 }];
    const events = await collect(chat.send(send({ text: "", documents })));
    const part = last(events, "done").message.parts[1] as ClausesPart;
    expect(part).toMatchObject({ type: "clauses", heading: "Key points" });
    expect(part.items.map((i) => i.label)).toEqual(["Rent", "Pets"]);
    expect(runtime.answers).toEqual([]);
  });

  it("a review question no clause answers goes to the model, checked against the files", async () => {
    const { runtime, chat } = fromFiles(wholeLease());
    runtime.answerWith("Not found in your files.");
    const events = await collect(chat.send(send({ text: "Can I paint the walls?" })));
    expect(runtime.answers).toHaveLength(1);
    expect(runtime.answers[0]!.request.sampling).toEqual(GROUNDED_SAMPLING);
    expect(last(events, "done").grounding).toMatchObject({ checked: 1, dropped: [], sourcesUsed: 0 });
  });

  it("a clause answer that cannot be stored ends with the storage error and shows nothing", async () => {
    const { store, chat, saved } = fromFiles(wholeLease());
    store.failAppendFor = "assistant";
    const events = await collect(chat.send(send({ text: "What are the key points?" })));
    expect(types(events).slice(-1)).toEqual(["error"]);
    expect(last(events, "error").error).toEqual({ kind: "storage", message: "Velmora could not read or write the conversation." });
    expect(tokensOf(events)).toEqual([]);
    expect(saved).toEqual([]);
  });

  it("an answer written again as clauses takes the old answer's place", async () => {
    const { runtime, store, chat } = fromFiles(wholeLease());
    runtime.answerWith("The monthly rent is 900 EUR.");
    const first = last(await collect(chat.send(send({ text: "What are the risks in this lease?" }))), "done").message;
    const events = await collect(chat.regenerate({ threadId: first.threadId, messageId: first.id, modelId: "core", thinking: false }));
    const stored = await store.listMessages(first.threadId);
    expect(stored.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(stored[1]!.id).not.toBe(first.id);
    expect(last(events, "done").message).toEqual(stored[1]);
  });
});
