import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalog, type Catalog } from "./catalog";
import { downloadFilesFor } from "./download-files";
import { createHarness, hex, makeBytes, type Harness } from "./downloads/test-support/harness";
import type { HttpAdapter } from "./http-adapter";
import type { DownloadFile } from "./manifest-types";
import {
  ACTION_TEXTS,
  CHECK_TEXTS,
  ModelActions,
  deletedMessage,
  downloadPercent,
  type ModelActionsDeps,
  type Tier,
} from "./model-actions";
import { parseManifest } from "./parse-manifest";
import { GIB } from "./setup/formats";
import { TEST_BASE_URL, TEST_PEM, signedManifest } from "./test-support/signed-manifest";

// Small real files, so the download manager fetches and hashes them for real.
const BYTES: Record<string, Uint8Array> = {
  "velmora-core-iq4xs.gguf": makeBytes(9000, 1),
  "velmora-core-vision-q8.gguf": makeBytes(3000, 2),
  "velmora-pro-iq4xs.gguf": makeBytes(12000, 3),
  "velmora-pro-vision-q8.gguf": makeBytes(4000, 4),
  "velmora-embed-q8.gguf": makeBytes(5000, 5),
};

function entry(kind: string, name: string): Record<string, unknown> {
  const bytes = BYTES[name]!;
  const digest = hex(bytes);
  return { kind, name, path: `/v1/${digest.slice(0, 16)}/${name}`, size_bytes: bytes.length, sha256: digest };
}

const signed = signedManifest((m) => {
  m.models[0].files = [entry("model", "velmora-core-iq4xs.gguf"), entry("vision_projector", "velmora-core-vision-q8.gguf")];
  m.models[1].files = [entry("model", "velmora-pro-iq4xs.gguf"), entry("vision_projector", "velmora-pro-vision-q8.gguf")];
  m.models[2].files = [entry("embedder", "velmora-embed-q8.gguf")];
});
const manifest = parseManifest(signed, TEST_BASE_URL);
const proFiles = downloadFilesFor(manifest, "pro");
const coreFiles = downloadFilesFor(manifest, "core");

interface Setup {
  h: Harness;
  actions: ModelActions;
  unloads: string[];
  catalogAsked: number[];
  setMemory(bytes: number | null): void;
}

let open: Harness[] = [];
afterEach(() => {
  for (const h of open.splice(0)) h.cleanup();
});

function setup(options: { memory?: number | null; catalogDown?: boolean; bundled?: unknown; onRemove?: () => void } = {}): Setup {
  const h = createHarness();
  open.push(h);
  for (const f of [...proFiles, ...coreFiles]) h.serve(f, BYTES[f.name]!);
  let memory = options.memory === undefined ? 16 * GIB : options.memory;
  const catalogAsked: number[] = [];
  const http: HttpAdapter = {
    fetchRange: (url, o) => h.http.fetchRange(url, o),
    fetchText: async () => {
      catalogAsked.push(Date.now());
      if (options.catalogDown) throw new Error("unreachable");
      return JSON.stringify(signed);
    },
  };
  const catalog: Catalog = createCatalog({
    publisher: { baseUrl: TEST_BASE_URL, publicKeyPem: TEST_PEM, bundled: options.bundled ?? signed },
    http,
  });
  const unloads: string[] = [];
  const deps: ModelActionsDeps = {
    catalog,
    downloads: h.manager,
    engine: {
      onLowMemory: async () => {
        // What is still on disk when the engines are told to let go.
        unloads.push(existsSync(h.path("velmora-pro-iq4xs.gguf")) ? "pro on disk" : "pro gone");
      },
    },
    fs: h.fs,
    modelsDir: h.dir,
    paths: { model: (t: Tier) => h.path(`velmora-${t}-iq4xs.gguf`), projector: (t: Tier) => h.path(`velmora-${t}-vision-q8.gguf`) },
    totalMemoryBytes: async () => memory,
    freeStorageBytes: async () => 50e9,
    firstRunBytes: () => 17000,
  };
  return {
    h,
    actions: new ModelActions(deps),
    unloads,
    catalogAsked,
    setMemory: (b) => {
      memory = b;
    },
  };
}

/** A tier as an earlier download would have left it: both files with their markers. */
function installed(h: Harness, files: DownloadFile[]): void {
  for (const f of files) {
    h.put(f.name, BYTES[f.name]!);
    h.put(`${f.name}.verified.json`, { size: f.sizeBytes, sha256: f.sha256 });
  }
}

async function downloaded(s: Setup): Promise<void> {
  await s.h.idle();
  await vi.waitFor(() => expect(s.actions.view().downloading).toBeNull());
}

describe("refresh", () => {
  it.each([
    { memory: 8 * GIB, core: true, pro: false },
    { memory: 7.95 * GIB, core: true, pro: false },
    { memory: 10 * GIB, core: true, pro: true },
    { memory: 6.4 * GIB, core: false, pro: false },
    // No figure from the system: core is not held back, pro is not offered on a guess.
    { memory: null, core: true, pro: false },
  ])("memory $memory: core available $core, pro available $pro", async ({ memory, core, pro }) => {
    const s = setup({ memory });
    const v = await s.actions.refresh();
    expect([v.cards.core.available, v.cards.pro.available]).toEqual([core, pro]);
    expect(v.totalMemoryBytes).toBe(memory);
  });

  it("counts a tier installed only with both files, and sums their sizes", async () => {
    const s = setup();
    installed(s.h, coreFiles.slice(0, 2));
    s.h.put("velmora-pro-iq4xs.gguf", BYTES["velmora-pro-iq4xs.gguf"]!);
    const v = await s.actions.refresh();
    expect(v.cards.core).toEqual({ profile: "core", installed: true, available: true, sizeBytes: 12000 });
    expect(v.cards.pro).toEqual({ profile: "pro", installed: false, available: true, sizeBytes: null });
  });

  it("labels each tier with its own files' size from the shipped catalog, and none when that cannot be read", async () => {
    expect((await setup().actions.refresh()).sizeLabels).toEqual({ core: "12 KB", pro: "16 KB" });
    const broken = setup({ bundled: { nonsense: true } });
    expect((await broken.actions.refresh()).sizeLabels).toEqual({ core: null, pro: null });
    // Too little memory for any model: the catalog refuses, the sizes are unknown.
    expect((await setup({ memory: 4 * GIB }).actions.refresh()).sizeLabels).toEqual({ core: null, pro: null });
  });
});

describe("install", () => {
  it("downloads the tier with progress and ends installed, the files whole and marked", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    const seen: (number | null)[] = [];
    s.actions.subscribe((v) => {
      if (v.downloading === "pro") seen.push(v.percent);
    });
    const r = await s.actions.install("pro");
    expect(r).toEqual({ ok: true, message: "Velmora Pro is downloading" });
    expect(s.actions.view().downloading).toBe("pro");
    await downloaded(s);
    const v = s.actions.view();
    expect(v.cards.pro).toMatchObject({ installed: true, sizeBytes: 16000 });
    expect(v.message).toBeNull();
    expect(v.percent).toBeNull();
    for (const f of proFiles) expect(readFileSync(s.h.path(f.name))).toEqual(Buffer.from(BYTES[f.name]!));
    // The search model was already there: only the two pro files were fetched.
    expect(new Set(s.h.http.requests.map((q) => q.url.split("/").pop()))).toEqual(new Set(["velmora-pro-iq4xs.gguf", "velmora-pro-vision-q8.gguf"]));
    const figures = seen.filter((p): p is number => p !== null);
    expect(figures.length).toBeGreaterThan(0);
    expect(figures.every((p, i) => p >= 0 && p <= 100 && (i === 0 || p >= figures[i - 1]!))).toBe(true);
  });

  it("stops with the catalog's own message when it cannot be fetched, and fetches no file", async () => {
    const s = setup({ catalogDown: true });
    const r = await s.actions.install("pro");
    expect(r.ok).toBe(false);
    expect(r.message).toMatch(/\S/);
    expect(s.actions.view()).toMatchObject({ downloading: null, message: r.message });
    expect(s.h.http.requests).toEqual([]);
  });

  it("ends a failed download as not installed, saying why", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    s.h.served.clear(); // every file answers 404
    await s.actions.install("pro");
    await downloaded(s);
    const v = s.actions.view();
    expect(v.cards.pro.installed).toBe(false);
    expect(v.message).toBe("The download server is not responding. Try again in a few minutes.");
  });

  it("clears the last message when a new download starts", async () => {
    const s = setup({ catalogDown: true });
    await s.actions.install("pro");
    expect(s.actions.view().message).not.toBeNull();
    const messages: (string | null)[] = [];
    s.actions.subscribe((v) => messages.push(v.message));
    await s.actions.install("pro");
    expect(messages[0]).toBeNull();
  });
});

describe("remove", () => {
  it("unloads the engines first, deletes both files and their markers, and says what it freed", async () => {
    const s = setup();
    installed(s.h, proFiles);
    const r = await s.actions.remove("pro");
    expect(r).toEqual({ ok: true, message: "Deleted Velmora Pro. 16 KB freed." });
    expect(s.unloads).toEqual(["pro on disk"]);
    for (const name of ["velmora-pro-iq4xs.gguf", "velmora-pro-vision-q8.gguf"]) {
      expect(existsSync(s.h.path(name))).toBe(false);
      expect(existsSync(s.h.path(`${name}.verified.json`))).toBe(false);
    }
    // The search model stays: core needs it too.
    expect(existsSync(s.h.path("velmora-embed-q8.gguf"))).toBe(true);
    expect(s.actions.view().cards.pro.installed).toBe(false);
  });

  it("reports a failed deletion as a message, not a throw", async () => {
    const s = setup();
    installed(s.h, proFiles);
    const failing = new ModelActions({
      catalog: createCatalog({ publisher: { baseUrl: TEST_BASE_URL, publicKeyPem: TEST_PEM, bundled: signed }, http: s.h.http }),
      downloads: s.h.manager,
      engine: { onLowMemory: async () => Promise.reject(new Error("engine stuck")) },
      fs: s.h.fs,
      modelsDir: s.h.dir,
      paths: { model: (t) => s.h.path(`velmora-${t}-iq4xs.gguf`), projector: (t) => s.h.path(`velmora-${t}-vision-q8.gguf`) },
      totalMemoryBytes: async () => 16 * GIB,
      freeStorageBytes: async () => 50e9,
      firstRunBytes: () => 1,
    });
    expect(await failing.remove("pro")).toEqual({ ok: false, message: "Velmora Pro could not be deleted. Try again." });
    expect(failing.view().cards.pro.installed).toBe(true);
  });

  it("downloads a tier again after it was downloaded and deleted in the same run", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    await s.actions.install("pro");
    await downloaded(s);
    await s.actions.remove("pro");
    expect(s.actions.view().cards.pro.installed).toBe(false);
    const before = s.h.http.requests.length;
    expect(await s.actions.install("pro")).toEqual({ ok: true, message: "Velmora Pro is downloading" });
    await downloaded(s);
    expect(new Set(s.h.http.requests.slice(before).map((q) => q.url.split("/").pop()))).toEqual(
      new Set(["velmora-pro-iq4xs.gguf", "velmora-pro-vision-q8.gguf"]),
    );
    expect(s.actions.view().cards.pro.installed).toBe(true);
  });
});

describe("verify", () => {
  it("finds intact files intact, puts their markers back and fetches nothing", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    const r = await s.actions.verify("core");
    expect(r).toEqual({ ok: true, message: CHECK_TEXTS.intact });
    expect(s.actions.view().check).toBe("ok");
    const marker = JSON.parse(readFileSync(s.h.path("velmora-core-iq4xs.gguf.verified.json"), "utf8"));
    expect(marker).toEqual({ size: 9000, sha256: hex(BYTES["velmora-core-iq4xs.gguf"]!) });
    expect(s.h.http.requests).toEqual([]);
    expect(s.catalogAsked).toEqual([]);
  });

  it.each([
    {
      name: "one flipped byte",
      damage: (h: Harness) => {
        const bytes = Uint8Array.from(BYTES["velmora-core-vision-q8.gguf"]!);
        bytes[1234] = bytes[1234]! ^ 0xff;
        writeFileSync(h.path("velmora-core-vision-q8.gguf"), bytes);
      },
    },
    { name: "a shorter file", damage: (h: Harness) => writeFileSync(h.path("velmora-core-vision-q8.gguf"), BYTES["velmora-core-vision-q8.gguf"]!.slice(0, 2999)) },
    { name: "a missing file", damage: (h: Harness) => rmSync(h.path("velmora-core-vision-q8.gguf")) },
  ])("finds $name damaged even though its marker said verified", async ({ damage }) => {
    const s = setup();
    installed(s.h, coreFiles);
    damage(s.h);
    const r = await s.actions.verify("core");
    expect(r).toEqual({ ok: false, message: CHECK_TEXTS.damaged });
    expect(s.actions.view().check).toBe("damaged");
    // The damaged file loses its marker, so the next download checks it and fetches what is bad;
    // the intact one keeps a fresh marker. Nothing was downloaded by the check itself.
    expect(existsSync(s.h.path("velmora-core-vision-q8.gguf.verified.json"))).toBe(false);
    expect(existsSync(s.h.path("velmora-core-iq4xs.gguf.verified.json"))).toBe(true);
    expect(s.h.http.requests).toEqual([]);
  });

  it("a download of the tier's files after a damaged check repairs the file", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    const bytes = Uint8Array.from(BYTES["velmora-core-iq4xs.gguf"]!);
    bytes[10] = bytes[10]! ^ 1;
    writeFileSync(s.h.path("velmora-core-iq4xs.gguf"), bytes);
    await s.actions.verify("core");
    await s.actions.install("core");
    await downloaded(s);
    expect(readFileSync(s.h.path("velmora-core-iq4xs.gguf"))).toEqual(Buffer.from(BYTES["velmora-core-iq4xs.gguf"]!));
    expect((await s.actions.verify("core")).message).toBe(CHECK_TEXTS.intact);
  });

  it("checks again on every call, so a file damaged after an intact check is found", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    expect((await s.actions.verify("core")).message).toBe(CHECK_TEXTS.intact);
    writeFileSync(s.h.path("velmora-core-iq4xs.gguf"), makeBytes(9000, 99));
    expect((await s.actions.verify("core")).message).toBe(CHECK_TEXTS.damaged);
  });

  it("uses the publisher's catalog when the shipped one cannot be used, and fails softly when neither can", async () => {
    const s = setup({ bundled: { nonsense: true } });
    installed(s.h, coreFiles);
    expect((await s.actions.verify("core")).message).toBe(CHECK_TEXTS.intact);
    expect(s.catalogAsked.length).toBe(1);

    const none = setup({ bundled: { nonsense: true }, catalogDown: true });
    installed(none.h, coreFiles);
    expect(await none.actions.verify("core")).toEqual({ ok: false, message: CHECK_TEXTS.failed });
    expect(none.actions.view().check).toBe("idle");
  });

  it("does not check files a download is writing", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    await s.actions.install("pro");
    // The manager is mid-download (its clock has not moved).
    expect(await s.actions.verify("pro")).toEqual({ ok: false, message: CHECK_TEXTS.failed });
    await downloaded(s);
    expect((await s.actions.verify("pro")).message).toBe(CHECK_TEXTS.intact);
  });

  it("is 'running' while it hashes", async () => {
    const s = setup();
    installed(s.h, coreFiles);
    const states: string[] = [];
    s.actions.subscribe((v) => states.push(v.check));
    await s.actions.verify("core");
    expect(states[0]).toBe("running");
    expect(states.at(-1)).toBe("ok");
  });
});

describe("figures", () => {
  const snap = (files: { name: string; status: string; bytes: number; sizeBytes: number }[]) =>
    ({ files, overall: { bytes: 0, totalBytes: 0, percent: 0, speedBytesPerSecond: null, etaSeconds: null }, active: true }) as never;

  it.each([
    { files: [], names: ["a"], percent: null },
    // Not every file of the tier is known yet: no figure rather than a wrong one.
    { files: [{ name: "a", status: "ready", bytes: 0, sizeBytes: 100 }], names: ["a", "b"], percent: null },
    { files: [{ name: "a", status: "downloading", bytes: 0, sizeBytes: 100 }], names: ["a"], percent: 0 },
    { files: [{ name: "a", status: "downloading", bytes: 333, sizeBytes: 1000 }], names: ["a"], percent: 33 },
    // A ready file counts whole; other files of the manager are not this tier's.
    {
      files: [
        { name: "a", status: "ready", bytes: 0, sizeBytes: 300 },
        { name: "b", status: "downloading", bytes: 50, sizeBytes: 100 },
        { name: "other", status: "downloading", bytes: 0, sizeBytes: 10_000 },
      ],
      names: ["a", "b"],
      percent: 88,
    },
    // More bytes than the size (a server sending extra) never shows above 100.
    { files: [{ name: "a", status: "verifying", bytes: 150, sizeBytes: 100 }], names: ["a"], percent: 100 },
  ])("download percent $percent", ({ files, names, percent }) => {
    expect(downloadPercent(snap(files), names)).toBe(percent);
  });

  it.each([
    { bytes: 2_945_705_632, text: "Deleted Velmora Pro. 2.9 GB freed." },
    { bytes: 0, text: "Deleted Velmora Pro." },
    { bytes: null, text: "Deleted Velmora Pro." },
  ])("deletion message for $bytes bytes", ({ bytes, text }) => {
    expect(deletedMessage("pro", bytes)).toBe(text);
  });
});
