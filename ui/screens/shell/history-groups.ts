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
