// Temporary chats: the same operations as the saved store, held in memory only.
import type {
  ListThreadsOptions,
  Message,
  MessagePatch,
  NewMessage,
  SearchHit,
  Thread,
  ThreadStore,
} from "./conversation-types";
import type { MessagePart } from "./message-parts";

export interface MemoryConversationStoreOptions {
  idPrefix?: string;
  now?: () => number;
}

interface HeldThread {
  thread: Thread;
  order: number;
  messages: Message[];
}

const DEFAULT_SEARCH_LIMIT = 20;
const SNIPPET_CONTEXT = 20;

function copyParts(parts: readonly MessagePart[]): MessagePart[] {
  return structuredClone([...parts]);
}

function copyMessage(m: Message): Message {
  return { ...m, parts: copyParts(m.parts) };
}

export class MemoryConversationStore implements ThreadStore {
  private readonly prefix: string;
  private readonly clock: () => number;
  private readonly threads = new Map<string, HeldThread>();
  private counter = 0;
  private created = 0;

  constructor(options: MemoryConversationStoreOptions = {}) {
    this.prefix = options.idPrefix ?? "";
    if (options.now) {
      this.clock = options.now;
    } else {
      let tick = 1000;
      this.clock = () => tick++;
    }
  }

  private nextId(kind: "t" | "m"): string {
    this.counter += 1;
    return `${this.prefix}${kind}${this.counter}`;
  }

  async createThread(title: string): Promise<Thread> {
    const now = this.clock();
    const thread: Thread = { id: this.nextId("t"), title, favorite: false, createdAt: now, updatedAt: now, deletedAt: null };
    this.threads.set(thread.id, { thread, order: this.created++, messages: [] });
    return { ...thread };
  }

  async getThread(id: string): Promise<Thread | null> {
    const held = this.threads.get(id);
    return held ? { ...held.thread } : null;
  }

  async listThreads(options: ListThreadsOptions = {}): Promise<Thread[]> {
    const live = [...this.threads.values()]
      .filter((h) => h.thread.deletedAt === null)
      .sort((a, b) => b.thread.updatedAt - a.thread.updatedAt || b.order - a.order);
    const ordered = options.favoritesFirst
      ? [...live.filter((h) => h.thread.favorite), ...live.filter((h) => !h.thread.favorite)]
      : live;
    return ordered.map((h) => ({ ...h.thread }));
  }

  async renameThread(id: string, title: string): Promise<void> {
    const held = this.threads.get(id);
    if (held) held.thread.title = title;
  }

  async setFavorite(id: string, favorite: boolean): Promise<void> {
    const held = this.threads.get(id);
    if (held) held.thread.favorite = favorite;
  }

  async deleteThread(id: string): Promise<void> {
    const held = this.threads.get(id);
    if (held) held.thread.deletedAt = this.clock();
  }

  async restoreThread(id: string): Promise<void> {
    const held = this.threads.get(id);
    if (held) held.thread.deletedAt = null;
  }

  async purgeDeleted(cutoff: number): Promise<number> {
    let removed = 0;
    for (const [id, held] of this.threads) {
      if (held.thread.deletedAt !== null && held.thread.deletedAt < cutoff) {
        this.threads.delete(id);
        removed += 1;
      }
    }
    return removed;
  }

  async appendMessage(threadId: string, m: NewMessage): Promise<Message> {
    const held = this.threads.get(threadId);
    if (!held) throw new Error(`No such thread: ${threadId}`);
    const now = this.clock();
    const message: Message = {
      id: this.nextId("m"),
      threadId,
      role: m.role,
      parts: copyParts(m.parts),
      reasoning: m.reasoning ?? "",
      status: m.status ?? "complete",
      modelLabel: m.modelLabel ?? null,
      modelId: m.modelId ?? null,
      createdAt: now,
      metricsId: null,
    };
    held.messages.push(message);
    held.thread.updatedAt = now;
    return copyMessage(message);
  }

  /** Nothing to save here by sharing the thread's time: an ordinary append. */
  appendFirstMessage(thread: Thread, m: NewMessage): Promise<Message> {
    return this.appendMessage(thread.id, m);
  }

  async updateMessage(id: string, patch: MessagePatch): Promise<void> {
    const found = this.find(id);
    if (!found) return;
    const m = found.held.messages[found.index] as Message;
    if (patch.parts !== undefined) m.parts = copyParts(patch.parts);
    if (patch.reasoning !== undefined) m.reasoning = patch.reasoning;
    if (patch.status !== undefined) m.status = patch.status;
    if (patch.metricsId !== undefined) m.metricsId = patch.metricsId;
  }

  async listMessages(threadId: string): Promise<Message[]> {
    return (this.threads.get(threadId)?.messages ?? []).map(copyMessage);
  }

  async truncateFrom(messageId: string): Promise<void> {
    const found = this.find(messageId);
    if (!found) return;
    found.held.messages.splice(found.index);
    found.held.thread.updatedAt = this.clock();
  }

  async searchMessages(query: string, limit = DEFAULT_SEARCH_LIMIT): Promise<SearchHit[]> {
    const needle = query.trim().toLowerCase();
    if (needle.length === 0) return [];
    const hits: SearchHit[] = [];
    for (const held of this.threads.values()) {
      if (held.thread.deletedAt !== null) continue;
      for (const m of held.messages) {
        if (hits.length >= limit) return hits;
        const text = m.parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join(" ");
        const at = text.toLowerCase().indexOf(needle);
        if (at < 0) continue;
        const snippet = text.slice(Math.max(0, at - SNIPPET_CONTEXT), at + needle.length + SNIPPET_CONTEXT);
        hits.push({ threadId: held.thread.id, messageId: m.id, snippet });
      }
    }
    return hits;
  }

  private find(messageId: string): { held: HeldThread; index: number } | null {
    for (const held of this.threads.values()) {
      const index = held.messages.findIndex((m) => m.id === messageId);
      if (index >= 0) return { held, index };
    }
    return null;
  }
}
