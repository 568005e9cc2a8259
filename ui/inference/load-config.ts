import type { EngineStartArgs } from "../bridge";

export const ENGINE_TAG = "b11308";
/** Prompt cache size given to the chat engine, in MiB. */
export const CACHE_RAM_MIB = 256;
export const DEFAULT_THREADS = 4;

export interface LoadConfig {
  modelPath: string;
  contextTokens: number;
  threads?: number;
  ubatch?: number;
  noRepack?: boolean;
  flashAttention?: "auto" | "on" | "off";
  onProgress?: (fraction: number) => void;
  // Carried for other engines; this one ignores them.
  accelerator?: string;
  cpuMask?: string;
  cpuStrict?: boolean;
}

export interface VisionConfig {
  projectorPath: string;
  imageMaxTokens?: number;
}

export interface LoadDescription {
  backend: "cpu";
  deviceName: string | null;
  fellBackToCpu: false;
  modelDescription: string;
  loadMs: number;
}

/** The identity of a config: everything but the progress callback. */
export function configKey(config: LoadConfig): string {
  const { onProgress: _ignored, ...rest } = config;
  return JSON.stringify(rest);
}

export function describeLoad(variant: string | null, loadMs: number): LoadDescription {
  return {
    backend: "cpu",
    deviceName: variant,
    fellBackToCpu: false,
    modelDescription: `llama-server ${ENGINE_TAG}${variant ? ` (${variant})` : ""}`,
    loadMs,
  };
}

/** The host reports "unknown" when the engine never named its CPU variant. */
export function variantOf(reported: string): string | null {
  return reported === "" || reported === "unknown" ? null : reported;
}

export function chatStartArgs(config: LoadConfig, vision: VisionConfig | null, defaultThreads: number): EngineStartArgs {
  const args: EngineStartArgs = {
    role: "chat",
    modelPath: config.modelPath,
    contextTokens: config.contextTokens,
    threads: config.threads ?? defaultThreads,
    batchTokens: Math.max(1, Math.min(config.ubatch ?? 512, config.contextTokens)),
  };
  if (vision) args.projectorPath = vision.projectorPath;
  if (config.flashAttention === "on") args.flashAttention = true;
  else if (config.flashAttention === "off") args.flashAttention = false;
  const extra = ["-np", "1", "-cram", String(CACHE_RAM_MIB)];
  if (config.noRepack === true) extra.push("--no-repack");
  if (vision) extra.push("--image-max-tokens", String(vision.imageMaxTokens ?? 512));
  args.extra = extra;
  return args;
}

export function embedStartArgs(config: LoadConfig, defaultThreads: number): EngineStartArgs {
  const extra = ["-np", "1", "--pooling", "last"];
  if (config.noRepack === true) extra.push("--no-repack");
  return {
    role: "embed",
    modelPath: config.modelPath,
    contextTokens: config.contextTokens,
    threads: config.threads ?? defaultThreads,
    batchTokens: config.contextTokens,
    extra,
  };
}
