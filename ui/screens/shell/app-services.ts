// What the screens need of the running app. The app's root builds it, in its
// start-up order, and hands the start to the gate; the screens never build services.
import type { FilePort, NativeBridge } from "../../bridge";
import type { Stores } from "../../data";
import type { DeviceMemory, EngineManager, ModelPaths } from "../../inference";
import type { ChatService } from "../../answering";
import type { DocumentReader } from "../../documents/document-reader";
import type { Catalog } from "../../models";
import type { DownloadManager } from "../../models/downloads";
import type { License } from "../settings/licenses";
import type { ResetPort } from "../settings/reset-flow";

/** Where model files come from, and the one download manager of the run. */
export interface ModelLibrary {
  catalog: Catalog;
  downloads: DownloadManager;
  /** Bytes of the first-run download (chat model, its projector, the embedder) in the built-in catalog. */
  firstRunBytes(): number;
}

/** The app data folders the screens name files in. */
export interface DataDirs {
  base: string;
  models: string;
  attachments: string;
  exports: string;
}

export interface AppServices {
  stores: Stores;
  fs: FilePort;
  native: NativeBridge;
  engine: EngineManager;
  device: DeviceMemory;
  modelPaths: ModelPaths;
  dirs: DataDirs;
  /** The chat pipeline: sends, answers, stops. */
  chat: ChatService;
  /** Reads an attachment: its text extracted and indexed. */
  reader: DocumentReader;
  library: ModelLibrary;
  /** The two erase flows; without it the settings say a deletion cannot run now. */
  reset?: ResetPort;
  /** The open-source components the app is built with, for About. */
  licenses?: () => Promise<License[]>;
  /** Ends the services; runs once. */
  dispose(): Promise<void>;
}

/** Where the app runs, for the words of the screens about the database key. */
export interface KeyPlace {
  /** "windows", "linux", … as the host reports it. */
  platform: string;
  /** The app data folder, as the host gives it. */
  dataFolder: string;
  /** Which credential store holds the key, in words for the user; "" when unknown. */
  keyStore: string;
}

/** A start that cannot open the data: the key is gone, or there is no credential store to ask. */
export type KeyProblem = { ok: false; reason: "key_lost" | "key_store_unavailable"; detail: string; place: KeyPlace };

export type AppStartOutcome = { ok: true; services: AppServices } | KeyProblem;

/** Starts the app's services from the beginning; the gate runs it at launch and on "Try again". */
export type AppStart = () => Promise<AppStartOutcome>;
