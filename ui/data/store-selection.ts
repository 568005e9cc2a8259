// Which store a chat request works on: temporary chats live only in memory,
// and a saved chat never turns into a temporary one.
import type { ThreadStore } from "./conversation-types";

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
}

export async function selectConversationStore(
  request: { threadId?: string | null; temporary: boolean },
  stores: { saved: ThreadStore; memory: ThreadStore },
): Promise<StoreChoice> {
  const { threadId, temporary } = request;
  if (threadId === undefined || threadId === null) {
    return temporary ? { store: stores.memory, temporary: true } : { store: stores.saved, temporary: false };
  }
  if ((await stores.memory.getThread(threadId)) !== null) return { store: stores.memory, temporary: true };
  if (temporary) {
    throw new StoreSelectionError("invalid_request", "A saved chat cannot be turned into a temporary chat.");
  }
  if ((await stores.saved.getThread(threadId)) === null) {
    throw new StoreSelectionError("not_found", "This chat no longer exists.");
  }
  return { store: stores.saved, temporary: false };
}
