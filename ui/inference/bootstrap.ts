// How the start-up builds the engine services from what the host reports.
import type { FilePort, NativeBridge, SysInfo } from "../bridge";
import { ChatEngine } from "./chat-engine";
import { EmbeddingEngine } from "./embedding-engine";
import { EngineManager, modelPathsIn, type DeviceMemory, type ModelPaths } from "./engine-manager";
import { PROFILES } from "./profiles";
import { EngineSidecar } from "./sidecar";
import { planThreads, type ThreadPlan } from "./threads";
import { realTimer, type Timer } from "./timer";

/** Micro-batch of the chat engine on a device under the small-device threshold. */
export const SMALL_DEVICE_UBATCH = 128;

export function isSmallDevice(totalMemoryBytes: number | null): boolean {
  return totalMemoryBytes !== null && totalMemoryBytes < PROFILES.pro.minReportedMemoryBytes;
}

export function deviceMemory(bridge: Pick<NativeBridge, "sysInfo">): DeviceMemory {
  return {
    availableMemoryBytes: async () => {
      try {
        return (await bridge.sysInfo()).availableMemoryBytes;
      } catch {
        return null;
      }
    },
    totalMemoryBytes: async () => {
      try {
        return (await bridge.sysInfo()).totalMemoryBytes;
      } catch {
        return null;
      }
    },
  };
}

export interface EngineServices {
  sidecar: EngineSidecar;
  chat: ChatEngine;
  embedder: EmbeddingEngine;
  manager: EngineManager;
  modelPaths: ModelPaths;
  device: DeviceMemory;
  cpu: ThreadPlan;
  smallDevice: boolean;
  timer: Timer;
}

export interface EngineServicesOptions {
  bridge: NativeBridge;
  fs: FilePort;
  modelsDir: string;
  stateDir: string;
  timer?: Timer;
  graceMs?: number;
}

export async function buildEngineServices(options: EngineServicesOptions): Promise<EngineServices> {
  const { bridge, fs } = options;
  const timer = options.timer ?? realTimer;
  let info: SysInfo | null = null;
  try {
    info = await bridge.sysInfo();
  } catch {
    info = null;
  }
  const cpu = planThreads(info);
  const smallDevice = isSmallDevice(info?.totalMemoryBytes ?? null);
  const sidecar = new EngineSidecar(bridge, () => timer.now());
  const images = { stat: (p: string) => fs.stat(p), read: (p: string, size: number) => fs.readRange(p, 0, size) };
  const chat = new ChatEngine(sidecar, { images, defaultThreads: cpu.threads });
  const embedder = new EmbeddingEngine(sidecar, { defaultThreads: cpu.threads });
  const modelPaths = modelPathsIn(options.modelsDir);
  const device = deviceMemory(bridge);
  const manager = new EngineManager({
    chat,
    embedder,
    paths: modelPaths,
    files: fs,
    stateDir: options.stateDir,
    device,
    timer,
    smallDevice,
    chatThreads: cpu.threads,
    embedThreads: cpu.threads,
    ...(smallDevice ? { ubatch: SMALL_DEVICE_UBATCH } : {}),
    ...(options.graceMs !== undefined ? { graceMs: options.graceMs } : {}),
  });
  return { sidecar, chat, embedder, manager, modelPaths, device, cpu, smallDevice, timer };
}
