import { formatBytes, GIB, withMargin } from "./formats";
import type { DeviceCheck, SetupEvent } from "./types";

/** The core profile's floor: round(6.5 GiB). A machine sold with 8 GB reports a little less. */
export const CORE_MIN_MEMORY_BYTES = Math.round(6.5 * GIB);
export const PRO_MIN_MEMORY_BYTES = 10 * GIB;
/** Below this much free memory the machine is usable but will feel slow. */
export const LOW_FREE_MEMORY_BYTES = 2 * GIB;

export interface DeviceFacts {
  totalMemoryBytes: number;
  freeStorageBytes: number;
  requiredDownloadBytes: number;
  availableMemoryBytes?: number | null;
  osLabel?: string | null;
}

export function checkDevice(facts: DeviceFacts): DeviceCheck {
  const total = facts.totalMemoryBytes;
  const neededBytes = withMargin(facts.requiredDownloadBytes);
  const freeBytes = facts.freeStorageBytes;
  const shortByBytes = Math.max(0, neededBytes - freeBytes);
  const available = facts.availableMemoryBytes ?? null;
  return {
    totalMemoryBytes: total,
    core: total >= CORE_MIN_MEMORY_BYTES ? "ok" : "blocked",
    pro: total >= PRO_MIN_MEMORY_BYTES ? "available" : "unavailable",
    storage: { ok: shortByBytes === 0, neededBytes, freeBytes, shortByBytes },
    freeMemory: { bytes: available, low: available !== null && available < LOW_FREE_MEMORY_BYTES },
    os: facts.osLabel ?? null,
  };
}

/** The system name and version as one label; null when there is no name. */
export function osLabelOf(name: string | null | undefined, version?: string | null): string | null {
  if (!name || name.trim() === "") return null;
  return `${name} ${version ?? ""}`.trim();
}

const MARKETED_GB = [2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64];

/** Reported memory as the size the machine was sold with: 7.95 GiB is "8 GB". */
export function marketedMemory(bytes: number): string {
  const t = bytes / GIB;
  const n = MARKETED_GB.find((size) => size >= t - 0.05) ?? Math.ceil(t / 16) * 16;
  return `${n} GB`;
}

export type RowLevel = "ok" | "warn" | "bad";

export interface DeviceRow {
  level: RowLevel;
  title: string;
  detail: string;
}

export function deviceRows(check: DeviceCheck): DeviceRow[] {
  const memory: DeviceRow =
    check.core === "blocked"
      ? { level: "bad", title: `Memory: ${marketedMemory(check.totalMemoryBytes)}`, detail: "Velmora needs at least 8 GB." }
      : {
          level: "ok",
          title: `Memory: ${marketedMemory(check.totalMemoryBytes)}`,
          detail: check.pro === "available" ? "Enough for Core and Pro." : "Enough for Velmora Core.",
        };
  const { storage } = check;
  const storageRow: DeviceRow = storage.ok
    ? { level: "ok", title: `Storage: ${formatBytes(storage.freeBytes)} free`, detail: `Needs ${formatBytes(storage.neededBytes)}.` }
    : {
        level: "bad",
        title: `Storage: ${formatBytes(storage.freeBytes)} free`,
        detail: `Needs ${formatBytes(storage.neededBytes)}. Free up ${formatBytes(storage.shortByBytes)}.`,
      };
  const third: DeviceRow =
    check.freeMemory.low && check.freeMemory.bytes !== null
      ? { level: "warn", title: `Free right now: ${formatBytes(check.freeMemory.bytes)}`, detail: "Other programs are using memory." }
      : { level: "ok", title: check.os ?? "Windows", detail: "Supported." };
  return [memory, storageRow, third];
}

export interface DeviceSummary {
  title: string;
  text: string;
  advice: string | null;
  canContinue: boolean;
  button: string;
  /** What the button sends. */
  event: SetupEvent;
}

export function deviceSummary(check: DeviceCheck): DeviceSummary {
  if (check.core === "blocked") {
    return {
      title: "This computer is not supported",
      text: "Velmora runs the AI on the computer itself, which needs more memory than this computer has.",
      advice: "Velmora needs a computer with 8 GB of memory or more. Nothing was downloaded.",
      canContinue: false,
      button: "Check again",
      event: { type: "recheck" },
    };
  }
  if (!check.storage.ok) {
    return {
      title: "Free up some storage",
      text: "The model needs space on this computer before it can download.",
      advice: "Delete a few large files or remove programs you no longer use, then check again.",
      canContinue: false,
      button: "Check again",
      event: { type: "recheck" },
    };
  }
  if (check.freeMemory.low) {
    return {
      title: "Almost ready",
      text: "Your computer can run Velmora. Other programs are using a lot of memory right now.",
      advice: "You can continue. If answers are slow later, close some programs.",
      canContinue: true,
      button: "Continue anyway",
      event: { type: "continue" },
    };
  }
  return {
    title: "Your computer is ready",
    text:
      check.pro === "available"
        ? "Velmora Core downloads now. You can add Velmora Pro later in Models."
        : "Everything Velmora needs is in place.",
    advice: null,
    canContinue: true,
    button: "Continue",
    event: { type: "continue" },
  };
}

/** The short notice after a check the user asked for again. */
export function recheckNotice(check: DeviceCheck): string {
  return check.core === "blocked"
    ? `Still ${marketedMemory(check.totalMemoryBytes)} of memory. Velmora cannot run on this computer.`
    : "Checked again";
}
