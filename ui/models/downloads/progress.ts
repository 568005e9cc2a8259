import type { FileSnapshot, OverallProgress } from "./types";

interface Sample {
  at: number;
  bytes: number;
}

/** Bytes per second over a sliding window, reported only after a settling time. */
export class SpeedMeter {
  private samples: Sample[] = [];
  private startedAt: number | null = null;

  constructor(
    private readonly windowMs: number,
    private readonly minMeasureMs: number,
  ) {}

  record(bytes: number, now: number): void {
    if (this.startedAt === null) this.startedAt = now;
    const last = this.samples[this.samples.length - 1];
    if (last !== undefined && last.at === now) last.bytes += bytes;
    else this.samples.push({ at: now, bytes });
    while (this.samples.length > 1 && this.samples[0]!.at < now - this.windowMs) this.samples.shift();
  }

  /** Time of the newest sample, or null before any. */
  lastAt(): number | null {
    return this.samples[this.samples.length - 1]?.at ?? null;
  }

  reset(): void {
    this.samples = [];
    this.startedAt = null;
  }

  rate(now: number): number | null {
    if (this.startedAt === null) return null;
    const running = now - this.startedAt;
    if (running < this.minMeasureMs) return null;
    let bytes = 0;
    for (const s of this.samples) if (s.at >= now - this.windowMs) bytes += s.bytes;
    const span = Math.min(this.windowMs, running);
    return span > 0 ? Math.round(bytes / (span / 1000)) : null;
  }
}

/** The whole download as one figure; 100 only when every file is ready. */
export function overallProgress(files: readonly FileSnapshot[], speed: number | null): OverallProgress {
  let bytes = 0;
  let totalBytes = 0;
  let allReady = true;
  for (const f of files) {
    totalBytes += f.sizeBytes;
    if (f.status === "ready") bytes += f.sizeBytes;
    else {
      bytes += Math.min(f.bytes, f.sizeBytes);
      allReady = false;
    }
  }
  let percent = 0;
  if (totalBytes > 0) percent = allReady ? 100 : Math.min(99, Math.floor((bytes / totalBytes) * 100));
  const remaining = totalBytes - bytes;
  let etaSeconds: number | null = null;
  if (remaining <= 0) etaSeconds = 0;
  else if (speed !== null && speed > 0) etaSeconds = Math.ceil(remaining / speed);
  return { bytes, totalBytes, percent, speedBytesPerSecond: speed, etaSeconds };
}
