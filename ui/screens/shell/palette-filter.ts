// What the search palette lists for a query: title matches and message hits.
import type { SearchHit, Thread } from "../../data";

export interface PaletteRow {
  thread: Thread;
  snippet: string | null;
}

export const MESSAGE_SEARCH_LIMIT = 50;

export function paletteRows(threads: readonly Thread[], query: string, hits: readonly SearchHit[]): PaletteRow[] {
  const q = query.trim();
  if (q === "") return threads.map((thread) => ({ thread, snippet: null }));
  const needle = q.toLowerCase();
  const firstHit = new Map<string, string>();
  for (const h of hits) if (!firstHit.has(h.threadId)) firstHit.set(h.threadId, h.snippet);
  return threads
    .filter((t) => t.title.toLowerCase().includes(needle) || firstHit.has(t.id))
    .map((thread) => ({ thread, snippet: firstHit.get(thread.id) ?? null }));
}

export function clampSelection(index: number, count: number): number {
  if (count <= 0) return 0;
  return Math.min(count - 1, Math.max(0, index));
}

export function emptyPaletteText(query: string): string {
  return query.trim() === "" ? "No chats yet." : "No chats match.";
}
