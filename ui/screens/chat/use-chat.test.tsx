// @vitest-environment happy-dom
// The hook between the chat pipeline and the screen, driven through React with the
// real pipeline over an engine the test scripts: its races need answers that stall,
// finish and fail on cue.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryConversationStore, type AnswerMetrics } from "../../data";
import { ChatPipeline } from "../../answering/chat-service";
import { FakeClock, ScriptedRuntime, settle } from "../../answering/test-support/scripted";
import type { AppServices } from "../shell/app-services";
import { useChat, type ChatControls } from "./use-chat";
import type { SourceItem, SourcesPort } from "./sources";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** The saved store, whose reads of one chat can be made to fail and whose first writes can be held. */
class Store extends MemoryConversationStore {
  unreadable = new Set<string>();
  /** While set, a new chat's first message is written only once it resolves (and fails if it rejects). */
  firstWrite: Promise<void> | null = null;

  override async listMessages(threadId: string) {
    if (this.unreadable.has(threadId)) throw new Error("file is not a database");
    return super.listMessages(threadId);
  }

  override async appendFirstMessage(...args: Parameters<MemoryConversationStore["appendFirstMessage"]>) {
    await this.firstWrite;
    return super.appendFirstMessage(...args);
  }
}

function setup(sources: SourcesPort | null = null, onCreated?: (thread: { id: string; title: string }) => void, onChanged: () => void = () => undefined) {
  const runtime = new ScriptedRuntime();
  const store = new Store({ idPrefix: "s-" });
  const chat = new ChatPipeline({ runtime, store, clock: new FakeClock(), config: { epochNow: () => 1_700_000_000_000 } });
  const keep: boolean[] = [];
  const settings = new Map<string, unknown>();
  const services = {
    stores: {
      conversations: store,
      metrics: { many: async (): Promise<AnswerMetrics[]> => [] },
      settings: {
        get: async (key: string) => settings.get(key) ?? null,
        getOr: async (key: string, fallback: unknown) => settings.get(key) ?? fallback,
        set: async (key: string, value: unknown) => void settings.set(key, value),
      },
    },
    engine: {
      setKeepAnswerInBackground: (on: boolean) => keep.push(on),
      diagnose: async () => null,
      setContextCap: () => undefined,
    },
    chat,
  } as unknown as AppServices;

  let controls!: ChatControls;
  /** What each render showed: the chat and how many messages. */
  const renders: Array<{ threadId: string | null; messages: number }> = [];
  function Harness() {
    controls = useChat(services, "core", null, onChanged, sources, onCreated);
    renders.push({ threadId: controls.view.threadId, messages: controls.view.messages.length });
    return null;
  }
  const root: Root = createRoot(document.createElement("div"));
  act(() => root.render(<Harness />));
  mounted.push(root);
  return { runtime, store, chat, keep, renders, controls: () => controls };
}

const mounted: Root[] = [];
afterEach(() => {
  for (const r of mounted.splice(0)) act(() => r.unmount());
});

/** Lets the pipeline and React catch up. */
async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await settle();
  });
}

/** The open chat's messages as [role, status]. */
const turns = (s: ReturnType<typeof setup>) => s.controls().view.messages.map((m) => [m.role, m.status]);

async function chatWithAnswer(s: ReturnType<typeof setup>, question: string, answer: string): Promise<string> {
  const thread = await s.store.createThread(question);
  await s.store.appendMessage(thread.id, { role: "user", parts: [{ type: "text", text: question }] });
  await s.store.appendMessage(thread.id, { role: "assistant", parts: [{ type: "text", text: answer }], status: "complete" });
  return thread.id;
}

describe("the chat screen's hook", () => {
  it.each([
    ["a saved chat", false],
    ["a temporary chat", true],
  ])("tells the chat list of %s a send made, at once and once", async (_, temporary) => {
    const made: Array<{ id: string; title: string }> = [];
    const s = setup(null, (t) => made.push(t));
    if (temporary) await act(() => s.controls().open(null, true));
    act(() => void s.controls().send("Tell me about lighthouses"));
    await flush();
    // Told while the answer is still being written.
    expect(s.controls().writing).toBe(true);
    expect(made).toEqual(temporary ? [] : [{ id: s.controls().view.threadId, title: "Tell me about lighthouses" }]);
    s.runtime.answers[0]!.finish();
    await flush();
    act(() => void s.controls().send("And the keepers?"));
    await flush();
    s.runtime.answers[1]!.finish();
    await flush();
    expect(made).toHaveLength(temporary ? 0 : 1);
  });

  it("shows a chat a send made together with its question, and Stop reaches it before that", async () => {
    const made: Array<{ id: string; title: string }> = [];
    const s = setup(null, (t) => made.push(t));
    let write!: () => void;
    s.store.firstWrite = new Promise((resolve) => (write = resolve));
    act(() => void s.controls().send("Tell me about lighthouses"));
    await flush();
    // The chat exists and its question is being written: nothing of it drawn or listed yet.
    expect(s.controls().view.threadId).toBeNull();
    expect(made).toEqual([]);
    write();
    await flush();
    const id = s.controls().view.threadId;
    expect(made).toEqual([{ id, title: "Tell me about lighthouses" }]);
    expect(s.renders.filter((r) => r.threadId === id && r.messages === 0)).toEqual([]);
    s.runtime.answers[0]!.finish();
    await flush();

    // Stop pressed while a new chat's question is still being written ends that answer before the engine is asked.
    act(() => void s.controls().open(null));
    s.store.firstWrite = new Promise((resolve) => (write = resolve));
    act(() => void s.controls().send("And the keepers?"));
    await flush();
    const stopped = act(() => s.controls().stop());
    write();
    await stopped;
    await flush();
    expect(s.runtime.answers).toHaveLength(1);
    expect(s.controls().writing).toBe(false);
    expect(turns(s)).toEqual([
      ["user", "complete"],
      ["assistant", "interrupted"],
    ]);
  });

  it("a chat made while the user went to another is read into the list, and the screen stays where the user went", async () => {
    const made: Array<{ id: string; title: string }> = [];
    let changes = 0;
    const s = setup(null, (t) => made.push(t), () => changes++);
    const other = await chatWithAnswer(s, "Other question", "Other answer");
    let write!: () => void;
    s.store.firstWrite = new Promise((resolve) => (write = resolve));
    act(() => void s.controls().send("Tell me about lighthouses"));
    await flush();
    await act(() => s.controls().open(other));
    const before = changes;
    write();
    await flush();
    expect(made).toEqual([]);
    expect(changes).toBeGreaterThan(before);
    expect(s.controls().view.threadId).toBe(other);
    expect(s.controls().view.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
  });

  it("a chat whose question could not be written still comes to the screen, with the error", async () => {
    const made: Array<{ id: string; title: string }> = [];
    const s = setup(null, (t) => made.push(t));
    s.store.firstWrite = Promise.reject(new Error("disk I/O error"));
    s.store.firstWrite.catch(() => undefined);
    act(() => void s.controls().send("Tell me about lighthouses"));
    await flush();
    const v = s.controls().view;
    expect(v.threadId).not.toBeNull();
    expect(made).toEqual([{ id: v.threadId, title: "Tell me about lighthouses" }]);
    expect(v.error).not.toBeNull();
    expect(s.controls().writing).toBe(false);
    expect(s.runtime.answers).toHaveLength(0);
  });

  it("keeps the answer going in the background while one is written, and lets go after", async () => {
    const s = setup();
    act(() => void s.controls().send("Tell me a long story"));
    await flush();
    expect(s.keep.at(-1)).toBe(true);
    expect(s.controls().writing).toBe(true);
    s.runtime.answers[0]?.token("Once");
    s.runtime.answers[0]?.finish();
    await flush();
    expect(s.controls().writing).toBe(false);
    expect(s.keep.at(-1)).toBe(false);
  });

  it("draws the first word at once and later words at most once a frame and interval, in order with what follows them", async () => {
    const frames: (() => void)[] = [];
    vi.stubGlobal("requestAnimationFrame", (fn: () => void) => frames.push(fn));
    try {
      const s = setup();
      act(() => void s.controls().send("Tell me a story"));
      await flush();
      const answer = s.runtime.answers[0]!;
      answer.token("Once");
      await flush();
      expect(s.controls().view.streaming?.text).toBe("Once");
      expect(frames).toHaveLength(0);

      for (const word of [" upon", " a", " time"]) answer.token(word);
      await flush();
      // Nothing new until the frame; one frame asked for all three.
      expect(s.controls().view.streaming?.text).toBe("Once");
      expect(frames).toHaveLength(1);
      act(() => frames.shift()!());
      expect(s.controls().view.streaming?.text).toBe("Once upon a time");

      // The next words wait out the interval between draws, then their frame.
      answer.token(" and");
      await flush();
      expect(frames).toHaveLength(0);
      await act(() => new Promise((r) => setTimeout(r, 80)));
      expect(frames).toHaveLength(1);
      act(() => frames.shift()!());
      expect(s.controls().view.streaming?.text).toBe("Once upon a time and");

      // Words still waiting for their draw are shown before the end of the answer.
      answer.token(" there");
      answer.finish();
      await flush();
      expect(s.controls().writing).toBe(false);
      expect(s.controls().view.messages.at(-1)?.parts[0]).toEqual({ type: "text", text: "Once upon a time and there" });
      act(() => frames.splice(0).forEach((f) => f()));
      expect(s.controls().view.messages.at(-1)?.parts[0]).toEqual({ type: "text", text: "Once upon a time and there" });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a chat that cannot be read leaves the open chat on screen, following its answer, and usable after", async () => {
    const s = setup();
    const broken = await chatWithAnswer(s, "Old question", "Old answer");
    s.store.unreadable.add(broken);
    act(() => void s.controls().send("Question A"));
    await flush();
    const shown = s.controls().view.threadId;
    expect(shown).not.toBeNull();

    let failure: unknown = null;
    await act(async () => {
      await s.controls().open(broken).catch((e: unknown) => (failure = e));
    });
    expect(failure).toBeInstanceOf(Error);
    expect(s.controls().view.threadId).toBe(shown);

    // The answer on screen still arrives, and the screen is free once it ends.
    s.runtime.answers[0]?.token("Answer A");
    await flush();
    expect(s.controls().view.streaming?.text).toBe("Answer A");
    s.runtime.answers[0]?.finish();
    await flush();
    expect(s.controls().writing).toBe(false);
    expect(s.controls().view.messages.map((m) => m.parts[0])).toEqual([
      { type: "text", text: "Question A" },
      { type: "text", text: "Answer A" },
    ]);
    s.runtime.answerWith("Next");
    act(() => void s.controls().send("Next question"));
    await flush();
    expect(s.controls().view.messages.at(-1)?.parts[0]).toEqual({ type: "text", text: "Next" });
  });

  it("Stop in a chat whose answer waits behind another chat's stops that one only", async () => {
    const s = setup();
    const chatB = await chatWithAnswer(s, "B question", "B answer");
    // Chat A's answer runs; the user goes to chat B and asks there.
    act(() => void s.controls().send("Question A"));
    await flush();
    await act(() => s.controls().open(chatB));
    act(() => void s.controls().send("Another for B"));
    await flush();
    expect(s.controls().view.stage).toBe("Finishing the previous answer…");

    await act(() => s.controls().stop());
    await flush();
    expect(s.runtime.aborts).toBe(0);
    expect(s.controls().writing).toBe(false);
    expect(turns(s)).toEqual([
      ["user", "complete"],
      ["assistant", "complete"],
      ["user", "complete"],
      ["assistant", "interrupted"],
    ]);
    // A is still being written, and finishes.
    s.runtime.answers[0]?.token("All of A");
    s.runtime.answers[0]?.finish();
    await flush();
    const chatA = (await s.store.listThreads()).find((t) => t.id !== chatB)?.id ?? "";
    expect((await s.store.listMessages(chatA)).at(-1)).toMatchObject({ status: "complete", parts: [{ type: "text", text: "All of A" }] });
  });

  it("a rewrite whose model cannot load shows the old turns again", async () => {
    const s = setup();
    const thread = await s.store.createThread("Q1");
    for (const [role, text] of [["user", "Q1"], ["assistant", "A1"], ["user", "Q2"], ["assistant", "A2"]] as const) {
      await s.store.appendMessage(thread.id, { role, parts: [{ type: "text", text }], status: "complete" });
    }
    await act(() => s.controls().open(thread.id));
    const a1 = s.controls().view.messages[1]?.id ?? "";
    s.runtime.loadError = new Error("spawn failed");
    act(() => s.controls().regenerate(a1));
    await flush();
    expect(s.controls().view.error?.phase).toBe("load");
    expect(s.controls().view.messages.map((m) => m.parts[0])).toEqual([
      { type: "text", text: "Q1" },
      { type: "text", text: "A1" },
      { type: "text", text: "Q2" },
      { type: "text", text: "A2" },
    ]);
  });

  it("reads the sources of the chat's answers, and again once an answer is done, which shows those it used", async () => {
    const kept = new Map<string, SourceItem[]>();
    const asked: string[][] = [];
    const s = setup({
      load: async (ids) => {
        asked.push([...ids]);
        return Object.fromEntries(ids.flatMap((id) => (kept.has(id) ? [[id, kept.get(id)!]] : [])));
      },
    });
    const thread = await chatWithAnswer(s, "What is the rent?", "900 EUR.");
    const first = (await s.store.listMessages(thread))[1]!.id;
    const rent: SourceItem = { label: "lease.txt, part 1", file: "lease.txt", where: "part 1", quote: "The rent is 900 EUR." };
    kept.set(first, [rent]);
    await act(() => s.controls().open(thread));
    await flush();
    expect(s.controls().view.sources).toEqual({ [first]: [rent] });

    act(() => void s.controls().send("And the deposit?"));
    await flush();
    const second = (await s.store.listMessages(thread))[3]!.id;
    const deposit: SourceItem = { ...rent, label: "lease.txt, part 2", where: "part 2", quote: "The deposit is 1,800 EUR." };
    kept.set(second, [deposit]);
    s.runtime.answers[0]?.token("1,800 EUR.");
    s.runtime.answers[0]?.finish();
    await flush();
    expect(s.controls().view.sources).toEqual({ [first]: [rent], [second]: [deposit] });
    expect(asked.at(-1)).toEqual([first, second]);
  });
});
