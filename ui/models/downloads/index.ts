export { DownloadManager } from "./download-manager";
export type { DownloadListener } from "./download-manager";
export {
  ControlSignal,
  DownloadError,
  IMPORT_TEXTS,
  ImportError,
  TEXTS as DOWNLOAD_TEXTS,
  classifyFailure,
  withMargin,
} from "./errors";
export type { DownloadErrorCode, ImportErrorCode } from "./errors";
export { DEFAULT_HASH_BLOCK_BYTES, createFileHasher, createSha256 } from "./file-hasher";
export type { FileHasher, FileHasherOptions, Sha256Like } from "./file-hasher";
export { importModelFile, COPY_BLOCK_BYTES } from "./import-model-file";
export type { ImportModelFileArgs, ImportTarget } from "./import-model-file";
export { inspect, pathsFor } from "./inspect";
export type { Inspection } from "./inspect";
export { checkDownloadFiles } from "./input";
export { systemClock } from "./clock";
export { DEFAULT_OPTIONS, REQUEST_CAP_FACTOR } from "./types";
export type {
  Clock,
  DownloadDeps,
  DownloadDevice,
  DownloadHandle,
  DownloadOptions,
  DownloadSnapshot,
  DownloadStatus,
  FileSnapshot,
  ImportProgress,
  NetworkInfo,
  NetworkType,
  OverallProgress,
  PausedReason,
  RecoverResult,
  WakeLock,
} from "./types";
export { networkOf } from "./network";
export { APP_HASH_READ_BYTES, APP_VERIFY_BLOCK_BYTES, appFileHasher, createAppDownloadManager } from "./app-manager";
