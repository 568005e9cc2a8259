import { SETTING_SETUP_COMPLETE } from "../../data";
import type { ManifestResult } from "../catalog";
import { downloadFilesFor } from "../download-files";
import type { DownloadFile, FileKind, Manifest } from "../manifest-types";
import { checkDevice, recheckNotice } from "./device-check";
import { DOWNLOAD_TEXTS, downloadView, failedView, fileLabel, idleView, isOfflineView } from "./download-view";
import { initialSetupState, setupReducer } from "./setup-reducer";
import type { DownloadView, FileKinds, FileView, SetupDownloads, SetupEffect, SetupEvent, SetupState } from "./types";

/** How long a notice stays on screen. */
export const NOTICE_MS = 2600;
/** After "Try again" while offline, how long to wait before saying the connection is still missing. */
export const OFFLINE_RECHECK_MS = 2000;

const SOMETHING_WRONG = "Something went wrong.";

type MaybePromise<T> = T | Promise<T>;

export interface SetupDevice {
  totalMemoryBytes(): MaybePromise<number>;
  availableMemoryBytes(): MaybePromise<number | null>;
  /** Free bytes of the app data root. */
  freeStorageBytes(): MaybePromise<number>;
}

export interface SetupTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface PickedModelFile {
  path: string;
  name: string;
}

export interface SetupControllerOptions {
  fetchManifest(reportedMemoryBytes: number): MaybePromise<ManifestResult>;
  bundledManifest(reportedMemoryBytes: number): MaybePromise<ManifestResult>;
  downloads: SetupDownloads;
  settings: { set(key: string, value: unknown): MaybePromise<unknown> };
  device: SetupDevice;
  /** Size of the first-run download in the manifest in use. */
  firstRunBytes: number;
  osLabel: string | null;
  pickModelFiles(): Promise<PickedModelFile[]>;
  /** Whether a finished file of this name is in the models folder. */
  modelFileExists(name: string): Promise<boolean>;
  onDone(): void;
  onState?(screen: SetupScreenState): void;
  timers?: SetupTimers;
}

/** What the setup screen draws from. */
export interface SetupScreenState {
  state: SetupState;
  notice: string | null;
  /** A device check is running. */
  checking: boolean;
  /** An import from disk is running. */
  importing: boolean;
}

export interface SetupController {
  dispatch(event: SetupEvent): Promise<void>;
  importFiles(): Promise<void>;
  current(): SetupScreenState;
  /** Stops following the downloads; they go on in the download manager. */
  dispose(): void;
}

const systemTimers: SetupTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};


function kindsOf(manifest: Manifest): FileKinds {
  const kinds = new Map<string, FileKind>();
  for (const model of manifest.models) for (const file of model.files) kinds.set(file.name, file.kind);
  return kinds;
}

function messageOf(e: unknown): string | null {
  return e instanceof Error && e.message ? e.message : null;
}

function isImportError(e: unknown): e is Error {
  return e instanceof Error && e.name === "ImportError";
}

export function createSetupController(options: SetupControllerOptions): SetupController {
  const { downloads, device } = options;
  const timers = options.timers ?? systemTimers;

  let state = initialSetupState();
  let notice: string | null = null;
  let noticeTimer: unknown = null;
  let offlineTimer: unknown = null;
  let checksRunning = 0;
  let importing = false;
  let disposed = false;

  let files: DownloadFile[] | null = null;
  let unsubscribe: (() => void) | null = null;
  // Bumped whenever the download source changes, so a slow manifest fetch
  // cannot subscribe after an import or a later retry took over.
  let generation = 0;

  let completed = false;
  let completing: Promise<void> | null = null;
  let finished = false;

  const screen = (): SetupScreenState => ({ state, notice, checking: checksRunning > 0, importing });

  function publish(): void {
    if (disposed) return;
    options.onState?.(screen());
  }

  function apply(event: SetupEvent): SetupEffect {
    const r = setupReducer(state, event);
    state = r.state;
    publish();
    return r.effect;
  }

  const showView = (view: DownloadView) => apply({ type: "download_update", view });

  function showNotice(text: string): void {
    if (noticeTimer !== null) timers.clear(noticeTimer);
    notice = text;
    publish();
    noticeTimer = timers.set(() => {
      noticeTimer = null;
      notice = null;
      publish();
    }, NOTICE_MS);
  }

  function watchOffline(): void {
    if (offlineTimer !== null) timers.clear(offlineTimer);
    offlineTimer = timers.set(() => {
      offlineTimer = null;
      if (!disposed && isOfflineView(state.download)) showNotice(DOWNLOAD_TEXTS.stillOffline);
    }, OFFLINE_RECHECK_MS);
  }

  function dropSubscription(): void {
    const stop = unsubscribe;
    unsubscribe = null;
    stop?.();
  }

  /** Once per flow; a failed write leaves the next attempt open. */
  function markComplete(): Promise<void> {
    if (completed) return Promise.resolve();
    if (completing) return completing;
    completing = (async () => {
      try {
        await options.settings.set(SETTING_SETUP_COMPLETE, true);
        completed = true;
      } catch {
        // Not stored: finishing tries again.
      } finally {
        completing = null;
      }
    })();
    return completing;
  }

  function follow(kinds: FileKinds): void {
    dropSubscription();
    unsubscribe = downloads.subscribe((snapshot) => {
      if (disposed) return;
      const view = downloadView(snapshot, kinds);
      showView(view);
      if (view.phase === "done") void markComplete();
    });
  }

  async function runDeviceCheck(asked: boolean): Promise<void> {
    checksRunning += 1;
    publish();
    try {
      const [totalMemoryBytes, freeStorageBytes, availableMemoryBytes] = await Promise.all([
        device.totalMemoryBytes(),
        device.freeStorageBytes(),
        device.availableMemoryBytes(),
      ]);
      const check = checkDevice({
        totalMemoryBytes,
        freeStorageBytes,
        availableMemoryBytes,
        requiredDownloadBytes: options.firstRunBytes,
        osLabel: options.osLabel,
      });
      checksRunning -= 1;
      apply({ type: "device_checked", check });
      if (asked) showNotice(recheckNotice(check));
    } catch (e) {
      checksRunning -= 1;
      throw e;
    }
  }

  async function startDownload(): Promise<void> {
    const mine = ++generation;
    try {
      await fetchAndStart(mine);
    } catch (e) {
      // A failure of a start that an import or a later retry replaced is no longer news.
      if (mine === generation) throw e;
    }
  }

  async function fetchAndStart(mine: number): Promise<void> {
    const memory = await device.totalMemoryBytes();
    const result = await options.fetchManifest(memory);
    if (mine !== generation || disposed) return;
    if (!result.ok) {
      showView(failedView(result.reason === "offline" ? "offline" : "server_error", result.message));
      return;
    }
    const wanted = downloadFilesFor(result.manifest, "core");
    files = wanted;
    follow(kindsOf(result.manifest));
    // Orphans may be another model's partial download; setup leaves them alone.
    await downloads.recover(wanted, { removeOrphans: false });
    if (mine !== generation || disposed) return;
    await downloads.setAllowCellular(state.allowCellular);
    await downloads.start(wanted);
  }

  async function runEffect(effect: SetupEffect, event: SetupEvent): Promise<void> {
    switch (effect) {
      case "none":
        return;
      case "run_device_check":
        return runDeviceCheck(event.type === "recheck");
      case "start_download":
      case "retry_download":
        return startDownload();
      case "allow_cellular_and_resume":
        await downloads.setAllowCellular(true);
        if (files) await downloads.start(files);
        return;
      case "pause_download":
        await downloads.pause();
        return;
      case "resume_download":
        await downloads.resume();
        if (files) await downloads.start(files);
        return;
    }
  }

  async function finish(): Promise<void> {
    if (finished) return;
    finished = true;
    await markComplete();
    // The attempt awaited may have been one already under way when the download finished.
    if (!completed) await markComplete();
    // The start-up gate reads the setting again; an unstored mark brings setup back, not a dead end.
    options.onDone();
  }

  async function dispatch(event: SetupEvent): Promise<void> {
    if (disposed) return;
    if (event.type === "continue" && state.step === "ready") return finish();
    const wasOffline = isOfflineView(state.download);
    const effect = apply(event);
    if (event.type === "wait_for_wifi") showNotice(DOWNLOAD_TEXTS.waitNotice);
    if (wasOffline && (event.type === "retry" || event.type === "resume") && effect !== "none") watchOffline();
    try {
      await runEffect(effect, event);
    } catch (e) {
      if (!disposed) showView(failedView("io_error", messageOf(e) ?? SOMETHING_WRONG));
    }
  }

  function importProgressView(expected: DownloadFile[], kinds: FileKinds, at: number, doneBefore: number, bytes: number, checking: boolean): DownloadView {
    const current = expected[at];
    const size = current?.sizeBytes ?? 0;
    const fraction = size > 0 ? Math.min(1, bytes / size) : 0;
    const rows: FileView[] = expected.map((f, i) => ({
      label: fileLabel(kinds.get(f.name), i),
      sizeBytes: f.sizeBytes,
      state: i === at ? (checking ? "checking" : "downloading") : "waiting",
      fraction: i === at ? fraction : 0,
    }));
    const bytesTotal = expected.reduce((sum, f) => sum + f.sizeBytes, 0);
    if (checking) {
      return { ...idleView(), phase: "verifying", bytesDone: doneBefore + size, bytesTotal, files: rows, check: { index: at + 1, count: expected.length, fraction } };
    }
    return { ...idleView(), phase: "downloading", bytesDone: doneBefore + bytes, bytesTotal, files: rows };
  }

  async function importFiles(): Promise<void> {
    if (disposed || importing) return;
    importing = true;
    publish();
    try {
      const memory = await device.totalMemoryBytes();
      const bundled = await options.bundledManifest(memory);
      if (!bundled.ok) {
        showView(failedView("server_error", bundled.message));
        return;
      }
      const picked = await options.pickModelFiles();
      if (picked.length === 0 || disposed) return;

      generation += 1;
      dropSubscription();
      try {
        await downloads.cancel();
      } catch {
        // Nothing of ours may be running; the imports below decide.
      }

      const expected = downloadFilesFor(bundled.manifest, "core");
      const kinds = kindsOf(bundled.manifest);
      const imported = new Set<string>();
      let doneBefore = 0;
      for (const pick of picked) {
        const at = expected.findIndex((f) => f.name === pick.name);
        const file = expected[at];
        if (!file || imported.has(file.name)) continue;
        imported.add(file.name);
        const before = doneBefore;
        await downloads.importFile(
          pick.path,
          { name: file.name, sizeBytes: file.sizeBytes, sha256: file.sha256 },
          {
            onProgress: (p) => {
              if (!disposed) showView(importProgressView(expected, kinds, at, before, p.bytes, p.stage === "checking"));
            },
          },
        );
        doneBefore += file.sizeBytes;
      }

      const present = await Promise.all(expected.map((f) => options.modelFileExists(f.name)));
      if (present.every(Boolean)) {
        apply({ type: "files_imported" });
        await markComplete();
      } else {
        showView(failedView("import_failed", DOWNLOAD_TEXTS.missingFiles));
      }
    } catch (e) {
      if (!disposed) showView(failedView("import_failed", isImportError(e) ? e.message : null));
    } finally {
      importing = false;
      publish();
    }
  }

  function dispose(): void {
    disposed = true;
    generation += 1;
    dropSubscription();
    if (noticeTimer !== null) timers.clear(noticeTimer);
    if (offlineTimer !== null) timers.clear(offlineTimer);
    noticeTimer = offlineTimer = null;
  }

  return { dispatch, importFiles, current: screen, dispose };
}
