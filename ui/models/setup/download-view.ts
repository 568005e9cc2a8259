import type { FileKind } from "../manifest-types";
import { aboutSize, doneFigure, formatBytes, formatSpeed, timeLeft } from "./formats";
import type { DownloadSnapshot, DownloadView, FileKinds, FileRowState, FileSnapshot, FileView, SetupEvent, SetupState } from "./types";

/** Silence on a downloading file after which the screen says so instead of a speed. */
export const QUIET_NOTICE_MS = 8000;

const LABEL_BY_KIND: Record<FileKind, string> = {
  model: "Velmora Core",
  vision_projector: "Photo reading",
  embedder: "File search",
};
const LABEL_BY_POSITION = ["Velmora Core", "Photo reading", "File search"];

export function idleView(): DownloadView {
  return {
    phase: "idle",
    bytesDone: 0,
    bytesTotal: 0,
    bytesPerSecond: null,
    etaSeconds: null,
    errorKind: null,
    errorMessage: null,
    check: null,
    quietSeconds: 0,
    files: [],
    pausedByUser: false,
  };
}

export function failedView(errorKind: string, errorMessage: string | null): DownloadView {
  return { ...idleView(), phase: "failed", errorKind, errorMessage };
}

function fractionOf(part: number, size: number): number {
  if (!(size > 0) || !(part > 0)) return 0;
  return Math.min(1, part / size);
}

/** A file row's label: by its manifest kind, else by its place in the list. */
export function fileLabel(kind: FileKind | undefined, index: number): string {
  return kind ? LABEL_BY_KIND[kind] : (LABEL_BY_POSITION[index] ?? `File ${index + 1}`);
}

function fileView(file: FileSnapshot, index: number, kinds: FileKinds | undefined): FileView {
  const label = fileLabel(kinds?.get(file.name), index);
  let state: FileRowState;
  let fraction: number;
  switch (file.status) {
    case "ready":
      state = "verified";
      fraction = 1;
      break;
    case "verifying":
      state = "checking";
      fraction = fractionOf(file.verifiedBytes, file.sizeBytes);
      break;
    case "downloading":
    case "paused":
    case "failed":
      state = file.status;
      fraction = fractionOf(file.bytes, file.sizeBytes);
      break;
    default:
      state = "waiting";
      fraction = fractionOf(file.bytes, file.sizeBytes);
  }
  return { label, sizeBytes: file.sizeBytes, state, fraction };
}

function numberIn(details: object | null | undefined, key: string): number | null {
  const value = details ? (details as Record<string, unknown>)[key] : undefined;
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function failureMessage(file: FileSnapshot): string | null {
  const error = file.error;
  if (!error) return null;
  if (error.code === "storage_full") {
    const needed = numberIn(error.details, "neededBytes");
    const free = numberIn(error.details, "freeBytes");
    if (needed !== null && free !== null) {
      return (
        `Not enough free storage: the download needs about ${(needed / 1e9).toFixed(1)} GB more ` +
        `and this device has ${(free / 1e9).toFixed(1)} GB free. Free up space and tap Try again.`
      );
    }
  }
  return typeof error.message === "string" ? error.message : null;
}

/** One progress view from a download snapshot; `kinds` maps file names to manifest kinds. */
export function downloadView(snapshot: DownloadSnapshot, kinds?: FileKinds): DownloadView {
  const files = snapshot.files;
  if (files.length === 0) return idleView();
  const view: DownloadView = {
    ...idleView(),
    files: files.map((f, i) => fileView(f, i, kinds)),
    bytesDone: snapshot.overall.bytes,
    bytesTotal: snapshot.overall.totalBytes,
    bytesPerSecond: snapshot.overall.speedBytesPerSecond ?? null,
    etaSeconds: snapshot.overall.etaSeconds ?? null,
  };
  const active = (status: string) => files.some((f) => f.status === status);

  const failed = files.find((f) => f.status === "failed");
  if (failed) return { ...view, phase: "failed", errorKind: failed.error?.code ?? "io_error", errorMessage: failureMessage(failed) };

  if (files.every((f) => f.status === "ready")) return { ...view, phase: "done", bytesDone: view.bytesTotal, bytesPerSecond: null };

  const paused = files.find((f) => f.status === "paused");
  if (paused && !active("downloading") && !active("verifying")) {
    if (paused.pausedReason === "network_policy") return { ...view, phase: "waiting_for_wifi", errorKind: "network_policy" };
    if (paused.pausedReason === "no_network") return { ...view, phase: "paused", errorKind: "offline" };
    return { ...view, phase: "paused", pausedByUser: paused.pausedReason === "user" };
  }

  const verifyingAt = files.findIndex((f) => f.status === "verifying");
  if (verifyingAt >= 0 && !active("downloading")) {
    const fraction = view.files[verifyingAt]?.fraction ?? 0;
    return { ...view, phase: "verifying", check: { index: verifyingAt + 1, count: files.length, fraction } };
  }

  const downloading = files.filter((f) => f.status === "downloading");
  if (downloading.some((f) => f.attempt > 0)) return { ...view, phase: "retrying" };
  const quietMs = Math.max(0, ...downloading.map((f) => f.quietMs));
  if (quietMs >= QUIET_NOTICE_MS) return { ...view, phase: "quiet", quietSeconds: Math.floor(quietMs / 1000) };
  return { ...view, phase: "downloading" };
}

/** The line under the progress bar. */
export function statusLine(view: DownloadView): string {
  switch (view.phase) {
    case "done":
      return "All files verified.";
    case "paused":
      return view.pausedByUser
        ? "Paused. Click Resume to continue."
        : "Waiting for a connection. The download resumes on its own.";
    case "waiting_for_wifi":
      return "Waiting for an unmetered connection. The download starts on its own.";
    case "verifying":
      return view.check
        ? `Checking file ${view.check.index} of ${view.check.count}… ${Math.round(view.check.fraction * 100)}%`
        : "Checking the files";
    case "retrying":
      return "Download paused, retrying…";
    case "quiet":
      return `Waiting for data… No data for ${view.quietSeconds} seconds.`;
    case "downloading": {
      const parts = [formatSpeed(view.bytesPerSecond), timeLeft(view.etaSeconds)].filter((p): p is string => p !== null);
      return parts.length > 0 ? parts.join(", ") : "Starting…";
    }
    default:
      return "Starting…";
  }
}

/** How full the progress bar is, 0 to 1. */
export function progressFraction(view: DownloadView): number {
  if (view.phase === "done") return 1;
  return fractionOf(view.bytesDone, view.bytesTotal);
}

export interface FileRowText {
  label: string;
  status: string;
  size: string;
}

const ROW_STATUS: Record<Exclude<FileRowState, "downloading">, string> = {
  waiting: "Waiting",
  checking: "Checking…",
  verified: "Verified",
  paused: "Paused",
  failed: "Failed",
};

export function fileRowText(file: FileView): FileRowText {
  const status = file.state === "downloading" ? `${Math.round(file.fraction * 100)}%` : ROW_STATUS[file.state];
  return { label: file.label, status, size: formatBytes(file.sizeBytes) };
}

/** This program runs on a desktop: people click, and the machine is a computer. */
export function platformWording(text: string): string {
  return text
    .replace(/\btap\b/g, "click")
    .replace(/\bTap\b/g, "Click")
    .replace(/\bthis device\b/g, "this computer")
    .replace(/\bThis device\b/g, "This computer");
}

/** The sentence a failed download shows. */
export function errorText(view: Pick<DownloadView, "errorKind" | "errorMessage">): string {
  const message = view.errorMessage;
  switch (view.errorKind) {
    case "offline":
      return "No connection. Reconnect and click Try again. The download continues from where it stopped.";
    case "stalled":
      return "The download stopped moving. Check your connection and click Try again.";
    case "storage_full":
      return message ? platformWording(message) : "Not enough free storage. Free up space and click Try again.";
    case "hash_mismatch":
      return "A downloaded file did not pass its check and was removed. Click Try again to download it once more.";
    case "truncated":
      return "A file arrived incomplete. Click Try again to finish it.";
    case "network_policy":
      return "Waiting for an unmetered connection. You can use this connection instead.";
    case "server_error":
      return "The download server is not responding. Try again in a few minutes.";
    case "import_failed":
      return message ?? "The file could not be imported.";
    default:
      return message ? platformWording(message) : "The download failed. Click Try again.";
  }
}

export function isOfflineView(view: DownloadView): boolean {
  return view.errorKind === "offline" && (view.phase === "paused" || view.phase === "failed");
}

export interface StepButton {
  label: string;
  event: SetupEvent;
}

export interface ProgressCard {
  fraction: number;
  /** "1.23 GB" */
  done: string;
  /** "of 2.3 GB" */
  ofTotal: string;
  status: string;
  files: FileRowText[];
}

export type DownloadStepBody =
  | { kind: "offline"; title: string; intro: string; boxTitle: string; boxText: string; button: StepButton }
  | { kind: "metered"; title: string; intro: string; boxTitle: string; boxText: string; wait: StepButton; use: StepButton }
  | { kind: "failed"; text: string; button: StepButton }
  | { kind: "progress"; title: string; intro: string; card: ProgressCard; button: StepButton }
  | { kind: "none" };

export interface DownloadStep {
  body: DownloadStepBody;
  note: string;
  importLabel: string;
}

export const DOWNLOAD_TEXTS = {
  connectTitle: "Connect to download",
  intro: "Velmora needs the internet only to download models.",
  offlineBoxTitle: "No connection",
  offlineBoxText: "Connect this computer to the internet to download. After this step Velmora works without internet.",
  tryAgain: "Try again",
  stillOffline: "Still no connection. Connect this computer to the internet and try again.",
  meteredTitle: "Download on a metered connection?",
  meteredBoxTitle: "Your connection is metered",
  meteredBoxText: (size: string) => `The download is about ${size}. Your provider may charge for it.`,
  wait: "Wait for another connection",
  waitNotice: "The download starts when an unmetered connection is available",
  useConnection: "Use this connection",
  downloadingTitle: "Downloading Velmora",
  downloadingIntro: (size: string) => `One download of about ${size}. After this, no internet needed.`,
  pause: "Pause",
  resume: "Resume",
  note: "You can leave this screen. The download continues and resumes if it stops.",
  importAction: "Already have the model files? Import them",
  missingFiles: "Some of the model files are still missing. Choose all of them and try again.",
} as const;

/**
 * What the download step shows. `firstRunBytes` is the size of the download in
 * use (from the manifest), which the promises "about 2.3 GB" quote.
 */
export function downloadStep(state: Pick<SetupState, "download" | "waitForWifi" | "allowCellular">, firstRunBytes: number): DownloadStep {
  const view = state.download;
  const t = DOWNLOAD_TEXTS;
  let body: DownloadStepBody;
  if (isOfflineView(view)) {
    body = {
      kind: "offline",
      title: t.connectTitle,
      intro: t.intro,
      boxTitle: t.offlineBoxTitle,
      boxText: t.offlineBoxText,
      button: { label: t.tryAgain, event: { type: view.phase === "failed" ? "retry" : "resume" } },
    };
  } else if (view.phase === "waiting_for_wifi" && !state.waitForWifi && !state.allowCellular) {
    body = {
      kind: "metered",
      title: t.meteredTitle,
      intro: t.intro,
      boxTitle: t.meteredBoxTitle,
      boxText: t.meteredBoxText(aboutSize(firstRunBytes)),
      wait: { label: t.wait, event: { type: "wait_for_wifi" } },
      use: { label: t.useConnection, event: { type: "allow_cellular" } },
    };
  } else if (view.phase === "failed") {
    body = { kind: "failed", text: errorText(view), button: { label: t.tryAgain, event: { type: "retry" } } };
  } else if (view.phase !== "idle" && view.phase !== "done") {
    const total = view.bytesTotal > 0 ? view.bytesTotal : firstRunBytes;
    body = {
      kind: "progress",
      title: t.downloadingTitle,
      intro: t.downloadingIntro(aboutSize(firstRunBytes)),
      card: {
        fraction: progressFraction(view),
        done: doneFigure(view.bytesDone, total),
        ofTotal: `of ${aboutSize(total)}`,
        status: statusLine(view),
        files: view.files.map(fileRowText),
      },
      button: view.pausedByUser
        ? { label: t.resume, event: { type: "resume" } }
        : { label: t.pause, event: { type: "pause" } },
    };
  } else {
    body = { kind: "none" };
  }
  return { body, note: t.note, importLabel: t.importAction };
}
