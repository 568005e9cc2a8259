// Which store a chat request works on: temporary chats live only in memory,
// and a saved chat never turns into a temporary one.
import type { Thread, ThreadStore } from "./conversation-types";

export type StoreSelectionKind = "invalid_request" | "not_found";

export class StoreSelectionError extends Error {
  readonly kind: StoreSelectionKind;

  constructor(kind: StoreSelectionKind, message: string) {
    super(message);
    this.name = "StoreSelectionError";
    this.kind = kind;
  }
}

export interface StoreChoice {
  store: ThreadStore;
  temporary: boolean;
  /** The chat as the choice read it; null without a thread id. */
  thread: Thread | null;
}

export async function selectConversationStore(
  request: { threadId?: string | null; temporary: boolean },
  stores: { saved: ThreadStore; memory: ThreadStore },
): Promise<StoreChoice> {
  const { threadId, temporary } = request;
  if (threadId === undefined || threadId === null) {
    return temporary
      ? { store: stores.memory, temporary: true, thread: null }
      : { store: stores.saved, temporary: false, thread: null };
  }
  const held = await stores.memory.getThread(threadId);
  if (held !== null) return { store: stores.memory, temporary: true, thread: held };
  if (temporary) {
    throw new StoreSelectionError("invalid_request", "A saved chat cannot be turned into a temporary chat.");
  }
  const saved = await stores.saved.getThread(threadId);
  if (saved === null) throw new StoreSelectionError("not_found", "This chat no longer exists.");
  return { store: stores.saved, temporary: false, thread: saved };
}
