// The sidebar's chat history: pinned chats, then by how recently each changed.
import type { Thread } from "../../data";

export type HistoryGroupName = "Pinned" | "Today" | "Previous 7 days" | "Older";

export interface HistoryGroup {
  name: HistoryGroupName;
  threads: Thread[];
}

/** Local midnight of the day `now` falls in. */
export function localMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function groupHistory(threads: readonly Thread[], now: number): HistoryGroup[] {
  const today = localMidnight(now);
  const d = new Date(today);
  d.setDate(d.getDate() - 6);
  const weekStart = d.getTime();
  const groups: Record<HistoryGroupName, Thread[]> = { Pinned: [], Today: [], "Previous 7 days": [], Older: [] };
  for (const t of threads) {
    if (t.favorite) groups.Pinned.push(t);
    else if (t.updatedAt >= today) groups.Today.push(t);
    else if (t.updatedAt >= weekStart) groups["Previous 7 days"].push(t);
    else groups.Older.push(t);
  }
  const order: HistoryGroupName[] = ["Pinned", "Today", "Previous 7 days", "Older"];
  return order
    .filter((name) => groups[name].length > 0)
    .map((name) => ({ name, threads: [...groups[name]].sort((a, b) => b.updatedAt - a.updatedAt) }));
}

/**
 * The list read anew, with every chat that did not change kept as the object the
 * old list held, and the old list itself when nothing changed: rows of unchanged
 * chats are then not drawn again.
 */
export function keepUnchanged(prev: Thread[], next: Thread[]): Thread[] {
  const old = new Map(prev.map((t) => [t.id, t]));
  let same = prev.length === next.length;
  const out = next.map((t, i) => {
    const was = old.get(t.id);
    const kept = was !== undefined && sameFields(was, t) ? was : t;
    if (kept !== prev[i]) same = false;
    return kept;
  });
  return same ? prev : out;
}

function sameFields(a: Thread, b: Thread): boolean {
  const keys = Object.keys(a) as (keyof Thread)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

/** The list with a chat just made added where a reading would put it: after the pinned chats. */
export function withNewChat(threads: Thread[], made: { id: string; title: string }, now: number): Thread[] {
  if (threads.some((t) => t.id === made.id)) return threads;
  const at = threads.findIndex((t) => !t.favorite);
  const thread: Thread = { id: made.id, title: made.title, favorite: false, createdAt: now, updatedAt: now, deletedAt: null };
  const cut = at === -1 ? threads.length : at;
  return [...threads.slice(0, cut), thread, ...threads.slice(cut)];
}

/**
 * The readings of the chat list and the chats the window listed itself. A reading
 * that lands after a later one is dropped; one begun before a chat was listed here
 * gets that chat added, as it cannot know it yet.
 */
export class ChatListReads {
  private started = 0;
  private shown = 0;
  private made: { chat: { id: string; title: string }; at: number; afterRead: number } | null = null;
  // The chat listed here whose opening needs no reading of the list.
  private unread: string | null = null;

  /** A reading begins; its number. */
  begin(): number {
    return ++this.started;
  }

  /** The list to show for reading `read`, or null when a later reading was shown already. */
  landed(read: number, next: Thread[]): Thread[] | null {
    if (read < this.shown) return null;
    this.shown = read;
    const m = this.made;
    return m !== null && read <= m.afterRead ? withNewChat(next, m.chat, m.at) : next;
  }

  /** A chat the window made is listed now, at `at`. */
  listed(chat: { id: string; title: string }, at: number): void {
    this.made = { chat, at, afterRead: this.started };
    this.unread = chat.id;
  }

  /** True once, when the chat now open is the one just listed here: the list already shows it. */
  openedListed(threadId: string | null): boolean {
    if (threadId === null || threadId !== this.unread) return false;
    this.unread = null;
    return true;
  }
}
