// The chat pipeline as the app starts it: the real host, the encrypted
// database with its key in the keyring, and the real engine running the
// generated test models under the product's file names.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { ChatEvent, ChatService, SendArgs } from "../ui/answering";
import type { NativeBridge } from "../ui/bridge";
import { startServices, type Services } from "../ui/app/start-services";
import { PROFILES, stopAllEngines } from "../ui/inference";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let models: TestModels;
let services: Services;
let chat: ChatService;
const keyName = `e2e-answering-key-${process.pid}`;

const ask = (over: Partial<SendArgs> = {}): SendArgs => ({
  threadId: null,
  text: "Tell me about lighthouses",
  images: [],
  documents: [],
  modelId: "core",
  thinking: false,
  temporary: false,
  ...over,
});

async function collect(stream: AsyncIterable<ChatEvent>): Promise<ChatEvent[]> {
  const events: ChatEvent[] = [];
  for await (const e of stream) events.push(e);
  return events;
}

function the<T extends ChatEvent["type"]>(events: ChatEvent[], type: T): Extract<ChatEvent, { type: T }> {
  const found = events.filter((e) => e.type === type).pop();
  if (!found) throw new Error(`no ${type} event in ${events.map((e) => e.type).join(",")}`);
  return found as Extract<ChatEvent, { type: T }>;
}

const tokensOf = (events: ChatEvent[]) =>
  events.flatMap((e) => (e.type === "token" ? [e.text] : [])).join("");

beforeAll(async () => {
  requireRealEngine();
  // A strong bias against the end token keeps answers going until stopped or cut.
  models = makeTestModels({ seed: 7, endBias: -50 });
  host = await startHost();
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  ({ bridge, transport } = connectBridge(host));
  const outcome = await startServices({ bridge, keyName, page: null });
  if (!outcome.ok) throw new Error(outcome.detail);
  services = outcome.services;
  chat = services.chat;
});

afterEach(async () => {
  await chat.stop();
});

afterAll(async () => {
  await services?.dispose();
  await stopAllEngines(bridge).catch(() => undefined);
  await bridge?.secretDelete(keyName).catch(() => undefined);
  transport?.close();
  await host?.stop();
  models?.cleanup();
});

describe("chatting with the real engine", () => {
  it("stores the question, streams the answer and stores it complete with its metrics", async () => {
    const events = await collect(chat.send(ask()));
    const kinds = events.map((e) => (e.type === "stage" ? `stage:${e.stage}` : e.type));
    expect(kinds.slice(0, 4)).toEqual(["thread", "user_message", "stage:starting_model", "loading_model"]);
    expect(kinds.at(-1)).toBe("done");

    const thread = the(events, "thread");
    expect(thread).toMatchObject({ title: "Tell me about lighthouses", created: true, temporary: false });
    const done = the(events, "done");
    // The answer reserve (1024 tokens) ends this answer, not the end token.
    expect(done.message.status).toBe("complete");
    expect(done.metrics.generatedTokens).toBe(1024);
    const streamed = tokensOf(events);
    expect(streamed.length).toBeGreaterThan(0);

    const stored = await services.stores.conversations.listMessages(thread.threadId);
    expect(stored.map((m) => [m.role, m.status])).toEqual([
      ["user", "complete"],
      ["assistant", "complete"],
    ]);
    expect(stored[1]?.parts).toEqual([{ type: "text", text: streamed }]);
    expect(stored[1]?.modelLabel).toBe("Velmora Core");

    const [record] = await services.stores.metrics.recent(1);
    expect(stored[1]?.metricsId).toBe(record?.id);
    expect(record).toMatchObject({ outcome: "ok", modelId: "core", contextCap: 4096, thinking: false, usedSources: false });
    expect(record?.loadMs).toBeGreaterThan(0);
    expect(record?.promptTokens).toBeGreaterThan(0);
    expect(record?.peakMemoryBytes).toBeGreaterThan(0);
    expect(done.timings?.promptEvalTokens).toBeGreaterThan(0);
  });

  it("a stopped answer keeps the text streamed so far as interrupted and still ends with done", async () => {
    const stream = chat.send(ask({ text: "Write a very long story" }));
    const events: ChatEvent[] = [];
    let stopping: Promise<void> | null = null;
    for await (const e of stream) {
      events.push(e);
      if (e.type === "token" && stopping === null) stopping = chat.stop();
    }
    await stopping;
    const done = the(events, "done");
    expect(done.message.status).toBe("interrupted");
    expect(done.metrics.outcome).toBe("stopped");
    const stored = await services.stores.conversations.listMessages(done.message.threadId);
    expect(stored[1]).toMatchObject({ status: "interrupted", parts: [{ type: "text", text: tokensOf(events) }] });
    expect(tokensOf(events).length).toBeGreaterThan(0);
    expect(services.engine.state()).not.toBe("generating");
  });

  it("writes an answer again, and retries a question left without one", async () => {
    const first = await collect(chat.send(ask({ text: "Short question" })));
    const { threadId } = the(first, "thread");
    const answerId = the(first, "done").message.id;

    const again = await collect(chat.regenerate({ threadId, messageId: answerId, modelId: "core", thinking: false }));
    expect(the(again, "done").message.status).toBe("complete");
    const after = await services.stores.conversations.listMessages(threadId);
    expect(after.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(after[1]?.id).not.toBe(answerId);

    await services.stores.conversations.truncateFrom(after[1]!.id);
    const retried = await collect(chat.retry({ threadId, modelId: "core", thinking: false }));
    expect(the(retried, "done").message.status).toBe("complete");
    expect((await services.stores.conversations.listMessages(threadId)).map((m) => m.role)).toEqual(["user", "assistant"]);
  });

  it("a temporary chat leaves nothing in the database", async () => {
    const before = await services.stores.conversations.listThreads();
    const metricsBefore = (await services.stores.metrics.recent(1000)).length;
    const events = await collect(chat.send(ask({ text: "zephyrine secret question", temporary: true })));
    const thread = the(events, "thread");
    expect(thread.temporary).toBe(true);
    expect(the(events, "done").message.status).toBe("complete");
    expect(await services.stores.conversations.listThreads()).toEqual(before);
    expect(await services.stores.conversations.getThread(thread.threadId)).toBeNull();
    expect(await services.stores.conversations.searchMessages("zephyrine")).toEqual([]);
    // Answer figures hold no chat content and are kept for every answer.
    expect((await services.stores.metrics.recent(1000)).length).toBe(metricsBefore + 1);
  });

  it("refuses an empty message and a chat deleted in another view, storing nothing", async () => {
    expect(await collect(chat.send(ask({ text: "   " })))).toEqual([
      { type: "error", error: { kind: "invalid_request", message: "Write a message or attach a file." } },
    ]);
    const thread = await services.stores.conversations.createThread("Soon gone");
    await services.stores.conversations.deleteThread(thread.id);
    expect(await collect(chat.send(ask({ threadId: thread.id })))).toEqual([
      { type: "error", error: { kind: "not_found", message: "This chat no longer exists." } },
    ]);
    expect(await services.stores.conversations.listMessages(thread.id)).toEqual([]);
  });

  it("a chat purged while its answer is written ends with the chat's own text", async () => {
    const stream = chat.send(ask({ text: "Keep talking" }));
    const events: ChatEvent[] = [];
    let purged = false;
    for await (const e of stream) {
      events.push(e);
      if (e.type === "token" && !purged) {
        purged = true;
        const { threadId } = the(events, "thread");
        await services.stores.conversations.deleteThread(threadId);
        await services.stores.conversations.purgeDeleted(Date.now() + 1000);
      }
    }
    expect(the(events, "error").error).toEqual({ kind: "not_found", message: "This chat no longer exists." });
    expect(services.engine.state()).not.toBe("generating");
  });

  it("a question longer than the whole context fails with the engine's text and keeps the question", async () => {
    const words = ["harbor", "lantern", "granite", "tide", "keeper", "beacon", "fog", "reef"];
    const huge = Array.from({ length: 9000 }, (_, i) => words[i % words.length]).join(" ");
    const events = await collect(chat.send(ask({ text: huge })));
    const failure = the(events, "error");
    expect(failure.error).toEqual({
      kind: "invalid_request",
      message: "The conversation does not fit into the context window.",
      phase: "generate",
    });
    expect(failure.message?.status).toBe("failed");
    const stored = await services.stores.conversations.listMessages(the(events, "thread").threadId);
    expect(stored.map((m) => [m.role, m.status])).toEqual([
      ["user", "complete"],
      ["assistant", "failed"],
    ]);
    expect(stored[0]?.parts).toEqual([{ type: "text", text: huge }]);
  });
});
