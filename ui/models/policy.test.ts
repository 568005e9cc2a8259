import { describe, expect, it } from "vitest";
import { downloadFilesFor } from "./download-files";
import type { Manifest } from "./manifest-types";
import { parseManifest } from "./parse-manifest";
import { MIN_MEMORY_BYTES, checkManifestPolicy, compareVersions } from "./policy";
import { TEST_BASE_URL, edited, signedManifest } from "./test-support/signed-manifest";

const manifest = parseManifest(signedManifest(), TEST_BASE_URL);
const EXPIRY = Date.parse("2027-10-01T02:42:37.060Z");
const ctx = { appVersion: "1.0.0", nowMs: EXPIRY - 1, reportedMemoryBytes: 8e9 };

describe("checkManifestPolicy", () => {
  it.each([
    ["8 GB before the expiry instant", {}, {}, { ok: true }],
    ["the expiry instant itself", {}, { nowMs: EXPIRY }, { ok: false, code: "expired", reason: "the manifest expired on 2027-10-01T02:42:37.060Z" }],
    ["an expiry that cannot be read", { expires_at: "soon" }, {}, { ok: false, code: "expired", reason: "the manifest expiry date cannot be read" }],
    ["no expiry and no minimum version", { expires_at: undefined, min_app_version: undefined }, { nowMs: 9e15, appVersion: "x" }, { ok: true }],
    ["a minimum of 1.0.0.1", { min_app_version: "1.0.0.1" }, {}, { ok: false, code: "app_too_old", reason: "this app (1.0.0) is older than the required 1.0.0.1; update the app" }],
    ["a minimum of 1.0", { min_app_version: "1.0" }, {}, { ok: true }],
    ["a minimum of 1.0.0.0", { min_app_version: "1.0.0.0" }, {}, { ok: true }],
    ["a minimum of 0.10", { min_app_version: "0.10" }, { appVersion: "0.9.9" }, { ok: false, code: "app_too_old", reason: "this app (0.9.9) is older than the required 0.10; update the app" }],
    ["an app version with a suffix", {}, { appVersion: "1.0.0-beta" }, { ok: false, code: "bad_version", reason: 'cannot compare app version "1.0.0-beta" with "0.1.0"' }],
    ["memory one byte below 6.5 GiB", {}, { reportedMemoryBytes: MIN_MEMORY_BYTES - 1 }, { ok: false, code: "device_too_small", reason: "this device does not have enough memory for any Velmora model" }],
    ["memory of exactly 6.5 GiB", {}, { reportedMemoryBytes: 6979321856 }, { ok: true }],
    ["memory not reported", {}, { reportedMemoryBytes: undefined }, { ok: true }],
    ["an expired manifest on a small device", {}, { nowMs: EXPIRY + 1, reportedMemoryBytes: 1 }, { ok: false, code: "expired", reason: "the manifest expired on 2027-10-01T02:42:37.060Z" }],
  ])("%s", (_label, manifestChange, ctxChange, expected) => {
    const m: Manifest = { ...manifest, ...manifestChange };
    for (const [k, v] of Object.entries(manifestChange)) if (v === undefined) delete (m as unknown as Record<string, unknown>)[k];
    expect(checkManifestPolicy(m, { ...ctx, ...ctxChange })).toEqual(expected);
  });

  it.each([
    ["1.0.0", "1.0", 0],
    ["1.2", "1.10", -1],
    ["2", "1.99.99.99", 1],
  ])("compares %s with %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });
});

describe("downloadFilesFor", () => {
  const summary = (m: Manifest, id: string) => downloadFilesFor(m, id).map((f) => [f.name, f.priority]);

  it.each([
    ["pro", [["velmora-pro-iq4xs.gguf", 0], ["velmora-pro-vision-q8.gguf", 1], ["velmora-embed-q8.gguf", 2]]],
    ["core", [["velmora-core-iq4xs.gguf", 0], ["velmora-core-vision-q8.gguf", 1], ["velmora-embed-q8.gguf", 2]]],
    ["embed", [["velmora-embed-q8.gguf", 0]]],
  ])("lists the files for %s in kind order", (id, expected) => {
    expect(summary(manifest, id)).toEqual(expected);
  });

  it("gives the first-run download its size, URLs on the path convention and chunk digests", () => {
    const files = downloadFilesFor(manifest, "core");
    expect(files.reduce((n, f) => n + f.sizeBytes, 0)).toBe(2232294656);
    const first = files[0];
    expect(first?.url).toBe(`https://models.example.test/v1/${first?.sha256.slice(0, 16)}/velmora-core-iq4xs.gguf`);
    expect(first?.chunkSize).toBe(67108864);
    expect(first?.chunkSha256).toHaveLength(19);
  });

  it("sorts by kind, keeps the listed order within a kind and leaves out files not required", () => {
    const m = edited(manifest, (x) => {
      const core = x.models[0];
      // Projector listed first, a second model file after it, and an optional extra.
      const [model, projector] = core.files;
      const extra = { ...model, name: "velmora-core-extra.gguf", required: true };
      const optional = { ...model, name: "velmora-core-optional.gguf", required: false };
      core.files = [projector, model, optional, extra];
      delete x.models[2].files[0].chunk_size;
      delete x.models[2].files[0].chunk_sha256;
    }) as Manifest;
    expect(summary(m, "core")).toEqual([
      ["velmora-core-iq4xs.gguf", 0],
      ["velmora-core-extra.gguf", 1],
      ["velmora-core-vision-q8.gguf", 2],
      ["velmora-embed-q8.gguf", 3],
    ]);
    const embedder = downloadFilesFor(m, "embed")[0];
    expect(embedder && "chunkSize" in embedder).toBe(false);
    expect(embedder && "chunkSha256" in embedder).toBe(false);
  });

  it("takes a chat model alone when there is no embedding model", () => {
    const m = edited(manifest, (x) => x.models.pop()) as Manifest;
    expect(summary(m, "pro")).toEqual([["velmora-pro-iq4xs.gguf", 0], ["velmora-pro-vision-q8.gguf", 1]]);
  });

  it.each([
    ["https://h.test/", "/v1/a/x.gguf", "https://h.test/v1/a/x.gguf"],
    ["https://h.test//", "/v1/a/x.gguf", "https://h.test/v1/a/x.gguf"],
    ["https://h.test", "v1/a/x.gguf", "https://h.test/v1/a/x.gguf"],
  ])("joins %s and %s", (base, path, url) => {
    const m = edited(manifest, (x) => {
      x.base_url = base;
      x.models[2].files[0].path = path;
    }) as Manifest;
    expect(downloadFilesFor(m, "embed")[0]?.url).toBe(url);
  });

  it("names a model the manifest lacks", () => {
    const m = edited(manifest, (x) => x.models.splice(1, 1)) as Manifest;
    expect(() => downloadFilesFor(m, "pro")).toThrow('the manifest has no model "pro"');
  });
});
