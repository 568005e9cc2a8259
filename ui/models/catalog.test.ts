import { ed25519 } from "@noble/curves/ed25519.js";
import { describe, expect, it } from "vitest";
import { APP_VERSION, TEXTS, acceptManifest, createCatalog, type AcceptContext, type AcceptedVersionStore, type Publisher } from "./catalog";
import { NetworkError, abortError, type HttpAdapter } from "./http-adapter";
import { TEST_BASE_URL, TEST_PEM, TEST_PUBLISHER, edited, sign, signedManifest } from "./test-support/signed-manifest";

const EXPIRY = Date.parse("2027-10-01T02:42:37.060Z");
const BEFORE = EXPIRY - 86_400_000;
const EIGHT_GB = 8e9;
const ctx: AcceptContext = { baseUrl: TEST_BASE_URL, publicKeyPem: TEST_PEM, appVersion: APP_VERSION, nowMs: BEFORE };

describe("acceptManifest", () => {
  it("passes all three gates with the built-in contents on an 8 GB device before expiry", () => {
    const r = acceptManifest(signedManifest(), EIGHT_GB, ctx);
    expect(r.ok).toBe(true);
    expect(r.ok && r.manifest.models.map((m) => m.id)).toEqual(["core", "pro", "embed"]);
  });

  it.each([
    ["an extra member, before any signature work", signedManifest((m) => (m.extra = 1)), {}, "invalid", "unknown_field", 'manifest has an unknown field "extra"'],
    ["a changed size", edited(signedManifest(), (m) => (m.models[0].files[0].size_bytes += 1)), {}, "invalid", "signature", TEXTS.badSignature],
    ["another signer", sign({ ...signedManifest(), signature: undefined }, new Uint8Array(32).fill(9)), {}, "invalid", "signature", TEXTS.badSignature],
    ["the expiry instant", signedManifest(), { nowMs: EXPIRY }, "unusable", "expired", "the manifest expired on 2027-10-01T02:42:37.060Z"],
    ["a newer app required", signedManifest((m) => (m.min_app_version = "1.0.0.1")), {}, "unusable", "app_too_old", "this app (1.0.0) is older than the required 1.0.0.1; update the app"],
    ["an older manifest than one accepted", signedManifest(), { acceptedVersion: 3 }, "unusable", "older_manifest", TEXTS.older(2, 3)],
  ])("refuses %s", (_label, json, change, reason, code, message) => {
    expect(acceptManifest(json, EIGHT_GB, { ...ctx, ...change })).toEqual({ ok: false, reason, code, message });
  });

  it("takes a manifest of the version already accepted, or newer", () => {
    expect(acceptManifest(signedManifest(), EIGHT_GB, { ...ctx, acceptedVersion: 2 }).ok).toBe(true);
    expect(acceptManifest(signedManifest(), EIGHT_GB, { ...ctx, acceptedVersion: 1 }).ok).toBe(true);
  });

  it("checks the signature before the policy: a forged expired manifest is invalid, not unusable", () => {
    const forged = edited(signedManifest(), (m) => (m.expires_at = "2020-01-01T00:00:00Z"));
    expect(acceptManifest(forged, EIGHT_GB, ctx)).toMatchObject({ ok: false, reason: "invalid", code: "signature" });
  });

  it("turns an error that is not about the manifest into the unreadable text", () => {
    const hostile = new Proxy({}, { ownKeys: () => { throw new Error("boom"); } });
    expect(acceptManifest(hostile, EIGHT_GB, ctx)).toEqual({ ok: false, reason: "invalid", code: "unreadable", message: TEXTS.unreadable });
  });
});

/** A fake adapter: only fetchText is used by the catalog. */
function adapter(fetchText: (url: string, signal?: AbortSignal) => Promise<string>): HttpAdapter & { urls: string[] } {
  const urls: string[] = [];
  return {
    urls,
    fetchText: (url, signal) => {
      urls.push(url);
      return fetchText(url, signal);
    },
    fetchRange: () => Promise.reject(new Error("not used")),
  };
}

function memoryStore(initial: number | null): AcceptedVersionStore & { saved: number[] } {
  let value = initial;
  const saved: number[] = [];
  return {
    saved,
    load: async () => value,
    save: async (v) => {
      saved.push(v);
      value = v;
    },
  };
}

const served = (value: unknown) => () => Promise.resolve(JSON.stringify(value));

describe("fetchManifest", () => {
  const catalog = (http: HttpAdapter, extra: Partial<Parameters<typeof createCatalog>[0]> = {}) =>
    createCatalog({ publisher: TEST_PUBLISHER, http, now: () => BEFORE, ...extra });

  it("fetches the manifest from the base URL and reports it as from the network", async () => {
    const http = adapter(served(signedManifest((m) => (m.manifest_version = 3))));
    const r = await catalog(http).fetchManifest(EIGHT_GB);
    expect(http.urls).toEqual(["https://models.example.test/v1/manifest.json"]);
    expect(r.ok && [r.source, r.manifest.manifest_version]).toEqual(["network", 3]);
  });

  it.each([
    ["no connection", () => Promise.reject(new NetworkError("offline", "No such host is known.")), "offline", TEXTS.unreachable],
    ["an error status", () => Promise.reject(new Error("HTTP 503")), "offline", TEXTS.unreachable],
    ["a body over the cap", () => Promise.reject(new Error("The response is too large.")), "offline", TEXTS.unreachable],
    ["a refused certificate", () => Promise.reject(new NetworkError("refused", "TLS handshake failed: untrusted root")), "refused", TEXTS.refused("TLS handshake failed: untrusted root")],
    ["a redirect to another host", () => Promise.reject(new NetworkError("refused", "host not allowed")), "refused", TEXTS.refused("host not allowed")],
    ["text that is not JSON", () => Promise.resolve("<html>maintenance</html>"), "invalid", TEXTS.unreadable],
    ["a member written twice", () => Promise.resolve(JSON.stringify(signedManifest()).replace('"schema_version":1', '"schema_version":1,"manifest_version":9')), "invalid", 'manifest has the member "manifest_version" twice'],
    ["a structural fault", served(signedManifest((m) => (m.models[0].files[0].path = "/v1/../etc"))), "invalid", 'models[0].files[0].path must start with /v1/ and contain no "..": /v1/../etc'],
    ["a bad signature", served(edited(signedManifest(), (m) => (m.models[0].display_name = "Other"))), "invalid", TEXTS.badSignature],
    ["an old app", served(signedManifest((m) => (m.min_app_version = "2.0"))), "unusable", "this app (1.0.0) is older than the required 2.0; update the app"],
  ])("reports %s", async (_label, fetchText, reason, message) => {
    const r = await catalog(adapter(fetchText)).fetchManifest(EIGHT_GB);
    expect(r).toMatchObject({ ok: false, reason, message });
  });

  it("refuses a small device as unusable", async () => {
    const r = await catalog(adapter(served(signedManifest()))).fetchManifest(6.5 * 2 ** 30 - 1);
    expect(r).toMatchObject({ ok: false, reason: "unusable", code: "device_too_small" });
  });

  it("gives up on a server that drips bytes once the deadline passes, and aborts the fetch", async () => {
    let aborted = false;
    const drip = (_url: string, signal?: AbortSignal) =>
      new Promise<string>((_resolve, reject) => {
        signal?.addEventListener("abort", () => {
          aborted = true;
          reject(abortError());
        });
      });
    const started = Date.now();
    const r = await catalog(adapter(drip), { deadlineMs: 30 }).fetchManifest(EIGHT_GB);
    expect(r).toEqual({ ok: false, reason: "offline", code: "timeout", message: TEXTS.tooSlow });
    expect(aborted).toBe(true);
    expect(Date.now() - started).toBeLessThan(5000);
  });

  it("refuses a network manifest older than the built-in one", async () => {
    const r = await catalog(adapter(served(signedManifest((m) => (m.manifest_version = 1))))).fetchManifest(EIGHT_GB);
    expect(r).toEqual({ ok: false, reason: "unusable", code: "older_manifest", message: TEXTS.older(1, 2) });
  });

  it("remembers the highest accepted version across fetches and runs", async () => {
    const store = memoryStore(null);
    let version = 5;
    const http = adapter(() => Promise.resolve(JSON.stringify(signedManifest((m) => (m.manifest_version = version)))));
    const first = catalog(http, { versions: store });
    expect((await first.fetchManifest(EIGHT_GB)).ok).toBe(true);
    expect(store.saved).toEqual([5]);

    // The host serves a replay of version 4: refused in this run and in the next.
    version = 4;
    expect(await first.fetchManifest(EIGHT_GB)).toMatchObject({ ok: false, code: "older_manifest", message: TEXTS.older(4, 5) });
    const next = catalog(http, { versions: store });
    expect(await next.fetchManifest(EIGHT_GB)).toMatchObject({ ok: false, code: "older_manifest" });

    // Without a stored record the run still remembers what it accepted.
    const unsaved = catalog(http, {
      versions: { load: () => Promise.reject(new Error("locked")), save: () => Promise.reject(new Error("locked")) },
    });
    version = 6;
    expect((await unsaved.fetchManifest(EIGHT_GB)).ok).toBe(true);
    version = 5;
    expect(await unsaved.fetchManifest(EIGHT_GB)).toMatchObject({ ok: false, code: "older_manifest", message: TEXTS.older(5, 6) });
  });
});

describe("bundledManifest", () => {
  const withBundled = (bundled: unknown, now = BEFORE): ReturnType<typeof createCatalog> => {
    const publisher: Publisher = { ...TEST_PUBLISHER, bundled };
    return createCatalog({ publisher, http: adapter(() => Promise.reject(new Error("no network in this test"))), now: () => now });
  };

  it("accepts the built-in copy before its expiry and reports it as bundled", () => {
    const r = withBundled(signedManifest()).bundledManifest(EIGHT_GB);
    expect(r.ok && r.source).toBe("bundled");
  });

  it("fails the policy from the expiry instant on", () => {
    expect(withBundled(signedManifest(), EXPIRY).bundledManifest(EIGHT_GB)).toEqual({
      ok: false,
      reason: "unusable",
      code: "expired",
      message: "the manifest expired on 2027-10-01T02:42:37.060Z",
    });
  });

  it("is not refused as older after a newer network copy was accepted", async () => {
    const c = createCatalog({
      publisher: TEST_PUBLISHER,
      http: adapter(served(signedManifest((m) => (m.manifest_version = 7)))),
      now: () => BEFORE,
    });
    expect((await c.fetchManifest(EIGHT_GB)).ok).toBe(true);
    expect(c.bundledManifest(EIGHT_GB).ok).toBe(true);
  });

  it("reports a built-in copy signed by another key as invalid", () => {
    const other = sign(signedManifest(), ed25519.utils.randomSecretKey());
    expect(withBundled(other).bundledManifest(EIGHT_GB)).toMatchObject({ ok: false, reason: "invalid", message: TEXTS.badSignature });
  });
});
