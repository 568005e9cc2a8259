import type { Manifest } from "./manifest-types";

/** The memory floor of the smallest chat model: 6.5 GiB. */
export const MIN_MEMORY_BYTES = 6.5 * 2 ** 30;

export type PolicyCode = "expired" | "bad_version" | "app_too_old" | "device_too_small";
export type PolicyCheck = { ok: true } | { ok: false; code: PolicyCode; reason: string };

export interface PolicyContext {
  appVersion: string;
  nowMs: number;
  /** Total physical memory as the host reports it; skipped when absent. */
  reportedMemoryBytes?: number | null;
}

const DOTTED = /^\d+(\.\d+)*$/;

/** Negative, zero or positive as `a` is older than, equal to or newer than `b`; missing numbers count as 0. */
export function compareVersions(a: string, b: string): number {
  const x = a.split(".").map(Number);
  const y = b.split(".").map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/** Expiry, minimum app version and device memory; run only after a good signature. */
export function checkManifestPolicy(manifest: Manifest, ctx: PolicyContext): PolicyCheck {
  if (manifest.expires_at !== undefined) {
    const expires = Date.parse(manifest.expires_at);
    if (!Number.isFinite(expires)) return { ok: false, code: "expired", reason: "the manifest expiry date cannot be read" };
    if (ctx.nowMs >= expires) return { ok: false, code: "expired", reason: `the manifest expired on ${manifest.expires_at}` };
  }
  const min = manifest.min_app_version;
  if (min !== undefined) {
    const app = ctx.appVersion;
    if (!DOTTED.test(app) || !DOTTED.test(min)) {
      return { ok: false, code: "bad_version", reason: `cannot compare app version "${app}" with "${min}"` };
    }
    if (compareVersions(app, min) < 0) {
      return { ok: false, code: "app_too_old", reason: `this app (${app}) is older than the required ${min}; update the app` };
    }
  }
  const memory = ctx.reportedMemoryBytes;
  if (memory !== undefined && memory !== null && memory < MIN_MEMORY_BYTES) {
    return { ok: false, code: "device_too_small", reason: "this device does not have enough memory for any Velmora model" };
  }
  return { ok: true };
}
