export type { Transport } from "./transport";
export { NativeError, badResult } from "./native-error";
export { Base64Error, decodeBase64, encodeBase64 } from "./base64";
export { ChunkQueue, JOIN_LIMIT } from "./chunk-queue";
export {
  CANCEL_TIMEOUT_MS,
  NativeBridge,
  getBridge,
  setBridgeTransport,
} from "./native-bridge";
export type {
  AppDirs,
  AppInfo,
  DbRow,
  DbRunResult,
  EngineFetchArgs,
  EngineLogLine,
  EngineRecord,
  EngineResponse,
  EngineRole,
  EngineStartArgs,
  EngineStarted,
  EngineState,
  ExportResult,
  FileStat,
  NetFetchArgs,
  NetResponse,
  NetStatus,
  PickKind,
  PickOptions,
  PickedFile,
  ProcessMemory,
  StreamEvent,
  StreamedCall,
  StreamedResponse,
  SysInfo,
} from "./native-bridge";
export { FileSystemError, createFilePort, toFileSystemError } from "./file-port";
export type { FileBridge, FilePort, FileSystemErrorCode } from "./file-port";
