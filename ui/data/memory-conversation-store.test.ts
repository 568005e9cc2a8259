import { describe, expect, it } from "vitest";
import { MemoryConversationStore } from "./memory-conversation-store";

const text = (t: string) => ({ type: "text" as const, text: t });

describe("MemoryConversationStore", () => {
  it("numbers threads and messages from one counter with the prefix, on a clock that starts at 1000", async () => {
    const s = new MemoryConversationStore({ idPrefix: "tmp-" });
    const t = await s.createThread("  kept as given  ");
    const m = await s.appendMessage(t.id, { role: "user", parts: [text("hi")] });
    const t2 = await s.createThread("");
    expect([t.id, m.id, t2.id]).toEqual(["tmp-t1", "tmp-m2", "tmp-t3"]);
    expect(t).toMatchObject({ title: "  kept as given  ", favorite: false, createdAt: 1000, updatedAt: 1000, deletedAt: null });
    expect(m).toMatchObject({ createdAt: 1001, reasoning: "", status: "complete", modelId: null, modelLabel: null, metricsId: null });
    expect((await s.getThread(t.id))?.updatedAt).toBe(1001);
  });

  it("lists live threads by last change, ties by later creation, favourites first when asked", async () => {
    let now = 5;
    const s = new MemoryConversationStore({ now: () => now });
    const a = await s.createThread("a");
    const b = await s.createThread("b");
    const c = await s.createThread("c");
    now = 9;
    await s.appendMessage(a.id, { role: "user", parts: [text("x")] });
    await s.setFavorite(c.id, true);
    const d = await s.createThread("d");
    await s.deleteThread(d.id);
    expect((await s.listThreads()).map((t) => t.title)).toEqual(["a", "c", "b"]);
    expect((await s.listThreads({ favoritesFirst: true })).map((t) => t.title)).toEqual(["c", "a", "b"]);
  });

  it("ignores updates of ids it does not hold, but refuses to append to one", async () => {
    const s = new MemoryConversationStore({ idPrefix: "tmp-" });
    const kept = await s.createThread("kept");
    const before = await s.listThreads();
    await s.renameThread("nope", "x");
    await s.setFavorite("nope", true);
    await s.deleteThread("nope");
    await s.restoreThread("nope");
    await s.updateMessage("nope", { status: "failed" });
    await s.truncateFrom("nope");
    await expect(s.appendMessage("tmp-t9", { role: "user", parts: [] })).rejects.toThrow("No such thread: tmp-t9");
    expect(await s.listThreads()).toEqual(before);
    expect(before.map((t) => t.id)).toEqual([kept.id]);
  });

  it("sets a new deletion time on every delete and purges strictly before the cutoff", async () => {
    let now = 100;
    const s = new MemoryConversationStore({ now: () => now });
    const t = await s.createThread("a");
    await s.appendMessage(t.id, { role: "user", parts: [text("x")] });
    await s.deleteThread(t.id);
    now = 200;
    await s.deleteThread(t.id);
    expect((await s.getThread(t.id))?.deletedAt).toBe(200);
    expect(await s.purgeDeleted(200)).toBe(0);
    expect(await s.purgeDeleted(201)).toBe(1);
    expect(await s.getThread(t.id)).toBeNull();
    expect(await s.listMessages(t.id)).toEqual([]);
  });

  it("merges defined patch members and truncates from a message on", async () => {
    let now = 1;
    const s = new MemoryConversationStore({ now: () => now });
    const t = await s.createThread("a");
    const ids = [];
    for (const w of ["one", "two", "three"]) ids.push((await s.appendMessage(t.id, { role: "user", parts: [text(w)] })).id);
    await s.updateMessage(ids[0]!, { status: "interrupted", reasoning: undefined, metricsId: "7" });
    const [first] = await s.listMessages(t.id);
    expect(first).toMatchObject({ status: "interrupted", reasoning: "", metricsId: "7", parts: [text("one")] });
    now = 50;
    await s.truncateFrom(ids[1]!);
    expect((await s.listMessages(t.id)).map((m) => m.id)).toEqual([ids[0]]);
    expect((await s.getThread(t.id))?.updatedAt).toBe(50);
  });

  it("does not share part arrays with the caller", async () => {
    const s = new MemoryConversationStore();
    const t = await s.createThread("a");
    const parts = [text("original")];
    const m = await s.appendMessage(t.id, { role: "user", parts });
    parts[0]!.text = "changed";
    m.parts.push(text("extra"));
    expect((await s.listMessages(t.id))[0]?.parts).toEqual([text("original")]);
  });

  it("searches text parts of live threads, case-insensitively, with 20 characters around the match", async () => {
    const s = new MemoryConversationStore();
    const t = await s.createThread("a");
    const long = "0123456789abcdefghijklmnopqrstuvwxyz NEEDLE 0123456789abcdefghijklmnopqrstuvwxyz";
    await s.appendMessage(t.id, { role: "user", parts: [text(long)] });
    await s.appendMessage(t.id, { role: "assistant", parts: [{ type: "image", path: "needle.png" }, text("a needle")] });
    const gone = await s.createThread("b");
    await s.appendMessage(gone.id, { role: "user", parts: [text("needle too")] });
    await s.deleteThread(gone.id);

    const hits = await s.searchMessages("  Needle ");
    expect(hits.map((h) => h.snippet)).toEqual(["hijklmnopqrstuvwxyz NEEDLE 0123456789abcdefghi", "a needle"]);
    expect(await s.searchMessages("needle", 1)).toHaveLength(1);
    expect(await s.searchMessages("   ")).toEqual([]);
  });
});
