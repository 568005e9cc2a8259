// The waiting texts: how long a model start or reading a photo usually takes
// here, from the figures measured on this computer.
import type { AnswerMetrics } from "../../data";

/** The middle value; for an even count the upper of the two middle values. */
export function upperMedian(values: readonly number[]): number | null {
  if (values.length === 0) return null;
  const xs = [...values].sort((a, b) => a - b);
  return xs[Math.floor(xs.length / 2)] ?? null;
}

/** The prompt speed of recent good answers, once there are at least three. */
export function promptSpeed(recent: readonly AnswerMetrics[]): number | null {
  // Failed and stopped answers must not push good ones out of the twenty.
  const speeds = recent
    .filter((m) => m.outcome === "ok" && m.promptTokensPerSecond > 0)
    .sort((a, b) => b.at - a.at)
    .slice(0, 20)
    .map((m) => m.promptTokensPerSecond);
  return speeds.length >= 3 ? upperMedian(speeds) : null;
}

export function duration(seconds: number): string {
  if (seconds < 45) return `about ${Math.max(10, Math.round(seconds / 10) * 10)} seconds`;
  if (seconds < 90) return "about a minute";
  return `about ${Math.round(seconds / 60)} minutes`;
}

export function startText(label: string, firstStart: boolean, coldStarts: readonly number[]): string {
  if (!firstStart) return `Starting ${label}…`;
  return `Starting ${label}. The first start after a restart takes ${duration(upperMedian(coldStarts) ?? 60)}.`;
}

export function photoText(photoReads: readonly number[], imageTokens: number, speed: number | null): string {
  let seconds = upperMedian(photoReads);
  if (seconds === null) {
    seconds = 10 + 0.19 * imageTokens * 0.97;
    if (speed !== null && speed > 0) seconds *= 9.3 / speed;
  }
  return `Reading your photo. This takes ${duration(seconds)} on this computer.`;
}
