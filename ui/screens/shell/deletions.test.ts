import { describe, expect, it } from "vitest";
import { MemoryConversationStore } from "../../data";
import { Deletions, PURGE_AFTER_MS, type Timers } from "./deletions";

class ManualTimers implements Timers {
  t = 1_000_000;
  private jobs: { at: number; fn: () => void; id: number }[] = [];
  private seq = 0;
  set(fn: () => void, ms: number) {
    this.seq += 1;
    this.jobs.push({ at: this.t + ms, fn, id: this.seq });
    return this.seq;
  }
  clear(h: unknown) {
    this.jobs = this.jobs.filter((j) => j.id !== h);
  }
  now() {
    return this.t;
  }
  async advance(ms: number) {
    this.t += ms;
    const due = this.jobs.filter((j) => j.at <= this.t);
    this.jobs = this.jobs.filter((j) => j.at > this.t);
    for (const j of due) j.fn();
    await new Promise((r) => setTimeout(r, 0));
  }
}

async function setup() {
  const timers = new ManualTimers();
  const store = new MemoryConversationStore({ now: () => timers.now() });
  const a = await store.createThread("A");
  await store.appendMessage(a.id, { role: "user", parts: [{ type: "text", text: "hello" }] });
  const b = await store.createThread("B");
  return { timers, store, a, b, deletions: new Deletions(store, timers) };
}

describe("deleting chats", () => {
  it("brings a chat back with its messages on Undo within the window", async () => {
    const { timers, store, a, deletions } = await setup();
    await deletions.delete(a.id);
    expect((await store.listThreads()).map((t) => t.id)).not.toContain(a.id);
    await timers.advance(9_000);
    await deletions.undo(a.id);
    await timers.advance(PURGE_AFTER_MS);
    expect((await store.listThreads()).map((t) => t.id)).toContain(a.id);
    expect((await store.listMessages(a.id)).map((m) => m.parts)).toEqual([[{ type: "text", text: "hello" }]]);
  });

  it("purges a chat for good 10.1 seconds after deletion, not before", async () => {
    const { timers, store, a, deletions } = await setup();
    await deletions.delete(a.id);
    await timers.advance(PURGE_AFTER_MS - 1);
    expect(await store.getThread(a.id)).not.toBeNull();
    await timers.advance(1);
    expect(await store.getThread(a.id)).toBeNull();
  });

  it("keeps a later deletion's undo window when an earlier one is purged", async () => {
    const { timers, store, a, b, deletions } = await setup();
    await deletions.delete(a.id);
    await timers.advance(5_000);
    await deletions.delete(b.id);
    await timers.advance(5_100); // a's purge runs; b is 5.1 s old
    expect(await store.getThread(a.id)).toBeNull();
    await deletions.undo(b.id);
    expect((await store.listThreads()).map((t) => t.id)).toEqual([b.id]);
  });
});
