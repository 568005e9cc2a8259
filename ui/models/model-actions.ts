// What the Models page does with the two chat tiers: reads what is installed and
// what this computer can run, downloads a tier, deletes one, and checks its files.
// Every operation ends in a state the page can draw and a sentence it can show;
// nothing here throws to the page.
import type { FilePort } from "../bridge";
import type { Catalog, ManifestResult } from "./catalog";
import { downloadFilesFor } from "./download-files";
import type { DownloadFile, Manifest, ManifestFile } from "./manifest-types";
import type { DownloadManager, DownloadSnapshot, FileHasher, FileSnapshot } from "./downloads";
import { appFileHasher } from "./downloads";
import { pathsFor, writeMarker } from "./downloads/inspect";
import { checkDevice } from "./setup/device-check";
import { downloadView, errorText } from "./setup/download-view";
import { formatBytes } from "./setup/formats";

export type Tier = "core" | "pro";
export type CheckState = "idle" | "running" | "ok" | "damaged";

export const TIER_LABELS: Readonly<Record<Tier, string>> = { core: "Velmora Core", pro: "Velmora Pro" };

export const CHECK_TEXTS = {
  intact: "All model files are intact",
  damaged: "Some model files are damaged. Download the model again.",
  failed: "The files could not be checked. Try again.",
} as const;

/** Said when a step of ours fails in a way no catalog or download message covers. */
export const ACTION_TEXTS = {
  downloadNotStarted: "The download could not start. Try again.",
  notDeleted: (label: string) => `${label} could not be deleted. Try again.`,
} as const;

export interface ModelCard {
  profile: Tier;
  /** The model file and its vision projector both exist. */
  installed: boolean;
  /** Core: this computer is not blocked; pro: this computer has the memory for it. */
  available: boolean;
  /** The two files' sizes on disk when installed. */
  sizeBytes: number | null;
}

export interface ModelsView {
  cards: Readonly<Record<Tier, ModelCard>>;
  totalMemoryBytes: number | null;
  /** What a tier's files weigh in the catalog shipped with the app; null when it cannot be read. */
  sizeLabels: Readonly<Record<Tier, string | null>>;
  snapshot: DownloadSnapshot | null;
  /** Percent of the running download's bytes, 0–100; null before the first figure. */
  percent: number | null;
  downloading: Tier | null;
  check: CheckState;
  message: string | null;
}

export interface ActionResult {
  ok: boolean;
  /** What to tell the user. */
  message: string;
}

export interface ModelActionsDeps {
  catalog: Catalog;
  downloads: Pick<DownloadManager, "recover" | "start" | "subscribe" | "task" | "forget">;
  /** Releases the engines' memory: they must let go of a model before its files go. */
  engine: { onLowMemory(): Promise<void> };
  fs: FilePort;
  modelsDir: string;
  /** Where the engine looks for each tier's files. */
  paths: { model(tier: Tier): string; projector(tier: Tier): string };
  totalMemoryBytes(): Promise<number | null>;
  freeStorageBytes(): Promise<number>;
  /** The first-run download, for the device check's storage figure. */
  firstRunBytes(): number;
  fileHasher?: () => FileHasher;
}

const blankCard = (profile: Tier): ModelCard => ({ profile, installed: false, available: false, sizeBytes: null });

export function initialModelsView(): ModelsView {
  return {
    cards: { core: blankCard("core"), pro: blankCard("pro") },
    totalMemoryBytes: null,
    sizeLabels: { core: null, pro: null },
    snapshot: null,
    percent: null,
    downloading: null,
    check: "idle",
    message: null,
  };
}

/** The files the catalog lists for a tier itself (the search model is not part of it). */
export function tierFiles(manifest: Manifest, tier: Tier): ManifestFile[] {
  const model = manifest.models.find((m) => m.id === tier);
  return model ? model.files.filter((f) => f.required !== false) : [];
}

/** The tier's download size, in the decimal byte format; null when the catalog has no files for it. */
export function sizeLabelOf(manifest: Manifest, tier: Tier): string | null {
  const files = tierFiles(manifest, tier);
  if (files.length === 0) return null;
  return formatBytes(files.reduce((sum, f) => sum + f.size_bytes, 0));
}

/** Percent of the bytes of these files done, whole, at most 100; null until the snapshot has all of them. */
export function downloadPercent(snapshot: DownloadSnapshot | null, names: readonly string[]): number | null {
  if (!snapshot || names.length === 0) return null;
  const files = snapshot.files.filter((f) => names.includes(f.name));
  if (files.length < names.length) return null;
  let done = 0;
  let total = 0;
  for (const f of files) {
    total += f.sizeBytes;
    done += f.status === "ready" ? f.sizeBytes : Math.min(f.bytes, f.sizeBytes);
  }
  if (!(total > 0)) return null;
  return Math.min(100, Math.round((done / total) * 100));
}

export function deletedMessage(tier: Tier, freedBytes: number | null): string {
  const base = `Deleted ${TIER_LABELS[tier]}.`;
  return freedBytes !== null && freedBytes > 0 ? `${base} ${formatBytes(freedBytes)} freed.` : base;
}

type Listener = (view: ModelsView) => void;

export class ModelActions {
  private readonly deps: ModelActionsDeps;
  private state: ModelsView = initialModelsView();
  private readonly listeners = new Set<Listener>();
  private refreshSeq = 0;
  private following: (() => void) | null = null;

  constructor(deps: ModelActionsDeps) {
    this.deps = deps;
  }

  view(): ModelsView {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Stops following a download; the download itself goes on in the manager. */
  dispose(): void {
    this.following?.();
    this.following = null;
    this.listeners.clear();
  }

  /** Reads memory, the device check, each tier's files and the catalog's sizes. */
  async refresh(): Promise<ModelsView> {
    const seq = ++this.refreshSeq;
    const { fs, paths, catalog } = this.deps;
    const total = await this.deps.totalMemoryBytes().catch(() => null);
    const free = await this.deps.freeStorageBytes().catch(() => 0);
    const check =
      total !== null ? checkDevice({ totalMemoryBytes: total, freeStorageBytes: free, requiredDownloadBytes: this.deps.firstRunBytes() }) : null;
    const card = async (tier: Tier): Promise<ModelCard> => {
      const stats = await Promise.all([paths.model(tier), paths.projector(tier)].map((p) => fs.stat(p).catch(() => null)));
      const installed = stats.every((s) => s !== null);
      return {
        profile: tier,
        installed,
        // Without a memory figure core is not held back; pro is never offered on a guess.
        available: tier === "core" ? check?.core !== "blocked" : check?.pro === "available",
        sizeBytes: installed ? stats.reduce((sum, s) => sum + (s?.size ?? 0), 0) : null,
      };
    };
    const [core, pro] = await Promise.all([card("core"), card("pro")]);
    let bundled: ManifestResult;
    try {
      bundled = catalog.bundledManifest(total);
    } catch {
      bundled = { ok: false, reason: "invalid", message: "" };
    }
    const sizeLabels = {
      core: bundled.ok ? sizeLabelOf(bundled.manifest, "core") : null,
      pro: bundled.ok ? sizeLabelOf(bundled.manifest, "pro") : null,
    };
    // A later refresh has the fresher picture.
    if (seq === this.refreshSeq) this.set({ cards: { core, pro }, totalMemoryBytes: total, sizeLabels });
    return this.state;
  }

  /** Starts the download of a tier; resolves once it runs (or could not start). */
  async install(tier: Tier): Promise<ActionResult> {
    const label = TIER_LABELS[tier];
    const downloading: ActionResult = { ok: true, message: `${label} is downloading` };
    if (this.state.downloading === tier) return downloading;
    this.set({ message: null, downloading: tier, percent: null, snapshot: null });
    const fail = async (message: string): Promise<ActionResult> => {
      this.set({ message, downloading: null, percent: null });
      await this.refresh();
      return { ok: false, message };
    };
    try {
      const total = await this.deps.totalMemoryBytes().catch(() => null);
      const catalog = await this.deps.catalog.fetchManifest(total);
      if (!catalog.ok) return await fail(catalog.message);
      const files = downloadFilesFor(catalog.manifest, tier);
      await this.forgetGone(files);
      // What is already on disk and verified (the search model, mostly) is not part of the progress.
      const recovered = await this.deps.downloads.recover(files);
      this.follow(tier, files.filter((f) => !recovered.ready.includes(f.name)));
      const handles = this.deps.downloads.start(files);
      void Promise.all(handles.map((h) => h.done)).then((finals) => this.settle(tier, finals));
      return downloading;
    } catch (e) {
      console.error(e);
      this.following?.();
      this.following = null;
      return await fail(ACTION_TEXTS.downloadNotStarted);
    }
  }

  /** Unloads the engines, then deletes the tier's two files and their markers. */
  async remove(tier: Tier): Promise<ActionResult> {
    const { fs, paths, engine } = this.deps;
    try {
      await engine.onLowMemory();
      let freed = 0;
      for (const path of [paths.model(tier), paths.projector(tier)]) {
        const stat = await fs.stat(path).catch(() => null);
        await fs.remove(path);
        await fs.remove(`${path}.verified.json`);
        freed += stat?.size ?? 0;
      }
      await this.refresh();
      return { ok: true, message: deletedMessage(tier, freed) };
    } catch (e) {
      console.error(e);
      await this.refresh();
      return { ok: false, message: ACTION_TEXTS.notDeleted(TIER_LABELS[tier]) };
    }
  }

  /**
   * Hashes the tier's files against the catalog. A file that matches gets its
   * marker back; one that does not (or is missing) is left without a marker, so the
   * next download of the tier checks it again and fetches what is damaged.
   */
  async verify(tier: Tier): Promise<ActionResult> {
    if (this.state.check === "running") return { ok: false, message: CHECK_TEXTS.failed };
    this.set({ check: "running" });
    let result: ActionResult;
    try {
      const files = await this.catalogFiles(tier);
      if (files.length === 0) throw new Error(`the catalog lists no files for ${tier}`);
      if (files.some((f) => this.busy(f.name))) throw new Error("a download of these files is running");
      let damaged = false;
      for (const f of files) {
        const p = pathsFor(this.deps.modelsDir, f.name);
        await this.deps.fs.remove(p.marker);
        if (await this.intact(p.file, f)) await writeMarker(this.deps.fs, p, { sizeBytes: f.size_bytes, sha256: f.sha256 });
        else damaged = true;
      }
      this.set({ check: damaged ? "damaged" : "ok" });
      result = damaged ? { ok: false, message: CHECK_TEXTS.damaged } : { ok: true, message: CHECK_TEXTS.intact };
    } catch (e) {
      console.error(e);
      this.set({ check: "idle" });
      result = { ok: false, message: CHECK_TEXTS.failed };
    }
    await this.refresh();
    return result;
  }

  // ---- internals ----

  private set(patch: Partial<ModelsView>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) {
      try {
        l(this.state);
      } catch {
        // A broken screen must not stop the others.
      }
    }
  }

  private follow(tier: Tier, files: readonly DownloadFile[]): void {
    this.following?.();
    const names = files.map((f) => f.name);
    this.following = this.deps.downloads.subscribe((snapshot) => {
      if (this.state.downloading !== tier) return;
      const percent = downloadPercent(snapshot, names);
      this.set({ snapshot, percent: percent ?? this.state.percent });
    });
  }

  private async settle(tier: Tier, finals: FileSnapshot[]): Promise<void> {
    if (this.state.downloading !== tier) return;
    const view = downloadView({ files: finals, overall: { bytes: 0, totalBytes: 0, speedBytesPerSecond: null, etaSeconds: null } });
    this.following?.();
    this.following = null;
    this.set({ downloading: null, percent: null, message: view.phase === "failed" ? errorText(view) : null });
    await this.refresh();
  }

  /** A file the manager finished in this run whose copy on disk is gone. */
  /** A file finished earlier in this run but no longer on disk is looked at afresh. */
  private async forgetGone(files: readonly DownloadFile[]): Promise<void> {
    for (const f of files) {
      if (this.deps.downloads.task(f.name)?.snapshot().status !== "ready") continue;
      if (!(await this.deps.fs.exists(`${this.deps.modelsDir}/${f.name}`).catch(() => false))) this.deps.downloads.forget(f.name);
    }
  }


  private busy(name: string): boolean {
    const status = this.deps.downloads.task(name)?.snapshot().status;
    return status !== undefined && status !== "ready" && status !== "failed";
  }

  /** The shipped catalog, or the publisher's when the shipped one cannot be used. */
  private async catalogFiles(tier: Tier): Promise<ManifestFile[]> {
    const total = await this.deps.totalMemoryBytes().catch(() => null);
    let r = this.deps.catalog.bundledManifest(total);
    if (!r.ok) r = await this.deps.catalog.fetchManifest(total);
    if (!r.ok) throw new Error(r.message);
    return tierFiles(r.manifest, tier);
  }

  private async intact(path: string, f: ManifestFile): Promise<boolean> {
    const stat = await this.deps.fs.stat(path);
    if (stat === null || stat.size !== f.size_bytes) return false;
    const hasher = (this.deps.fileHasher ?? (() => appFileHasher(this.deps.fs)))();
    try {
      const read = await hasher.updateFromFile(path, 0, f.size_bytes);
      return read === f.size_bytes && (await hasher.digestHex()) === f.sha256;
    } finally {
      hasher.dispose();
    }
  }
}
