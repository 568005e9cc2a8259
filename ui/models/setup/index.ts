export type {
  CheckProgress,
  CoreVerdict,
  DeviceCheck,
  DownloadErrorSnapshot,
  DownloadPhase,
  DownloadSnapshot,
  DownloadView,
  FileKinds,
  FileRowState,
  FileSnapshot,
  FileView,
  ImportProgress,
  OverallSnapshot,
  ProVerdict,
  SetupDownloads,
  SetupEffect,
  SetupEvent,
  SetupState,
  SetupStep,
} from "./types";
export { GIB, aboutSize, doneFigure, formatBytes, formatSpeed, timeLeft, withMargin } from "./formats";
export {
  CORE_MIN_MEMORY_BYTES,
  LOW_FREE_MEMORY_BYTES,
  PRO_MIN_MEMORY_BYTES,
  checkDevice,
  deviceRows,
  deviceSummary,
  marketedMemory,
  osLabelOf,
  recheckNotice,
} from "./device-check";
export type { DeviceFacts, DeviceRow, DeviceSummary, RowLevel } from "./device-check";
export {
  DOWNLOAD_TEXTS,
  QUIET_NOTICE_MS,
  downloadStep,
  downloadView,
  errorText,
  failedView,
  fileRowText,
  idleView,
  isOfflineView,
  platformWording,
  progressFraction,
  statusLine,
} from "./download-view";
export type { DownloadStep, DownloadStepBody, FileRowText, ProgressCard, StepButton } from "./download-view";
export { DEVICE_CHECK_TEXTS, READY_TEXTS, WELCOME_TEXTS, deviceCheckStep, stepIndicator } from "./texts";
export type { DeviceCheckStep, StepIndicator } from "./texts";
export { initialSetupState, setupReducer } from "./setup-reducer";
export type { Reduction } from "./setup-reducer";
export { NOTICE_MS, OFFLINE_RECHECK_MS, createSetupController } from "./setup-controller";
export type {
  PickedModelFile,
  SetupController,
  SetupControllerOptions,
  SetupDevice,
  SetupScreenState,
  SetupTimers,
} from "./setup-controller";
