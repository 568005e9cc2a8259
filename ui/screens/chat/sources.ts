// The sources under an answer: read from the store, grouped by file for the
// chips, and the places of one file for the source panel.
import type { DocumentStore } from "../../data";

export const WHOLE_DOCUMENT = "Whole document";

/** One stored source of an answer, worded for the screen. */
export interface SourceItem {
  /** The file, or the file, ", " and the place. */
  label: string;
  file: string;
  /** The place in the file, or "Whole document" when the source names none. */
  where: string;
  quote: string;
}

export interface SourcesPort {
  /** The sources of each answer asked for; answers without any are left out. */
  load(messageIds: readonly string[]): Promise<Record<string, SourceItem[]>>;
}

export function sourcesLoader(store: Pick<DocumentStore, "sourcesFor">): SourcesPort {
  return {
    async load(messageIds) {
      const out: Record<string, SourceItem[]> = {};
      if (messageIds.length === 0) return out;
      for (const [id, records] of await store.sourcesFor(messageIds)) {
        out[id] = records.map((r) => ({
          label: r.where !== "" ? `${r.file}, ${r.where}` : r.file,
          file: r.file,
          where: r.where !== "" ? r.where : WHOLE_DOCUMENT,
          quote: r.quote,
        }));
      }
      return out;
    },
  };
}

export interface SourcePlace {
  /** What the panel lists: the place, or "Passage {n}" when it names none. */
  place: string;
  where: string;
  quote: string;
}

export interface SourceGroup {
  file: string;
  /** The file and its first place. */
  label: string;
  /** How many other distinct places the answer used in this file. */
  more: number;
  places: SourcePlace[];
}

/** An answer's sources by file, in the order first seen; a place quoted twice counts once. */
export function groupSources(items: readonly SourceItem[]): SourceGroup[] {
  const byFile = new Map<string, SourceItem[]>();
  for (const item of items) {
    const list = byFile.get(item.file) ?? [];
    if (!list.some((x) => x.where === item.where && x.quote === item.quote)) list.push(item);
    byFile.set(item.file, list);
  }
  return [...byFile].map(([file, list]) => {
    // A source that names no place is told apart from the file's others by its number.
    const places = list.map((item, i) => ({
      place: item.label === item.file && list.length > 1 ? `Passage ${i + 1}` : item.where,
      where: item.where,
      quote: item.quote,
    }));
    return { file, label: `${file}, ${list[0]!.where}`, more: new Set(places.map((p) => p.place)).size - 1, places };
  });
}

/** Where the place button of a clause card opens the panel: its file's group and, in it, the clause's own place. */
export function placeOfClause(groups: readonly SourceGroup[], clause: { file?: string; where?: string; quote: string }): { index: number; pick: number } | null {
  const index = groups.findIndex((g) => g.file === clause.file);
  if (index < 0) return null;
  const where = clause.where !== undefined && clause.where !== "" ? clause.where : WHOLE_DOCUMENT;
  const places = groups[index]!.places;
  const exact = places.findIndex((p) => p.where === where && p.quote === clause.quote);
  const near = places.findIndex((p) => p.where === where);
  return { index, pick: exact >= 0 ? exact : Math.max(0, near) };
}

/** The label of a clause card's place button: the file, or the file and the place. */
export const clausePlaceLabel = (clause: { file?: string; where?: string }): string =>
  clause.where ? `${clause.file ?? ""}, ${clause.where}` : (clause.file ?? "");
