import { describe, expect, it } from "vitest";
import type { AnswerMetrics } from "./metrics-store";
import { median, summarizeMetrics } from "./metrics-summary";

function rec(at: number, over: Partial<AnswerMetrics> = {}): AnswerMetrics {
  return {
    at,
    modelId: "core",
    outcome: "ok",
    loadMs: null,
    timeToFirstTokenMs: 500,
    promptTokens: 10,
    generatedTokens: 20,
    tokensPerSecond: 10,
    promptTokensPerSecond: 100,
    totalMs: 2000,
    contextUsed: 30,
    contextCap: 4096,
    peakMemoryBytes: null,
    usedSources: false,
    thinking: false,
    ...over,
  };
}

describe("median", () => {
  it.each([
    [[], null],
    [[3, 1, 2], 2],
    [[10, 6], 8],
    [[NaN, Infinity, 4, null, undefined], 4],
  ] as const)("%j -> %j", (values, expected) => {
    expect(median(values)).toBe(expected);
  });
});

describe("summarizeMetrics", () => {
  it("has no medians when every record failed", () => {
    expect(summarizeMetrics([rec(1, { outcome: "failed" }), rec(2, { outcome: "failed" })])).toEqual({
      okCount: 0,
      medianTokensPerSecond: null,
      medianTimeToFirstTokenMs: null,
    });
  });

  it("takes the newest n by time, and only ok answers with tokens", () => {
    const records = [
      rec(1, { tokensPerSecond: 100 }), // oldest: outside the newest 4
      rec(5, { tokensPerSecond: 6, timeToFirstTokenMs: null }),
      rec(4, { tokensPerSecond: 10, timeToFirstTokenMs: 800 }),
      rec(3, { outcome: "stopped", tokensPerSecond: 50 }),
      rec(2, { generatedTokens: 0, tokensPerSecond: 70 }),
    ];
    expect(summarizeMetrics(records, 4.7)).toEqual({ okCount: 2, medianTokensPerSecond: 8, medianTimeToFirstTokenMs: 800 });
    expect(summarizeMetrics(records, -1).okCount).toBe(0);
  });

  it("looks at the newest ten by default", () => {
    const records = Array.from({ length: 12 }, (_, i) => rec(i, { tokensPerSecond: i }));
    expect(summarizeMetrics(records)).toMatchObject({ okCount: 10, medianTokensPerSecond: 6.5 });
  });
});
