import type { AnswerMetrics } from "./metrics-store";

export interface MetricsSummary {
  okCount: number;
  medianTokensPerSecond: number | null;
  medianTimeToFirstTokenMs: number | null;
}

/** Median of the finite values; null when there are none. */
export function median(values: readonly (number | null | undefined)[]): number | null {
  const xs = values.filter((v): v is number => typeof v === "number" && Number.isFinite(v)).sort((a, b) => a - b);
  if (xs.length === 0) return null;
  const mid = Math.floor(xs.length / 2);
  return xs.length % 2 === 1 ? (xs[mid] as number) : ((xs[mid - 1] as number) + (xs[mid] as number)) / 2;
}

/** Speed and first-token time over the newest `n` answers that finished with text. */
export function summarizeMetrics(records: readonly AnswerMetrics[], n = 10): MetricsSummary {
  const k = Math.max(0, Math.floor(n) || 0);
  const newest = [...records].sort((a, b) => b.at - a.at).slice(0, k);
  const good = newest.filter((r) => r.outcome === "ok" && r.generatedTokens > 0);
  return {
    okCount: good.length,
    medianTokensPerSecond: median(good.map((r) => r.tokensPerSecond)),
    medianTimeToFirstTokenMs: median(good.map((r) => r.timeToFirstTokenMs)),
  };
}
