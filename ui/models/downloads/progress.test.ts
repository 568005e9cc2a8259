import { describe, expect, it } from "vitest";
import { overallProgress, SpeedMeter } from "./progress";
import type { FileSnapshot } from "./types";

const f = (status: FileSnapshot["status"], bytes: number, sizeBytes: number): FileSnapshot => ({
  name: "x",
  status,
  sizeBytes,
  bytes,
  verifiedBytes: 0,
  quietMs: 0,
  error: null,
  pausedReason: null,
  attempt: 0,
  nextRetryAtMs: null,
  rangeUnsupported: false,
  repaired: false,
});

describe("overallProgress", () => {
  it.each([
    ["no files", [], 100, { bytes: 0, totalBytes: 0, percent: 0, etaSeconds: 0 }],
    ["every file ready", [f("ready", 0, 500), f("ready", 500, 500)], null, { bytes: 1000, percent: 100, etaSeconds: 0 }],
    ["all bytes in but one still checking", [f("ready", 500, 500), f("verifying", 500, 500)], null, { bytes: 1000, percent: 99, etaSeconds: 0 }],
    ["a file over its size counts as its size", [f("downloading", 900, 500), f("waiting", 0, 500)], 100, { bytes: 500, percent: 50, etaSeconds: 5 }],
    ["no speed, no time left", [f("downloading", 1, 3)], null, { percent: 33, etaSeconds: null }],
    ["a speed of 0, no time left", [f("downloading", 1, 3)], 0, { etaSeconds: null }],
    ["time left rounds up", [f("downloading", 0, 1001)], 100, { etaSeconds: 11 }],
  ])("%s", (_label, files, speed, expected) => {
    expect(overallProgress(files, speed)).toMatchObject({ ...expected, speedBytesPerSecond: speed });
  });
});

describe("SpeedMeter", () => {
  it("reports nothing before the measuring time, then bytes in the window per second of the time measured", () => {
    const m = new SpeedMeter(10_000, 5000);
    m.record(1000, 0);
    m.record(500, 0);
    m.record(1000, 3000);
    expect(m.rate(4999)).toBeNull();
    expect(m.rate(5000)).toBe(500);
    m.record(2000, 12_000);
    // The sample at 0 left the window; 3000 bytes over the full window of 10 s.
    expect(m.rate(12_000)).toBe(300);
    expect(m.lastAt()).toBe(12_000);
  });

  it("keeps at least the newest sample and starts over after a reset", () => {
    const m = new SpeedMeter(1000, 0);
    m.record(100, 0);
    m.record(100, 50_000);
    expect(m.rate(50_000)).toBe(100);
    m.reset();
    expect(m.rate(50_000)).toBeNull();
    expect(m.lastAt()).toBeNull();
  });
});
