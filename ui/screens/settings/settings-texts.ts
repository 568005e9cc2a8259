// The Settings dialog's tabs, fixed texts and the small decisions behind them.
import type { ConversationMemory, MetricsSummary } from "../../data";

export type SettingsTab = "general" | "privacy" | "data" | "about";

export const TABS: readonly { key: SettingsTab; label: string }[] = [
  { key: "general", label: "General" },
  { key: "privacy", label: "Privacy" },
  { key: "data", label: "Your data" },
  { key: "about", label: "About" },
];

/** The tab to show for the navigation's tab key; anything unknown opens the first. */
export function tabOf(key: string | null): SettingsTab {
  return TABS.find((t) => t.key === key)?.key ?? "general";
}

export const MEMORY_TEXT = "How much of the chat Velmora keeps in mind. Shorter answers faster.";
export const MEMORY_CHOICES: readonly { value: ConversationMemory; label: string }[] = [
  { value: "short", label: "Short" },
  { value: "standard", label: "Standard" },
];

export function memoryToast(memory: ConversationMemory): string {
  return `Conversation memory set to ${memory === "short" ? "Short" : "Standard"}`;
}

export const WORDS_SENTENCE =
  "Words are estimated from the engine's tokens: about three quarters of a word per token in English. Other languages use more tokens per word, so they read a little slower.";

/** How many answers the dialog reads, and how many of the newest it sums up. */
export const METRICS_READ = 20;
export const METRICS_SUMMED = 10;

export interface PerformanceFigures {
  wordsPerSecond: string;
  firstWord: string;
  measured: string;
}

const NONE = "–";

/** Words per second (¾ of a word a token), seconds to the first word, and the answers behind them. */
export function performanceFigures(summary: MetricsSummary): PerformanceFigures {
  if (summary.okCount === 0) return { wordsPerSecond: NONE, firstWord: NONE, measured: "0" };
  const speed = summary.medianTokensPerSecond;
  const first = summary.medianTimeToFirstTokenMs;
  return {
    wordsPerSecond: speed !== null ? (speed * 0.75).toFixed(1) : NONE,
    firstWord: first !== null ? `${(first / 1000).toFixed(1)} s` : NONE,
    measured: String(summary.okCount),
  };
}

export const PRIVACY_STATEMENTS = [
  "Chats are encrypted on this computer.",
  "Files are read where they are and never uploaded.",
  "No account, no analytics, no tracking.",
  "The internet is used only to download models: when you set up Velmora, when you add Velmora Pro, and when you ask it to download or check its files again.",
] as const;

export type DeleteKind = "chats" | "all";

export const DELETE_TEXTS: Readonly<Record<DeleteKind, { button: string; title: string; text: string }>> = {
  chats: {
    button: "Delete chats and files",
    title: "Delete chats and files?",
    text: "Removes every chat and file collection from this computer. Models stay installed.",
  },
  all: {
    button: "Delete everything, including models",
    title: "Delete everything?",
    text: "Removes every chat, file collection and downloaded model from this computer. Setup runs again next time.",
  },
};

export const CONFIRM_WORD = "DELETE";

/** The word exactly, and no deletion already running. */
export function canConfirm(typed: string, busy: boolean): boolean {
  return typed === CONFIRM_WORD && !busy;
}

export const ABOUT_TEXTS = {
  title: "Velmora for desktop",
  version: "Version",
  runSetup: "Run setup again",
  runSetupToast: "Setup opens the next time you start Velmora",
  licenses: "Open-source licenses",
  licensesText: "Velmora is built with these components. Click one to read its license.",
  licensesUnread: "The list of components could not be read.",
} as const;
