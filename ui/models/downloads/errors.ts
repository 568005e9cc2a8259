import { NetworkError } from "../http-adapter";
import { FileSystemError } from "../../bridge";

export type DownloadErrorCode =
  | "cancelled"
  | "empty"
  | "truncated"
  | "stalled"
  | "offline"
  | "server_error"
  | "range_unsupported"
  | "storage_full"
  | "io_error"
  | "hash_mismatch"
  | "network_policy";

export class DownloadError extends Error {
  readonly code: DownloadErrorCode;
  readonly retryable: boolean;
  readonly details: Record<string, unknown>;

  constructor(code: DownloadErrorCode, message: string, retryable: boolean, details: Record<string, unknown> = {}) {
    super(message);
    this.name = "DownloadError";
    this.code = code;
    this.retryable = retryable;
    this.details = details;
  }
}

export type ImportErrorCode = "cancelled" | "source_missing" | "wrong_size" | "not_gguf" | "storage_full" | "io_error" | "wrong_hash";

export class ImportError extends Error {
  readonly code: ImportErrorCode;

  constructor(code: ImportErrorCode, message: string) {
    super(message);
    this.name = "ImportError";
    this.code = code;
  }
}

/** Thrown inside a worker to unwind when a pause or cancel is wanted. */
export class ControlSignal extends Error {
  readonly kind: "pause" | "cancel";

  constructor(kind: "pause" | "cancel") {
    super(kind);
    this.name = "ControlSignal";
    this.kind = kind;
  }
}

/**
 * Every free-space test asks for ten percent more than it will write: ceil(n × 1.1),
 * in whole-number arithmetic, since n × 1.1 in floating point overshoots for many n (10 → 12).
 */
export function withMargin(n: number): number {
  if (Number.isSafeInteger(n) && n >= 0 && n <= Number.MAX_SAFE_INTEGER / 11) return Math.floor((n * 11 + 9) / 10);
  return Math.ceil(n * 1.1);
}

/** MB in user texts: MiB rounded up. */
export function mb(bytes: number): number {
  return Math.ceil(bytes / 1_048_576);
}

export const TEXTS = {
  cancelled: "The download was cancelled.",
  emptyDownload: "The server sent no data.",
  emptyFile: "The downloaded file is empty.",
  endedEarly: (bytes: number, size: number) => `The server ended the download early at ${bytes} of ${size} bytes.`,
  tooShort: (n: number) => `The downloaded file is ${n} bytes too short.`,
  endedWhileChecking: "The file ended while it was being checked.",
  stalled: (seconds: number) => `No data arrived for ${seconds} seconds.`,
  noNetwork: "There is no network connection.",
  connectionLost: "The connection was lost.",
  connectionFailed: (message: string) => (message ? `The connection failed: ${message}` : "The connection failed."),
  noContentRange: "The server sent a partial response without a valid Content-Range.",
  wrongStart: (first: number, offset: number) => `The server resumed at byte ${first} instead of ${offset}.`,
  differentSize: "The file on the server has a different size than expected.",
  resumeRejected: "The server rejected the resume position; starting over.",
  status: (status: number) => `The download server answered with status ${status}.`,
  refused: (detail: string) => `The download server's answer was refused: ${detail}`,
  rangeUnsupported: "The server does not support resuming and the connection keeps dropping.",
  notEnoughStorage: (needed: number, free: number) => `Not enough storage: ${mb(needed)} MB needed, ${mb(free)} MB free.`,
  outOfStorage: "The device ran out of storage.",
  fileError: (message: string) => `File error: ${message}`,
  alreadyDownloading: (name: string) => `${name} is already being downloaded`,
  damaged: "The downloaded file is damaged: its checksum does not match.",
  wifiOnly: "Downloads are limited to Wi-Fi. Connect to Wi-Fi or allow mobile data.",
};

export const IMPORT_TEXTS = {
  cancelled: "The import was cancelled.",
  sourceMissing: "The selected file could not be found.",
  wrongSize: (size: number, expected: number) =>
    `This is not the right file: it is ${size} bytes and ${expected} bytes were expected.`,
  notGguf: "This is not a model file.",
  endedEarly: "The file ended before its expected size.",
  copySize: "The copy is not the expected size.",
  copyEnded: "The copy ended while it was being checked.",
  wrongHash: "This is not the right file: its checksum does not match.",
  outOfStorage: "The device ran out of storage during the copy.",
  copyFailed: "The copy failed.",
};

export function notEnoughStorage(neededBytes: number, freeBytes: number): DownloadError {
  return new DownloadError("storage_full", TEXTS.notEnoughStorage(neededBytes, freeBytes), false, {
    neededBytes,
    freeBytes,
    shortByBytes: Math.max(0, neededBytes - freeBytes),
  });
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : "";
}

/**
 * The error a failed request counts as. Answers that cannot get better by
 * asking again (a refused certificate, a redirect off the allowed host, a
 * broken response head) fail at once instead of being retried as offline.
 */
export function classifyFailure(e: unknown): DownloadError {
  if (e instanceof DownloadError) return e;
  if (e instanceof FileSystemError) {
    if (e.code === "ENOSPC") return new DownloadError("storage_full", TEXTS.outOfStorage, false);
    return new DownloadError("io_error", TEXTS.fileError(e.message), false);
  }
  const message = messageOf(e);
  // The host words a rejected certificate in its TLS message; whatever kind
  // the adapter gave it, the same certificate comes back next time.
  if ((e instanceof NetworkError && e.kind === "refused") || /certificate/i.test(message)) {
    return new DownloadError("server_error", TEXTS.refused(message), false);
  }
  if (e instanceof NetworkError) {
    return new DownloadError("offline", e.kind === "dropped" ? TEXTS.connectionLost : TEXTS.noNetwork, true);
  }
  return new DownloadError("offline", TEXTS.connectionFailed(message), true);
}
