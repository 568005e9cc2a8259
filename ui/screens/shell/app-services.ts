// What the screens need of the running app. The app's root builds it, in its
// start-up order, and hands the start to the gate; the screens never build services.
import type { FilePort, NativeBridge } from "../../bridge";
import type { Stores } from "../../data";
import type { DeviceMemory, EngineManager, ModelPaths } from "../../inference";
import type { ChatService } from "../../answering";

export interface AppServices {
  stores: Stores;
  fs: FilePort;
  native: NativeBridge;
  engine: EngineManager;
  device: DeviceMemory;
  modelPaths: ModelPaths;
  /** The chat pipeline: sends, answers, stops. */
  chat: ChatService;
  /** Ends the services; runs once. */
  dispose(): Promise<void>;
}

export type AppStartOutcome = { ok: true; services: AppServices } | { ok: false; reason: "key_lost"; detail: string };

/** Starts the app's services from the beginning; the gate runs it at launch and on "Try again". */
export type AppStart = () => Promise<AppStartOutcome>;
