// Byte sizes shown to people are decimal (GB = 10^9); memory is measured in GiB.

export const GIB = 1_073_741_824;

export { withMargin } from "../downloads/errors";

/** "2.2 GB", "12 GB", "450 MB", "3 KB", "12 B"; "0 MB" for nonsense. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "0 MB";
  if (bytes >= 1e10) return `${Math.round(bytes / 1e9)} GB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${Math.round(bytes)} B`;
}

/** Bytes per second, or null when nothing is known yet. */
export function formatSpeed(bytesPerSecond: number | null | undefined): string | null {
  if (bytesPerSecond === null || bytesPerSecond === undefined || !(bytesPerSecond > 0)) return null;
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** ceil(bytes / unit) without the floating-point overshoot of an exact multiple. */
function ceilDiv(bytes: number, unit: number): number {
  const whole = Math.ceil(bytes);
  const q = Math.floor(whole / unit);
  return whole - q * unit > 0 ? q + 1 : q;
}

type SizeUnit = "GB" | "MB" | "KB";

function unitOf(bytes: number): SizeUnit {
  if (bytes >= 1e9 || ceilDiv(bytes, 1e6) >= 1000) return "GB";
  if (bytes >= 1e6 || ceilDiv(bytes, 1e3) >= 1000) return "MB";
  return "KB";
}

/**
 * A download size as the setup texts promise it: rounded up, so the promise is
 * never smaller than the download. One decimal in GB, else whole MB, else whole KB.
 */
export function aboutSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 KB";
  switch (unitOf(bytes)) {
    case "GB":
      return `${(ceilDiv(bytes, 1e8) / 10).toFixed(1)} GB`;
    case "MB":
      return `${ceilDiv(bytes, 1e6)} MB`;
    case "KB":
      return `${ceilDiv(bytes, 1e3)} KB`;
  }
}

/**
 * The bytes done so far, in the unit `aboutSize` gives the total: "1.23 GB",
 * "1.5 GB", "7 MB". Whole MB and KB round down, so the figure never reads as
 * the total before the last byte.
 */
export function doneFigure(bytesDone: number, bytesTotal: number): string {
  const done = Number.isFinite(bytesDone) && bytesDone > 0 ? bytesDone : 0;
  const total = Number.isFinite(bytesTotal) && bytesTotal > 0 ? bytesTotal : 0;
  switch (total > 0 ? unitOf(total) : "GB") {
    case "GB": {
      const text = (done / 1e9).toFixed(2);
      return `${text.endsWith("0") ? text.slice(0, -1) : text} GB`;
    }
    case "MB":
      return `${Math.floor(done / 1e6)} MB`;
    case "KB":
      return `${Math.floor(done / 1e3)} KB`;
  }
}

/** What is left, in words; null when the time is unknown. */
export function timeLeft(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds < 45) return "less than a minute left";
  const m = Math.round(seconds / 60);
  if (m < 60) return `about ${m} min left`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} h left` : `about ${h} h ${r} min left`;
}
