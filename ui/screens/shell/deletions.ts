// Deleting a chat: marked at once, purged for good 10.1 seconds later unless
// the user pressed Undo while the toast showed.
import type { ThreadStore } from "../../data";

export const UNDO_MS = 10_000;
export const PURGE_AFTER_MS = 10_100;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
  now(): number;
}

export const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

type Store = Pick<ThreadStore, "deleteThread" | "restoreThread" | "purgeDeleted">;

export class Deletions {
  private readonly pending = new Map<string, unknown>();

  constructor(
    private readonly store: Store,
    private readonly timers: Timers = browserTimers,
  ) {}

  async delete(threadId: string): Promise<void> {
    await this.store.deleteThread(threadId);
    this.forget(threadId);
    this.pending.set(
      threadId,
      this.timers.set(() => {
        this.pending.delete(threadId);
        // Only chats whose undo time is over: a later deletion keeps its window.
        void this.store.purgeDeleted(this.timers.now() - UNDO_MS).catch(() => 0);
      }, PURGE_AFTER_MS),
    );
  }

  async undo(threadId: string): Promise<void> {
    this.forget(threadId);
    await this.store.restoreThread(threadId);
    await this.purgeAll();
  }

  /** Purges every chat still marked deleted, e.g. left over from a run that ended early. */
  async purgeAll(): Promise<void> {
    for (const handle of this.pending.values()) this.timers.clear(handle);
    this.pending.clear();
    await this.store.purgeDeleted(this.timers.now() + 1).catch(() => 0);
  }

  dispose(): void {
    for (const handle of this.pending.values()) this.timers.clear(handle);
    this.pending.clear();
  }

  private forget(threadId: string): void {
    const old = this.pending.get(threadId);
    if (old !== undefined) this.timers.clear(old);
    this.pending.delete(threadId);
  }
}
