import type { DownloadSnapshot, FileSnapshot } from "../types";

// Small snapshot builders for the view and controller tests.

export const CORE = { name: "velmora-core-iq4xs.gguf", sizeBytes: 1_228_479_680 };
export const VISION = { name: "velmora-core-vision-q8.gguf", sizeBytes: 364_664_384 };
export const EMBED = { name: "velmora-embed-q8.gguf", sizeBytes: 639_150_592 };

export function fileSnap(base: { name: string; sizeBytes: number }, over: Partial<FileSnapshot> = {}): FileSnapshot {
  return {
    name: base.name,
    sizeBytes: base.sizeBytes,
    status: "waiting",
    bytes: 0,
    verifiedBytes: 0,
    quietMs: 0,
    error: null,
    pausedReason: null,
    attempt: 0,
    ...over,
  };
}

export function snapshot(files: FileSnapshot[], overall: Partial<DownloadSnapshot["overall"]> = {}): DownloadSnapshot {
  const totalBytes = files.reduce((s, f) => s + f.sizeBytes, 0);
  const bytes = files.reduce((s, f) => s + (f.status === "ready" ? f.sizeBytes : Math.min(f.bytes, f.sizeBytes)), 0);
  return { files, overall: { bytes, totalBytes, speedBytesPerSecond: null, etaSeconds: null, ...overall } };
}

/** The first-run files in one status each. */
export function firstRun(core: Partial<FileSnapshot>, vision: Partial<FileSnapshot> = {}, embed: Partial<FileSnapshot> = {}): DownloadSnapshot {
  return snapshot([fileSnap(CORE, core), fileSnap(VISION, vision), fileSnap(EMBED, embed)]);
}
