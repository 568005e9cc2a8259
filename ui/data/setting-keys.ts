// The settings the program keeps, with the shape each value must have.
import type { SettingsStore } from "./settings-store";

export const SETTING_CONVERSATION_MEMORY = "conversation_memory";
export const SETTING_SETUP_COMPLETE = "setup_complete";
export const SETTING_SELECTED_MODEL = "selected_model";
export const SETTING_START_COLD_SECONDS = "start_cold_seconds";
export const SETTING_START_WARM_SECONDS = "start_warm_seconds";
export const SETTING_PHOTO_READ_SECONDS = "photo_read_seconds";
/** The highest catalog manifest_version accepted so far; an older signed one is a replay. */
export const SETTING_MANIFEST_VERSION = "manifest_version_accepted";

export type ConversationMemory = "short" | "standard";
export type TimingKey =
  | typeof SETTING_START_COLD_SECONDS
  | typeof SETTING_START_WARM_SECONDS
  | typeof SETTING_PHOTO_READ_SECONDS;

/** The chat context cap of "short" conversation memory, in tokens. */
export const SHORT_MEMORY_TOKENS = 2048;
const TIMINGS_KEPT = 5;

export const isConversationMemory = (v: unknown): v is ConversationMemory => v === "short" || v === "standard";
export const isBoolean = (v: unknown): v is boolean => typeof v === "boolean";
export const isManifestVersion = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 1;
export const isModelId = (v: unknown): v is "core" | "pro" => v === "core" || v === "pro";
export const isTimings = (v: unknown): v is number[] =>
  Array.isArray(v) && v.every((x) => typeof x === "number" && Number.isFinite(x));

/** The context cap a conversation memory choice puts on the chat engine; null for none. */
export function contextCapOf(memory: ConversationMemory): number | null {
  return memory === "short" ? SHORT_MEMORY_TOKENS : null;
}

/** The last five measurements, oldest first; anything else stored reads as none. */
export function readTimings(settings: SettingsStore, key: TimingKey): Promise<number[]> {
  return settings.getOr(key, [], isTimings);
}

/** Appends one measurement in seconds, rounded to one decimal, dropping the oldest beyond five. */
export async function recordTiming(settings: SettingsStore, key: TimingKey, seconds: number): Promise<number[]> {
  if (!Number.isFinite(seconds)) return readTimings(settings, key);
  const next = [...(await readTimings(settings, key)), Math.round(seconds * 10) / 10].slice(-TIMINGS_KEPT);
  await settings.set(key, next);
  return next;
}
