// What the two cards of the Models page say, from the model actions' view.
import type { CheckState, ModelCard, Tier } from "../../models/model-actions";
import { marketedMemory } from "../../models/setup";

export type ProState = "locked" | "downloading" | "ready" | "download";

/** Memory comes first: a computer without enough of it is never offered Pro, files or not. */
export function proState(card: ModelCard, downloading: Tier | null): ProState {
  if (!card.available) return "locked";
  if (downloading === "pro") return "downloading";
  if (card.installed) return "ready";
  return "download";
}

export const CHECK_LABELS: Readonly<Record<CheckState, string>> = {
  idle: "Check files",
  running: "Checking files…",
  ok: "Files verified",
  damaged: "Check files again",
};

export const CARD_TEXTS: Readonly<Record<Tier, string>> = {
  core: "Fast everyday answers.",
  pro: "More thorough. About half the speed. Can think longer.",
};

/** The card's sentence, with the download size when the catalog gives one. */
export function cardText(tier: Tier, sizeLabel: string | null): string {
  return sizeLabel ? `${CARD_TEXTS[tier]} ${sizeLabel}.` : CARD_TEXTS[tier];
}

export function lockedNote(totalMemoryBytes: number | null): string {
  if (totalMemoryBytes === null) return "Needs 12 GB of memory.";
  return `Needs 12 GB of memory. This computer has ${marketedMemory(totalMemoryBytes)}.`;
}

export function downloadProLabel(sizeLabel: string | null): string {
  return sizeLabel ? `Download Pro (${sizeLabel})` : "Download Pro";
}

export function progressText(percent: number | null): string {
  return percent === null ? "Downloading…" : `Downloading ${Math.round(percent)}%`;
}
