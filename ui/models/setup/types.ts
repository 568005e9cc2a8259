import type { DownloadFile, FileKind } from "../manifest-types";

// The download manager's side as this flow sees it: only what it reads and calls,
// kept loose enough that the manager's own, narrower types fit.

export interface DownloadErrorSnapshot {
  code: string;
  message: string;
  details?: object | null;
}

export interface FileSnapshot {
  name: string;
  status: string;
  sizeBytes: number;
  bytes: number;
  verifiedBytes: number;
  quietMs: number;
  error: DownloadErrorSnapshot | null;
  pausedReason: string | null;
  attempt: number;
}

export interface OverallSnapshot {
  bytes: number;
  totalBytes: number;
  speedBytesPerSecond: number | null;
  etaSeconds: number | null;
}

export interface DownloadSnapshot {
  files: readonly FileSnapshot[];
  overall: OverallSnapshot;
}

export interface ImportProgress {
  bytes: number;
  totalBytes: number;
  stage: "copying" | "checking";
}

export interface SetupDownloads {
  recover(files: DownloadFile[], options: { removeOrphans: boolean }): Promise<unknown>;
  start(files: DownloadFile[]): unknown;
  pause(name?: string): Promise<unknown> | void;
  resume(name?: string): unknown;
  cancel(name?: string): Promise<unknown> | void;
  setAllowCellular(allow: boolean): unknown;
  importFile(
    source: string,
    file: { name: string; sizeBytes: number; sha256: string },
    options: { signal?: AbortSignal; onProgress?: (progress: ImportProgress) => void },
  ): Promise<unknown>;
  subscribe(listener: (snapshot: DownloadSnapshot) => void): () => void;
}

// The flow's own records.

export type CoreVerdict = "ok" | "blocked";
export type ProVerdict = "available" | "unavailable";

export interface DeviceCheck {
  totalMemoryBytes: number;
  core: CoreVerdict;
  pro: ProVerdict;
  storage: { ok: boolean; neededBytes: number; freeBytes: number; shortByBytes: number };
  freeMemory: { bytes: number | null; low: boolean };
  os: string | null;
}

export type DownloadPhase =
  | "idle"
  | "downloading"
  | "verifying"
  | "paused"
  | "waiting_for_wifi"
  | "retrying"
  | "quiet"
  | "done"
  | "failed";

export type FileRowState = "waiting" | "downloading" | "checking" | "verified" | "paused" | "failed";

export interface FileView {
  label: string;
  sizeBytes: number;
  state: FileRowState;
  fraction: number;
}

export interface CheckProgress {
  /** Position of the file being checked, from 1. */
  index: number;
  count: number;
  fraction: number;
}

export interface DownloadView {
  phase: DownloadPhase;
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number | null;
  etaSeconds: number | null;
  errorKind: string | null;
  errorMessage: string | null;
  check: CheckProgress | null;
  quietSeconds: number;
  files: FileView[];
  pausedByUser: boolean;
}

export type FileKinds = ReadonlyMap<string, FileKind>;

export type SetupStep = "welcome" | "device_check" | "download" | "ready";

export interface SetupState {
  step: SetupStep;
  deviceCheck: DeviceCheck | null;
  allowCellular: boolean;
  /** The user chose to wait for another connection instead of the metered one. */
  waitForWifi: boolean;
  download: DownloadView;
}

export type SetupEvent =
  | { type: "continue" }
  | { type: "back" }
  | { type: "device_checked"; check: DeviceCheck }
  | { type: "recheck" }
  | { type: "allow_cellular" }
  | { type: "wait_for_wifi" }
  | { type: "pause" }
  | { type: "resume" }
  | { type: "download_update"; view: DownloadView }
  | { type: "retry" }
  | { type: "files_imported" };

export type SetupEffect =
  | "none"
  | "run_device_check"
  | "start_download"
  | "retry_download"
  | "allow_cellular_and_resume"
  | "pause_download"
  | "resume_download";
