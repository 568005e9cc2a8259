// The model library the screens use: the catalog of the publisher built into this
// program, and the one download manager of the run, over the host's fetch and
// file commands.
import type { FilePort, NativeBridge } from "../bridge";
import { SETTING_MANIFEST_VERSION, isManifestVersion, type SettingsStore } from "../data";
import {
  builtInPublisher,
  createCatalog,
  createHttpAdapter,
  downloadFilesFor,
  type AcceptedVersionStore,
  type Catalog,
  type ManifestResult,
} from "../models";
import { createAppDownloadManager } from "../models/downloads";
import type { ModelLibrary } from "../screens/shell/app-services";

/** The first-run download of the standard catalog, for when no manifest can be read. */
export const STANDARD_FIRST_RUN_BYTES = 2_232_294_656;
const NO_PUBLISHER = "This build of Velmora has no model publisher.";

function versionStore(settings: SettingsStore): AcceptedVersionStore {
  return {
    load: () => settings.get(SETTING_MANIFEST_VERSION, isManifestVersion),
    save: (version) => settings.set(SETTING_MANIFEST_VERSION, version),
  };
}

const missingCatalog: Catalog = {
  fetchManifest: async (): Promise<ManifestResult> => ({ ok: false, reason: "invalid", message: NO_PUBLISHER }),
  bundledManifest: (): ManifestResult => ({ ok: false, reason: "invalid", message: NO_PUBLISHER }),
};

/** The size of the first-run files in the built-in manifest. */
export function firstRunBytesOf(catalog: Catalog): number {
  const bundled = catalog.bundledManifest(null);
  if (!bundled.ok) return STANDARD_FIRST_RUN_BYTES;
  return downloadFilesFor(bundled.manifest, "core").reduce((sum, f) => sum + f.sizeBytes, 0);
}

export function buildModelLibrary(bridge: NativeBridge, fs: FilePort, modelsDir: string, settings: SettingsStore): ModelLibrary {
  const publisher = builtInPublisher();
  const http = createHttpAdapter(bridge);
  const catalog = publisher ? createCatalog({ publisher, http, versions: versionStore(settings) }) : missingCatalog;
  const downloads = createAppDownloadManager(bridge, fs, modelsDir, http);
  // Checking the built-in manifest's signature costs tens of milliseconds: only when a screen asks.
  let firstRun: number | null = null;
  return { catalog, downloads, firstRunBytes: () => (firstRun ??= firstRunBytesOf(catalog)) };
}
