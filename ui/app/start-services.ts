// Where the app is put together: every service of the UI is built here, in the
// start-up order, and torn down by `dispose`. A lost key ends the start with its
// own outcome; every other failure propagates to the caller.
import { createFilePort, type AppDirs, type FilePort, type NativeBridge } from "../bridge";
import {
  DatabaseKeyLostError,
  ResetService,
  SETTING_CONVERSATION_MEMORY,
  hexOf,
  isKeyStoreUnavailable,
  contextCapOf,
  isConversationMemory,
  loadDatabaseKey,
  openDatabase,
  openStores,
  secretKeyStorage,
  systemRandom,
  takeRandomBytes,
  wallClock,
  type Clock,
  type DatabaseHandle,
  type RandomSource,
  type Stores,
} from "../data";
import {
  buildEngineServices,
  watchVisibility,
  type ChatEngine,
  type EmbeddingEngine,
  type EngineSidecar,
  type FocusSource,
  type ThreadPlan,
  type Timer,
  type VisibilitySource,
} from "../inference";
import { createChatService, managerRuntime, processMemoryProbe, type ChatService } from "../answering";
import type { AppServices, KeyPlace, KeyProblem } from "../screens/shell/app-services";
import { DocumentReader } from "../documents/document-reader";
import { yieldToUi } from "../documents/yield-to-ui";
import { DocumentService, searchErrorText } from "../documents/document-service";
import { indexDocument } from "../documents/index-document";
import { pdfTextSource } from "../documents/pdf-source";
import { DEFAULT_RETRIEVE, type RetrieveOptions } from "../documents/retrieve";
import { buildModelLibrary } from "./model-library";
import { loadBuiltInLicenses } from "../bridge/licenses";

export const DATABASE_FILE = "velmora.db";
/** Unattached documents older than this are removed at start-up. */
export const STAGED_DOCUMENT_MS = 86_400_000;

export interface StartOptions {
  bridge: NativeBridge;
  clock?: Clock;
  random?: RandomSource;
  /** The credential name of the database key (tests use their own). */
  keyName?: string;
  /** Time for the engine manager's grace and hidden-page waits. */
  timer?: Timer;
  /** The page whose visibility drives the background release; the global document by default, none without one. */
  page?: { visibility: VisibilitySource; focus: FocusSource | null } | null;
}

export interface EngineClients {
  sidecar: EngineSidecar;
  chat: ChatEngine;
  embedder: EmbeddingEngine;
}

/** Everything the app runs on: what the screens use, and the rest of the start-up's record. */
export interface Services extends AppServices {
  engines: EngineClients;
  cpu: ThreadPlan;
  /** What the chat pipeline reaches documents through. */
  documents: DocumentService;
  retrieveTuning: RetrieveOptions;
  /** The last failed search, as "name: message". */
  lastSearchError(): string | null;
  /** Delete my data and erase everything. */
  reset: ResetService;
}

export type StartOutcome = { ok: true; services: Services } | KeyProblem;

/** Backslashes become "/", trailing slashes go; a one-character path stays. */
export function normaliseDir(path: string): string {
  const forward = path.replace(/\\/g, "/");
  const trimmed = forward.replace(/\/+$/, "");
  return trimmed.length === 0 ? forward.slice(0, 1) : trimmed;
}

function normaliseDirs(dirs: AppDirs): AppDirs {
  const out = { ...dirs };
  for (const key of Object.keys(out) as (keyof AppDirs)[]) out[key] = normaliseDir(out[key]);
  return out;
}

/** Stops every engine an earlier run left behind; failures are ignored. */
export async function stopStrayEngines(bridge: Pick<NativeBridge, "engineStatus" | "engineStop">): Promise<void> {
  try {
    const engines = await bridge.engineStatus();
    await Promise.all(engines.filter((e) => e.state !== "exited").map((e) => bridge.engineStop(e.id).catch(() => undefined)));
  } catch {
    // Nothing to stop, or no way to ask: the start goes on.
  }
}

/** The outcome of a start that cannot open the data, with what its screen needs to say where. */
async function keyProblem(bridge: NativeBridge, reason: KeyProblem["reason"], detail: string, dataFolder: string): Promise<KeyProblem> {
  const info = await bridge.appInfo().catch(() => null);
  const place: KeyPlace = { platform: info?.platform ?? "windows", dataFolder, keyStore: info?.keyStore ?? "" };
  return { ok: false, reason, detail, place };
}

export async function startServices(options: StartOptions): Promise<StartOutcome> {
  const bridge = options.bridge;
  const clock = options.clock ?? wallClock;
  const random = options.random ?? systemRandom;
  const fs = createFilePort(bridge);

  const hostDirs = await bridge.appDirs();
  const dirs = normaliseDirs(hostDirs);
  for (const dir of [dirs.root, dirs.models, dirs.state, dirs.imports, dirs.cache, dirs.exports, dirs.tmp, dirs.attachments]) {
    await fs.mkdirp(dir);
  }

  await stopStrayEngines(bridge);

  let keyHex: string;
  try {
    keyHex = await loadDatabaseKey(secretKeyStorage(bridge), random, {
      fs,
      databasePath: `${dirs.root}/${DATABASE_FILE}`,
      ...(options.keyName !== undefined ? { keyName: options.keyName } : {}),
    });
  } catch (e) {
    if (e instanceof DatabaseKeyLostError) return keyProblem(bridge, "key_lost", e.message, hostDirs.root);
    if (isKeyStoreUnavailable(e)) return keyProblem(bridge, "key_store_unavailable", e instanceof Error ? e.message : String(e), hostDirs.root);
    throw e;
  }

  const { db } = await openDatabase(bridge, { name: DATABASE_FILE, keyHex, location: dirs.root });
  let stores: Stores;
  try {
    stores = await openStores(db, { random, clock });
  } catch (e) {
    await db.close().catch(() => undefined);
    throw e;
  }

  const engine = await buildEngineServices({
    bridge,
    fs,
    modelsDir: dirs.models,
    stateDir: dirs.state,
    ...(options.timer ? { timer: options.timer } : {}),
  });

  const memory = await stores.settings.get(SETTING_CONVERSATION_MEMORY, isConversationMemory).catch(() => null);
  if (memory !== null) engine.manager.setContextCap(contextCapOf(memory));

  // Retrieval, and documents attached to no chat after a day (never sent) removed without waiting.
  const search = { lastError: null as string | null };
  const documents = new DocumentService({
    store: stores.documents,
    options: DEFAULT_RETRIEVE,
    onError: (e) => (search.lastError = searchErrorText(e)),
    embedQuestion: (text) => engine.manager.withEmbedder(async (embedder) => (await embedder.embed([text]))[0] ?? null),
  });
  void stores.documents.purgeStaged(clock.now() - STAGED_DOCUMENT_MS).catch(() => undefined);

  const chat = createChatService({
    runtime: managerRuntime(engine.manager),
    store: stores.conversations,
    metrics: stores.metrics,
    memory: processMemoryProbe(bridge),
    documents,
  });

  const reader = new DocumentReader({
    fs,
    index: (input, onProgress, isCancelled) =>
      engine.manager.withEmbedder(
        (embedder) =>
          indexDocument(
            {
              store: stores.documents,
              embed: (texts) => embedder.embed(texts),
              now: () => clock.now(),
              newId: () => hexOf(takeRandomBytes(random, 5)),
              yieldToUi,
              isCancelled,
            },
            { ...input, threadId: null },
            onProgress,
          ),
        { bulk: true },
      ),
    remove: (id) => stores.documents.removeDocument(id),
    pdf: pdfTextSource,
    onReady: (id) => void chat.warmDocument(id),
    yieldToUi,
  });

  const library = buildModelLibrary(bridge, fs, dirs.models, stores.settings);
  const reset = new ResetService({
    db,
    fs,
    hooks: {
      stopDownloads: () => library.downloads.cancel(),
      unloadEngines: () => engine.manager.onLowMemory(),
      clearCaches: () => undefined,
    },
    userDataDirs: [dirs.imports, dirs.cache, dirs.exports, dirs.tmp, dirs.attachments],
    modelDirs: [dirs.models, dirs.state],
    databasePath: `${dirs.root}/${DATABASE_FILE}`,
    keyStorage: secretKeyStorage(bridge),
    ...(options.keyName !== undefined ? { keyName: options.keyName } : {}),
  });

  const page = options.page === undefined ? globalPage() : options.page;
  const unwatch = page ? watchVisibility(engine.manager, page.visibility, page.focus, engine.timer) : () => undefined;

  const base = makeServices(bridge, fs, dirs, stores, db, engine, chat, unwatch);
  return {
    ok: true,
    services: {
      ...base,
      // Downloads stop with their .part files kept, so the next start resumes them
      // and no two managers ever write the same file.
      dispose: async () => {
        await library.downloads.pause().catch(() => undefined);
        library.downloads.dispose();
        await base.dispose();
      },
      documents,
      reader,
      library,
      reset,
      licenses: () => loadBuiltInLicenses(),
      retrieveTuning: DEFAULT_RETRIEVE,
      lastSearchError: () => search.lastError,
    },
  };
}

function globalPage(): { visibility: VisibilitySource; focus: FocusSource | null } | null {
  const g = globalThis as { document?: VisibilitySource; window?: FocusSource };
  return g.document ? { visibility: g.document, focus: g.window ?? null } : null;
}

function makeServices(
  bridge: NativeBridge,
  fs: FilePort,
  dirs: AppDirs,
  stores: Stores,
  db: DatabaseHandle,
  engine: Awaited<ReturnType<typeof buildEngineServices>>,
  chat: ChatService,
  unwatch: () => void,
): Omit<Services, "documents" | "reader" | "library" | "reset" | "retrieveTuning" | "lastSearchError"> {
  let disposing: Promise<void> | null = null;
  return {
    stores,
    fs,
    dirs: { base: dirs.root, models: dirs.models, attachments: dirs.attachments, exports: dirs.exports },
    native: bridge,
    engine: engine.manager,
    engines: { sidecar: engine.sidecar, chat: engine.chat, embedder: engine.embedder },
    device: engine.device,
    cpu: engine.cpu,
    modelPaths: engine.modelPaths,
    chat,
    dispose: () => {
      disposing ??= (async () => {
        unwatch();
        // The answer being written is stopped and stored before the engines go.
        await chat.stop().catch(() => undefined);
        await engine.manager.onLowMemory().catch(() => undefined);
        await db.close().catch(() => undefined);
      })();
      return disposing;
    },
  };
}
