import type { FilePort } from "../../bridge";
import type { HttpAdapter } from "../http-adapter";
import type { FileHasher, Sha256Like } from "./file-hasher";

export type DownloadStatus = "waiting" | "downloading" | "verifying" | "paused" | "failed" | "ready";
export type PausedReason = "user" | "network_policy" | "no_network";

export interface FileSnapshot {
  name: string;
  status: DownloadStatus;
  sizeBytes: number;
  bytes: number;
  verifiedBytes: number;
  /** Time since the last byte while downloading, else 0. */
  quietMs: number;
  error: { code: string; message: string; details: Record<string, unknown> } | null;
  pausedReason: PausedReason | null;
  attempt: number;
  nextRetryAtMs: number | null;
  rangeUnsupported: boolean;
  repaired: boolean;
}

export interface OverallProgress {
  bytes: number;
  totalBytes: number;
  percent: number;
  speedBytesPerSecond: number | null;
  etaSeconds: number | null;
}

export interface DownloadSnapshot {
  files: FileSnapshot[];
  overall: OverallProgress;
  /** Some file is downloading or verifying. */
  active: boolean;
}

export interface DownloadHandle {
  name: string;
  snapshot(): FileSnapshot;
  /** Resolves once, when the file is ready or has failed for good. */
  done: Promise<FileSnapshot>;
}

export interface Clock {
  /** Monotonic milliseconds. */
  now(): number;
  /** Resolves after `ms`; rejects with an abort error when the signal fires first. */
  sleep(ms: number, signal?: AbortSignal): Promise<void>;
}

export type NetworkType = "none" | "wifi" | "ethernet" | "unknown";

export interface NetworkInfo {
  type: NetworkType;
  metered: boolean;
}

export interface DownloadDevice {
  network(): Promise<NetworkInfo>;
}

export interface WakeLock {
  acquire(): Promise<() => unknown> | (() => unknown);
}

export interface DownloadDeps {
  fs: FilePort;
  http: HttpAdapter;
  clock: Clock;
  device: DownloadDevice;
  wakeLock: WakeLock;
  /** The models folder. */
  dir: string;
  fileHasher?: () => FileHasher;
  hasher?: () => Sha256Like;
}

export interface DownloadOptions {
  allowCellular?: boolean;
  networkPolicy?: "pause" | "fail";
  networkPollMs?: number;
  stallTimeoutMs?: number;
  quietNoticeMs?: number;
  tickMs?: number;
  hashWhileDownloading?: boolean;
  maxAttempts?: number;
  backoffBaseMs?: number;
  backoffMaxMs?: number;
  largeFileBytes?: number;
  maxParallelSmall?: number;
  verifyBlockBytes?: number;
  checkpointBytes?: number;
  progressIntervalMs?: number;
  speedWindowMs?: number;
  minSpeedMeasureMs?: number;
}

export const DEFAULT_OPTIONS: Required<DownloadOptions> = {
  allowCellular: false,
  networkPolicy: "pause",
  networkPollMs: 5000,
  stallTimeoutMs: 20_000,
  quietNoticeMs: 8000,
  tickMs: 1000,
  hashWhileDownloading: true,
  maxAttempts: 5,
  backoffBaseMs: 1000,
  backoffMaxMs: 60_000,
  largeFileBytes: 104_857_600,
  maxParallelSmall: 2,
  verifyBlockBytes: 4_194_304,
  checkpointBytes: 8_388_608,
  progressIntervalMs: 200,
  speedWindowMs: 10_000,
  minSpeedMeasureMs: 5000,
};

/** Requests one file may make in one download phase, as a multiple of maxAttempts. */
export const REQUEST_CAP_FACTOR = 20;

export interface ImportProgress {
  bytes: number;
  totalBytes: number;
  stage: "copying" | "checking";
}

export interface RecoverResult {
  resumed: Array<{ name: string; bytes: number }>;
  ready: string[];
  discarded: string[];
  orphans: string[];
}
