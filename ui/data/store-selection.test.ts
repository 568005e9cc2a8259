import { describe, expect, it } from "vitest";
import type { Thread, ThreadStore } from "./conversation-types";
import { MemoryConversationStore } from "./memory-conversation-store";
import { selectConversationStore, StoreSelectionError } from "./store-selection";

// The saved store's side of the rule is only getThread; the real store is exercised end to end.
// The chat the choice read comes back with it, so the caller need not read it again.
function savedWith(ids: string[]): ThreadStore {
  const thread = (id: string): Thread => ({ id, title: id, favorite: false, createdAt: 0, updatedAt: 0, deletedAt: null });
  return { getThread: async (id: string) => (ids.includes(id) ? thread(id) : null) } as unknown as ThreadStore;
}

describe("store selection for a chat request", () => {
  it.each([
    ["no thread, temporary", undefined, true, "memory, no chat"],
    ["no thread, saved", null, false, "saved, no chat"],
    ["a temporary thread", "tmp-t1", false, "memory, chat tmp-t1"],
    ["a temporary thread, temporary asked", "tmp-t1", true, "memory, chat tmp-t1"],
    ["a saved thread", "abc", false, "saved, chat abc"],
    ["a saved thread, temporary asked", "abc", true, "invalid_request: A saved chat cannot be turned into a temporary chat."],
    ["an unknown thread", "gone", false, "not_found: This chat no longer exists."],
  ] as const)("%s", async (_name, threadId, temporary, expected) => {
    const memory = new MemoryConversationStore({ idPrefix: "tmp-" });
    await memory.createThread("temporary");
    const saved = savedWith(["abc"]);
    const outcome = await selectConversationStore({ threadId, temporary }, { saved, memory }).then(
      (c) => `${c.store === memory ? "memory" : c.store === saved ? "saved" : "other"}, ${c.thread ? `chat ${c.thread.id}` : "no chat"}`,
      (e: unknown) => (e instanceof StoreSelectionError ? `${e.kind}: ${e.message}` : String(e)),
    );
    expect(outcome).toBe(expected);
  });
});
