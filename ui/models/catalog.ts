import { isAbortError, NetworkError, type HttpAdapter } from "./http-adapter";
import { ManifestError } from "./manifest-error";
import { readManifestJson } from "./manifest-json";
import type { Manifest } from "./manifest-types";
import { parseManifest } from "./parse-manifest";
import { checkManifestPolicy } from "./policy";
import { verifyManifestSignature } from "./signature";

/** The UI's own version, compared with a manifest's min_app_version. */
export const APP_VERSION = "1.0.0";

/**
 * Longest wait for the whole manifest fetch. The host gives up on a silent
 * server after 30 s per read, but one that sends a byte every few seconds
 * would otherwise hold setup for as long as it likes; a manifest is a few
 * kilobytes, so a minute is far more than a slow connection needs.
 */
export const MANIFEST_DEADLINE_MS = 60_000;

export const TEXTS = {
  unreadable: "The model list could not be read.",
  unreachable: "The model list could not be reached. Check your connection.",
  badSignature: "The model list failed its signature check and was not used.",
  tooSlow: "The model list took too long to arrive. Check your connection.",
  refused: (detail: string) => `The model server's answer was refused (${detail}). The model list was not used.`,
  older: (got: number, accepted: number) =>
    `this model list (version ${got}) is older than the one already accepted (version ${accepted})`,
};

/** What the publisher fixes: where manifests come from, who signs them, the copy built in. */
export interface Publisher {
  /** The distribution host's HTTPS URL with a trailing slash. */
  baseUrl: string;
  publicKeyPem: string;
  /** The built-in manifest as a JSON value. */
  bundled: unknown;
}

export type ManifestFailureReason = "offline" | "refused" | "invalid" | "unusable";

export type AcceptResult =
  | { ok: true; manifest: Manifest }
  | { ok: false; reason: "invalid" | "unusable"; code: string; message: string };

export type ManifestResult =
  | { ok: true; manifest: Manifest; source: "network" | "bundled" }
  | { ok: false; reason: ManifestFailureReason; code?: string; message: string };

export interface AcceptContext {
  baseUrl: string;
  publicKeyPem: string;
  appVersion: string;
  nowMs: number;
  /** The highest manifest_version accepted before; an older one is refused as a replay. */
  acceptedVersion?: number | null;
}

/** Structure, then signature, then policy; nothing from a manifest is used unless all pass. */
export function acceptManifest(json: unknown, reportedMemoryBytes: number | null | undefined, ctx: AcceptContext): AcceptResult {
  let manifest: Manifest;
  try {
    manifest = parseManifest(json, ctx.baseUrl);
  } catch (e) {
    if (e instanceof ManifestError) return { ok: false, reason: "invalid", code: e.code, message: e.reason };
    return { ok: false, reason: "invalid", code: "unreadable", message: TEXTS.unreadable };
  }
  const signed = verifyManifestSignature(manifest, ctx.publicKeyPem);
  if (!signed.ok) return { ok: false, reason: "invalid", code: "signature", message: TEXTS.badSignature };
  const policy = checkManifestPolicy(manifest, { appVersion: ctx.appVersion, nowMs: ctx.nowMs, reportedMemoryBytes });
  if (!policy.ok) return { ok: false, reason: "unusable", code: policy.code, message: policy.reason };
  // A signed but older manifest could bring back files that a newer one withdrew.
  const accepted = ctx.acceptedVersion;
  if (accepted !== undefined && accepted !== null && manifest.manifest_version < accepted) {
    return { ok: false, reason: "unusable", code: "older_manifest", message: TEXTS.older(manifest.manifest_version, accepted) };
  }
  return { ok: true, manifest };
}

/** Where the highest accepted manifest_version is kept between runs. */
export interface AcceptedVersionStore {
  load(): Promise<number | null>;
  save(version: number): Promise<void>;
}

export interface CatalogOptions {
  publisher: Publisher;
  http: HttpAdapter;
  appVersion?: string;
  /** Wall clock in milliseconds. */
  now?: () => number;
  deadlineMs?: number;
  versions?: AcceptedVersionStore;
}

export interface Catalog {
  fetchManifest(reportedMemoryBytes?: number | null): Promise<ManifestResult>;
  bundledManifest(reportedMemoryBytes?: number | null): ManifestResult;
}

export function manifestUrl(baseUrl: string): string {
  return `${baseUrl}v1/manifest.json`;
}

export function createCatalog(options: CatalogOptions): Catalog {
  const { publisher, http, versions } = options;
  const appVersion = options.appVersion ?? APP_VERSION;
  const now = options.now ?? (() => Date.now());
  const deadlineMs = options.deadlineMs ?? MANIFEST_DEADLINE_MS;
  let highestThisRun = 0;

  const context = (acceptedVersion: number | null): AcceptContext => ({
    baseUrl: publisher.baseUrl,
    publicKeyPem: publisher.publicKeyPem,
    appVersion,
    nowMs: now(),
    acceptedVersion,
  });

  function bundledManifest(reportedMemoryBytes?: number | null): ManifestResult {
    // The built-in copy ships with the app, so it is never refused as older.
    const r = acceptManifest(publisher.bundled, reportedMemoryBytes, context(null));
    if (!r.ok) return r;
    return { ok: true, manifest: r.manifest, source: "bundled" };
  }

  /** The version no network copy may fall below: the stored one, or the built-in copy's. */
  async function floor(): Promise<number> {
    let stored: number | null = null;
    try {
      stored = versions ? await versions.load() : null;
    } catch {
      stored = null; // an unreadable record must not lock out every manifest
    }
    let bundled = 0;
    try {
      const m = parseManifest(publisher.bundled, publisher.baseUrl);
      if (verifyManifestSignature(m, publisher.publicKeyPem).ok) bundled = m.manifest_version;
    } catch {
      bundled = 0;
    }
    return Math.max(stored ?? 0, bundled, highestThisRun);
  }

  async function fetchManifest(reportedMemoryBytes?: number | null): Promise<ManifestResult> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, deadlineMs);
    let text: string;
    try {
      text = await http.fetchText(manifestUrl(publisher.baseUrl), controller.signal);
    } catch (e) {
      if (timedOut && isAbortError(e)) return { ok: false, reason: "offline", code: "timeout", message: TEXTS.tooSlow };
      if (e instanceof NetworkError && e.kind === "refused") {
        return { ok: false, reason: "refused", code: "refused", message: TEXTS.refused(e.message) };
      }
      return { ok: false, reason: "offline", code: "offline", message: TEXTS.unreachable };
    } finally {
      clearTimeout(timer);
    }

    let json: unknown;
    try {
      json = readManifestJson(text);
    } catch (e) {
      if (e instanceof ManifestError) return { ok: false, reason: "invalid", code: e.code, message: e.reason };
      return { ok: false, reason: "invalid", code: "unreadable", message: TEXTS.unreadable };
    }

    const accepted = await floor();
    const r = acceptManifest(json, reportedMemoryBytes, context(accepted > 0 ? accepted : null));
    if (!r.ok) return r;
    const version = r.manifest.manifest_version;
    if (version > highestThisRun) highestThisRun = version;
    if (versions) {
      try {
        await versions.save(version);
      } catch {
        // Kept for this run; the next run falls back to the built-in copy's version.
      }
    }
    return { ok: true, manifest: r.manifest, source: "network" };
  }

  return { fetchManifest, bundledManifest };
}
