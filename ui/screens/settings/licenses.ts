// The open-source components listed in About, and which row is open.
import type { License } from "../../bridge/licenses";

export type { License };

/** One row open at a time: opening another closes the first, pressing the open one closes it. */
export function toggleRow(open: number | null, index: number): number | null {
  return open === index ? null : index;
}

/** What an opened row shows, in order: the credit line, the note and the licence text, each when present. */
export function licenseDetails(l: License): { kind: "credit" | "note" | "text"; value: string }[] {
  const out: { kind: "credit" | "note" | "text"; value: string }[] = [];
  if (l.credit.trim() !== "") out.push({ kind: "credit", value: l.credit });
  if (l.note.trim() !== "") out.push({ kind: "note", value: l.note });
  if (l.text.trim() !== "") out.push({ kind: "text", value: l.text });
  return out;
}
