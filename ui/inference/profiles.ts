// The models this app runs and what each needs in memory.
import { EngineError } from "./engine-error";

export type ChatModelId = "core" | "pro";
export type CrashModelId = ChatModelId | "embedder";

const MiB = 1_048_576;
const GiB = 1024 * MiB;

export interface ResidentBytes {
  weightsBytes: number;
  projectorBytes: number;
  kvBytesPerToken: number;
  computeBytes: number;
  repackBytes: number;
}

export interface ModelProfile {
  id: ChatModelId;
  label: string;
  files: { model: string; projector: string };
  minReportedMemoryBytes: number;
  contextTokens: number;
  resident: ResidentBytes;
  releaseEmbedderBeforeGenerating: boolean;
  imageMaxTokens: number;
}

export const PROFILES: Readonly<Record<ChatModelId, ModelProfile>> = {
  core: {
    id: "core",
    label: "Velmora Core",
    files: { model: "velmora-core-iq4xs.gguf", projector: "velmora-core-vision-q8.gguf" },
    minReportedMemoryBytes: Math.round(6.5 * GiB),
    contextTokens: 4096,
    resident: {
      weightsBytes: Math.round(1304.1 * MiB),
      projectorBytes: 401 * MiB,
      kvBytesPerToken: 12288,
      computeBytes: 497 * MiB,
      repackBytes: 550 * MiB,
    },
    releaseEmbedderBeforeGenerating: false,
    imageMaxTokens: 256,
  },
  pro: {
    id: "pro",
    label: "Velmora Pro",
    files: { model: "velmora-pro-iq4xs.gguf", projector: "velmora-pro-vision-q8.gguf" },
    minReportedMemoryBytes: 10 * GiB,
    contextTokens: 4096,
    resident: {
      weightsBytes: Math.round(2674.3 * MiB),
      projectorBytes: 403 * MiB,
      kvBytesPerToken: 32768,
      computeBytes: 30 * MiB,
      repackBytes: 0,
    },
    releaseEmbedderBeforeGenerating: true,
    imageMaxTokens: 512,
  },
};

export const EMBEDDER_PROFILE = {
  file: "velmora-embed-q8.gguf",
  contextTokens: 512,
  peakResidentBytes: 904 * MiB,
  repackBytes: 435 * MiB,
} as const;

export const DEFAULT_UBATCH = 512;
export const MEMORY_MARGIN_BYTES = 128 * MiB;

export function profileOf(id: string): ModelProfile | null {
  return id === "core" || id === "pro" ? PROFILES[id] : null;
}

export function estimateBytes(
  profile: ModelProfile,
  contextTokens: number,
  options: { projector: boolean; ubatch?: number; repack: boolean },
): number {
  const r = profile.resident;
  const u = options.ubatch ?? DEFAULT_UBATCH;
  return (
    r.weightsBytes +
    (options.projector ? r.projectorBytes : 0) +
    r.kvBytesPerToken * contextTokens +
    r.computeBytes * Math.min(1, u / DEFAULT_UBATCH) +
    (options.repack ? r.repackBytes : 0)
  );
}

export type RepackReason = "nothing_to_repack" | "memory_unknown" | "enough_memory" | "not_enough_memory";

export interface RepackDecision {
  repack: boolean;
  reason: RepackReason;
}

export function decideRepack(lean: number, extra: number, available: number | null, margin: number): RepackDecision {
  if (extra <= 0) return { repack: true, reason: "nothing_to_repack" };
  if (available === null) return { repack: false, reason: "memory_unknown" };
  if (available >= lean + extra + margin) return { repack: true, reason: "enough_memory" };
  return { repack: false, reason: "not_enough_memory" };
}

const mib = (bytes: number): number => Math.round(bytes / MiB);

/** Refuses a load that would not fit in free memory; unknown free memory passes. */
export function requireMemory(what: string, bytes: number, free: number | null, margin: number): void {
  if (free === null) return;
  if (free < bytes + margin) {
    throw new EngineError("out_of_memory", `There is not enough free memory to start ${what}.`, {
      raw: `free ${mib(free)} MiB, ${what} needs about ${mib(bytes)} MiB plus a ${mib(margin)} MiB margin`,
    });
  }
}

/** GB as shown to people: bytes / 2^30 with one decimal. */
export function gb(bytes: number): string {
  return (bytes / GiB).toFixed(1);
}
