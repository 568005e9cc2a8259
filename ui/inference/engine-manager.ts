// The single authority over which models are resident: loads, reloads and
// unloads them on one serial queue, refuses what would not fit, keeps a crash
// marker around every load, and lets go of engines in the background.
import { Chain } from "./chain";
import type { ChatEngine } from "./chat-engine";
import type { ChatMessage } from "./chat-request";
import { messageOf, toEngineError } from "./classify";
import { LoadCrashStore, type CrashFiles } from "./crash-store";
import { diagnoseError, type Diagnosis } from "./diagnose";
import type { EmbeddingEngine } from "./embedding-engine";
import { DEFAULT_MESSAGES, EngineError, type EngineErrorKind } from "./engine-error";
import {
  DEFAULT_UBATCH,
  EMBEDDER_PROFILE,
  MEMORY_MARGIN_BYTES,
  PROFILES,
  decideRepack,
  estimateBytes,
  profileOf,
  requireMemory,
  type ChatModelId,
  type CrashModelId,
  type ModelProfile,
  type RepackDecision,
} from "./profiles";
import type { Timer } from "./timer";

export type ManagerState = "cold" | "unloaded" | "loading" | "generating" | "idle-grace" | "ready";

export type ManagerEvent =
  | { type: "state"; state: ManagerState; previous: ManagerState; modelId: ChatModelId | null }
  | { type: "progress"; target: ChatModelId | "embedder"; fraction: number };

export interface LoadInfo {
  modelId: ChatModelId;
  contextTokens: number;
  backend: string;
  fellBackToCpu: boolean;
  loadMs: number;
  repacked: boolean;
  ubatch: number;
  repackDecision: RepackDecision["reason"];
}

/** Where the model files live; a model is usable only with both its files present. */
export interface ModelPaths {
  model(id: ChatModelId): string;
  projector(id: ChatModelId): string;
  embedder(): string;
}

export function modelPathsIn(modelsDir: string): ModelPaths {
  return {
    model: (id) => `${modelsDir}/${PROFILES[id].files.model}`,
    projector: (id) => `${modelsDir}/${PROFILES[id].files.projector}`,
    embedder: () => `${modelsDir}/${EMBEDDER_PROFILE.file}`,
  };
}

export interface EmbedderLoadFacts {
  repacked: boolean;
  decision: RepackDecision["reason"] | "not_bulk";
}

export interface DeviceMemory {
  /** null when the system cannot say. */
  availableMemoryBytes(): Promise<number | null>;
  totalMemoryBytes(): Promise<number | null>;
}

export interface EngineManagerOptions {
  chat: ChatEngine;
  embedder: EmbeddingEngine;
  paths: ModelPaths;
  files: CrashFiles & { exists(path: string): Promise<boolean> };
  stateDir: string;
  device: DeviceMemory;
  timer: Timer;
  smallDevice: boolean;
  chatThreads: number;
  embedThreads: number;
  /** Chat micro-batch; the engine default when absent. */
  ubatch?: number;
  marginBytes?: number;
  graceMs?: number;
}

export const DEFAULT_GRACE_MS = 45_000;

export function clampGrace(ms: number | undefined): number {
  if (ms === undefined || !Number.isFinite(ms)) return DEFAULT_GRACE_MS;
  return Math.min(60_000, Math.max(30_000, ms));
}

type Listener = (event: ManagerEvent) => void;

export class EngineManager {
  private readonly chat: ChatEngine;
  private readonly embedder: EmbeddingEngine;
  private readonly paths: ModelPaths;
  private readonly files: EngineManagerOptions["files"];
  private readonly device: DeviceMemory;
  private readonly timer: Timer;
  private readonly crash: LoadCrashStore;
  private readonly small: boolean;
  private readonly chatThreads: number;
  private readonly embedThreads: number;
  private readonly ubatch: number | undefined;
  private readonly margin: number;
  private readonly graceMs: number;

  private loadedModel: ChatModelId | null = null;
  private loadedContext = 0;
  private loadingNow = false;
  private info: LoadInfo | null = null;
  private rest: "cold" | "unloaded" = "cold";
  private generating = 0;
  /** The warm-up running now; answers wait for it rather than compete with it for the engine. */
  private warming: Promise<unknown> | null = null;
  private background = false;
  private graceActive = false;
  private graceEpoch = 0;
  private graceAbort: AbortController | null = null;
  private pendingUnload = false;
  private keepAnswer = false;
  private readonly keepResident = false;
  private releasePolicy = false;
  private embedUsers = 0;
  private drainWaiters: Array<() => void> = [];
  private embedderFacts: EmbedderLoadFacts | null = null;
  private readonly queue = new Chain();
  private readonly inFlight = new Map<string, Promise<{ loadMs: number | null; fellBackToCpu: boolean }>>();
  private cap: number | null = null;
  private readonly listeners = new Set<Listener>();
  private lastState: ManagerState = "cold";

  constructor(options: EngineManagerOptions) {
    this.chat = options.chat;
    this.embedder = options.embedder;
    this.paths = options.paths;
    this.files = options.files;
    this.device = options.device;
    this.timer = options.timer;
    this.crash = new LoadCrashStore(options.files, options.stateDir);
    this.small = options.smallDevice;
    this.chatThreads = options.chatThreads;
    this.embedThreads = options.embedThreads;
    this.ubatch = options.ubatch;
    this.margin = options.marginBytes ?? MEMORY_MARGIN_BYTES;
    this.graceMs = clampGrace(options.graceMs);
  }

  // -- state ----------------------------------------------------------------------

  state(): ManagerState {
    if (this.loadingNow) return "loading";
    if (this.loadedModel === null) return this.rest;
    if (this.generating > 0) return "generating";
    if (this.graceActive) return "idle-grace";
    return "ready";
  }

  loadedModelId(): ChatModelId | null {
    this.forgetDeadChat();
    return this.loadedModel;
  }

  lastLoad(): LoadInfo | null {
    return this.info;
  }

  embedderLoad(): EmbedderLoadFacts | null {
    return this.embedderFacts;
  }

  isSmallDevice(): boolean {
    return this.small;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  chatEngine(): ChatEngine {
    return this.chat;
  }

  // -- context ----------------------------------------------------------------------

  effectiveContext(profile: ModelProfile): number {
    return Math.min(profile.contextTokens, this.cap ?? profile.contextTokens);
  }

  setContextCap(cap: number | null): void {
    this.cap = typeof cap === "number" && Number.isFinite(cap) && Math.floor(cap) >= 1 ? Math.floor(cap) : null;
  }

  needsLoad(id: ChatModelId): boolean {
    const profile = profileOf(id);
    if (!profile) return true;
    this.forgetDeadChat();
    return this.loadedModel !== id || this.loadedContext !== this.effectiveContext(profile);
  }

  // -- chat model ---------------------------------------------------------------------

  prepareChat(id: string, options: { needsVision: boolean }): Promise<{ loadMs: number | null; fellBackToCpu: boolean }> {
    const key = `${id}\u0000${options.needsVision}`;
    const existing = this.inFlight.get(key);
    if (existing) return existing;
    const run = this.queue.run(() => this.prepareNow(id, options.needsVision));
    this.inFlight.set(key, run);
    const clear = (): void => {
      if (this.inFlight.get(key) === run) this.inFlight.delete(key);
    };
    run.then(clear, clear);
    return run;
  }

  beginGeneration(): void {
    if (this.loadedModel === null) throw new EngineError("not_loaded", "No chat model is loaded.");
    this.generating++;
    this.publish();
  }

  endGeneration(): void {
    if (this.generating === 0) return;
    this.generating--;
    if (this.generating === 0) {
      if (this.background && this.keepAnswer) this.pendingUnload = true;
      if (this.pendingUnload) {
        this.pendingUnload = false;
        const epoch = this.graceEpoch;
        void this.queue.run(async () => {
          if (epoch === this.graceEpoch) await this.unloadEverything();
        });
      }
    }
    this.publish();
  }

  setKeepAnswerInBackground(keep: boolean): void {
    this.keepAnswer = keep;
  }

  // -- embedder ------------------------------------------------------------------------

  async withEmbedder<T>(work: (engine: EmbeddingEngine) => Promise<T>, options: { bulk?: boolean } = {}): Promise<T> {
    const bulk = options.bulk === true;
    await this.queue.run(async () => {
      if (this.releasePolicy && this.generating > 0) {
        const label = this.loadedModel ? PROFILES[this.loadedModel].label : "The chat model";
        throw new EngineError("busy", `${label} is writing an answer; the embedder cannot load now.`);
      }
      if (bulk && this.small && this.generating === 0 && this.loadedModel !== null) {
        await this.chat.unload().catch(() => undefined);
        this.loadedModel = null;
        this.rest = "unloaded";
        this.publish();
      }
      if (!this.embedder.isLoaded()) await this.loadEmbedder(bulk);
      this.embedUsers++;
    });
    try {
      return await work(this.embedder);
    } finally {
      this.embedUsers--;
      if (this.embedUsers === 0) {
        const waiters = this.drainWaiters;
        this.drainWaiters = [];
        for (const wake of waiters) wake();
        if (!this.keepResident || this.releasePolicy) {
          void this.queue.run(async () => {
            if (this.embedUsers === 0) await this.embedder.unload().catch(() => undefined);
          });
        }
      }
    }
  }

  // -- warm-up -------------------------------------------------------------------------

  isWarming(): boolean {
    return this.warming !== null;
  }

  /** Resolves when the running warm-up has ended (at once when none runs); never rejects. */
  async awaitWarm(): Promise<void> {
    await this.warming?.catch(() => undefined);
  }

  warmPrompt(id: ChatModelId, messages: ChatMessage[]): Promise<{ tokens: number; ms: number } | null> {
    if (this.background || this.generating > 0 || this.warming) return Promise.resolve(null);
    const work = this.runWarm(id, messages);
    this.warming = work;
    void work.finally(() => {
      if (this.warming === work) this.warming = null;
    });
    return work;
  }

  private async runWarm(id: ChatModelId, messages: ChatMessage[]): Promise<{ tokens: number; ms: number } | null> {
    try {
      await this.prepareChat(id, { needsVision: false });
      this.cancelGrace();
      this.beginGeneration();
      try {
        return await this.chat.warmPrefix(messages, { enabled: false });
      } finally {
        this.endGeneration();
      }
    } catch (e) {
      await this.recordFailure("generate", e, id);
      return null;
    }
  }

  // -- failures and crashes --------------------------------------------------------------

  /** `modelId` names the model that failed; without it, the one loaded (a failed load has none). */
  async recordFailure(phase: "load" | "generate", error: unknown, modelId?: ChatModelId): Promise<void> {
    const converted = toEngineError(error);
    let raw = converted.raw ?? converted.message;
    if (!(error instanceof EngineError)) {
      const name = error instanceof Error ? error.name : "Error";
      const stack = error instanceof Error && typeof error.stack === "string" ? error.stack.split("\n").slice(0, 8).join("\n") : "";
      raw = `${name}: ${messageOf(error)}\n${stack}`;
    }
    await this.crash.writeFailure({ modelId: modelId ?? this.loadedModel ?? "core", phase, at: this.timer.now(), kind: converted.kind, raw });
  }

  lastFailure(): ReturnType<LoadCrashStore["lastFailure"]> {
    return this.crash.lastFailure();
  }

  async diagnose(error: unknown, id: ChatModelId): Promise<Diagnosis> {
    const profile = PROFILES[id];
    const [free, total, known] = await Promise.all([this.freeMemory(), this.totalMemory(), this.asEngineError(error)]);
    const neededBytes = estimateBytes(profile, this.effectiveContext(profile), { projector: true, ubatch: this.ubatch, repack: false });
    return diagnoseError(known, profile, { neededBytes, totalBytes: total, freeBytes: free });
  }

  /**
   * A chat's error carries the kind and the message but not the engine's own
   * words: without this every chat error would be diagnosed as an engine
   * failure. The details come from the load failure recorded for it.
   */
  private async asEngineError(error: unknown): Promise<unknown> {
    if (error instanceof EngineError || typeof error !== "object" || error === null) return error;
    const { kind, message } = error as { kind?: unknown; message?: unknown };
    if (typeof kind !== "string" || !(kind in DEFAULT_MESSAGES) || typeof message !== "string") return error;
    const last = await this.crash.lastFailure().catch(() => null);
    const raw = last && last.phase === "load" && last.kind === kind ? last.raw : message;
    return new EngineError(kind as EngineErrorKind, message, { raw });
  }

  async checkPreviousCrash(): Promise<{ modelId: CrashModelId; at: number } | null> {
    const marker = await this.crash.readMarker();
    if (!marker) return null;
    await this.crash.addCrashed(marker.modelId);
    await this.crash.deleteMarker();
    return { modelId: marker.modelId, at: marker.at };
  }

  crashedModels(): Promise<CrashModelId[]> {
    return this.crash.crashedModels();
  }

  async isAutoSelectable(id: CrashModelId): Promise<boolean> {
    return !(await this.crash.crashedModels()).includes(id);
  }

  clearCrash(id: CrashModelId): Promise<void> {
    return this.crash.clearCrashed(id);
  }

  // -- background -------------------------------------------------------------------------

  onBackground(): void {
    this.background = true;
    if (this.loadedModel !== null || this.loadingNow || this.embedder.isLoaded()) this.startGrace();
    if (this.generating > 0 && this.keepAnswer) return;
    void (async () => {
      await this.chat.abort();
      await this.queue.run(() => this.chat.detachVision()).catch(() => undefined);
    })();
  }

  onForeground(): void {
    this.background = false;
    this.cancelGrace();
  }

  /** Lets go of everything now; resolves once the engines are stopped. */
  async onLowMemory(): Promise<void> {
    this.cancelGrace();
    await this.chat.abort();
    await this.queue.run(async () => {
      await this.chat.detachVision().catch(() => undefined);
      await this.unloadEverything();
    });
  }

  unloadAll(): Promise<void> {
    return this.queue.run(() => this.unloadEverything());
  }

  // -- internals ---------------------------------------------------------------------------

  // The chat engine forgets a server that died under it; the model is then no
  // longer loaded, and the next answer must load it again.
  private forgetDeadChat(): void {
    if (this.loadedModel !== null && !this.loadingNow && this.generating === 0 && !this.chat.isLoaded()) {
      this.loadedModel = null;
      this.publish();
    }
  }

  private async prepareNow(id: string, needsVision: boolean): Promise<{ loadMs: number | null; fellBackToCpu: boolean }> {
    const profile = profileOf(id);
    if (!profile) throw new EngineError("invalid_request", `Unknown model: ${id}`);
    this.cancelGrace();
    this.forgetDeadChat();
    const same = this.loadedModel === profile.id && this.loadedContext === this.effectiveContext(profile);
    if (this.generating > 0 && (!same || needsVision !== this.chat.isVisionLoaded())) {
      throw new EngineError("busy", "An answer is being written; the model cannot change now.");
    }
    this.releasePolicy = profile.releaseEmbedderBeforeGenerating || this.small;
    if (this.releasePolicy) {
      await this.drained();
      await this.embedder.unload().catch(() => undefined);
    }
    let loadMs: number | null = null;
    if (same) {
      if (needsVision && !this.chat.isVisionLoaded()) await this.attachProjector(profile);
      else if (!needsVision && this.chat.isVisionLoaded()) await this.chat.detachVision();
    } else {
      loadMs = await this.loadChat(profile, needsVision);
    }
    this.publish();
    if (this.background && (this.loadedModel !== null || this.embedder.isLoaded())) this.startGrace();
    return { loadMs, fellBackToCpu: this.info?.fellBackToCpu ?? false };
  }

  private drained(): Promise<void> {
    if (this.embedUsers === 0) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  private async missingFile(profile: ModelProfile, needsVision: boolean): Promise<EngineError | null> {
    const [model, projector] = await Promise.all([
      this.exists(this.paths.model(profile.id)),
      this.exists(this.paths.projector(profile.id)),
    ]);
    if (needsVision && !projector) return new EngineError("file_missing", `The vision file for ${profile.label} is missing.`);
    if (!model || !projector) return new EngineError("file_missing", `The model file for ${profile.label} is missing.`);
    return null;
  }

  private async loadChat(profile: ModelProfile, needsVision: boolean): Promise<number> {
    const missing = await this.missingFile(profile, needsVision);
    if (missing) {
      await this.noteFailure(profile.id, "load", missing);
      throw missing;
    }
    this.loadingNow = true;
    this.publish();
    const started = performance.now();
    try {
      const c = this.effectiveContext(profile);
      if (this.loadedModel !== null || this.chat.isLoaded()) {
        await this.chat.unload().catch(() => undefined);
        this.loadedModel = null;
        this.info = null;
      }
      const u = this.ubatch ?? DEFAULT_UBATCH;
      const free = await this.freeMemory();
      const lean = estimateBytes(profile, c, { projector: needsVision, ubatch: u, repack: false });
      const decision = decideRepack(lean, profile.resident.repackBytes, free, this.margin);
      requireMemory(
        profile.label,
        estimateBytes(profile, c, { projector: needsVision, ubatch: u, repack: decision.repack }),
        free,
        this.margin,
      );
      const description = await this.withMarker(profile.id, c, async () => {
        const loaded = await this.chat.load({
          modelPath: this.paths.model(profile.id),
          contextTokens: c,
          accelerator: "auto",
          threads: this.chatThreads,
          ubatch: u,
          noRepack: !decision.repack,
          onProgress: (fraction) => this.emit({ type: "progress", target: profile.id, fraction }),
        });
        if (needsVision) {
          await this.chat.attachVision({ projectorPath: this.paths.projector(profile.id), imageMaxTokens: profile.imageMaxTokens });
        }
        return loaded;
      });
      const loadMs = Math.round(performance.now() - started);
      this.loadedModel = profile.id;
      this.loadedContext = c;
      this.info = {
        modelId: profile.id,
        contextTokens: c,
        backend: description.backend,
        fellBackToCpu: description.fellBackToCpu,
        loadMs,
        repacked: decision.repack,
        ubatch: u,
        repackDecision: decision.reason,
      };
      await this.crash.clearFailure();
      return loadMs;
    } catch (e) {
      await this.chat.unload().catch(() => undefined);
      this.loadedModel = null;
      this.rest = "unloaded";
      const error = toEngineError(e);
      await this.noteFailure(profile.id, "load", error);
      throw error;
    } finally {
      this.loadingNow = false;
      this.publish();
    }
  }

  private async attachProjector(profile: ModelProfile): Promise<void> {
    if (!(await this.exists(this.paths.projector(profile.id)))) {
      const error = new EngineError("file_missing", `The vision file for ${profile.label} is missing.`);
      await this.noteFailure(profile.id, "load", error);
      throw error;
    }
    this.loadingNow = true;
    this.publish();
    try {
      requireMemory(`the ${profile.label} vision projector`, profile.resident.projectorBytes, await this.freeMemory(), this.margin);
      await this.withMarker(profile.id, this.loadedContext, () =>
        this.chat.attachVision({ projectorPath: this.paths.projector(profile.id), imageMaxTokens: profile.imageMaxTokens }),
      );
    } catch (e) {
      const error = toEngineError(e);
      await this.noteFailure(profile.id, "load", error);
      throw error;
    } finally {
      this.loadingNow = false;
      this.publish();
    }
  }

  private async loadEmbedder(bulk: boolean): Promise<void> {
    const path = this.paths.embedder();
    if (!(await this.exists(path))) {
      const error = new EngineError("file_missing", "The embedding model file is missing.");
      await this.noteFailure("embedder", "load", error);
      throw error;
    }
    const free = await this.freeMemory();
    // Only bulk indexing is worth the extra memory of repacking.
    const decision: EmbedderLoadFacts = bulk
      ? (({ repack, reason }) => ({ repacked: repack, decision: reason }))(
          decideRepack(EMBEDDER_PROFILE.peakResidentBytes, EMBEDDER_PROFILE.repackBytes, free, this.margin),
        )
      : { repacked: false, decision: "not_bulk" };
    try {
      requireMemory(
        "the document search model",
        EMBEDDER_PROFILE.peakResidentBytes + (decision.repacked ? EMBEDDER_PROFILE.repackBytes : 0),
        free,
        this.margin,
      );
      await this.withMarker("embedder", EMBEDDER_PROFILE.contextTokens, () =>
        this.embedder.load({
          modelPath: path,
          contextTokens: EMBEDDER_PROFILE.contextTokens,
          threads: this.embedThreads,
          noRepack: !decision.repacked,
          onProgress: (fraction) => this.emit({ type: "progress", target: "embedder", fraction }),
        }),
      );
      this.embedderFacts = decision;
    } catch (e) {
      await this.embedder.unload().catch(() => undefined);
      const error = toEngineError(e);
      await this.noteFailure("embedder", "load", error);
      throw error;
    }
    if (this.background) this.startGrace();
  }

  private async withMarker<T>(modelId: CrashModelId, contextTokens: number, work: () => Promise<T>): Promise<T> {
    await this.crash.writeMarker({ modelId, at: this.timer.now(), contextTokens });
    try {
      return await work();
    } finally {
      await this.crash.deleteMarker();
    }
  }

  private noteFailure(modelId: CrashModelId, phase: "load" | "generate", error: EngineError): Promise<void> {
    return this.crash.writeFailure({ modelId, phase, at: this.timer.now(), kind: error.kind, raw: error.raw ?? error.message });
  }

  private async unloadEverything(): Promise<void> {
    await this.embedder.unload().catch(() => undefined);
    await this.chat.unload().catch(() => undefined);
    this.loadedModel = null;
    this.rest = "unloaded";
    this.publish();
  }

  private startGrace(): void {
    this.stopGraceTimer();
    const epoch = ++this.graceEpoch;
    const controller = new AbortController();
    this.graceAbort = controller;
    this.graceActive = true;
    this.publish();
    void this.timer.sleep(this.graceMs, controller.signal).then((elapsed) => {
      if (!elapsed || epoch !== this.graceEpoch) return;
      this.graceActive = false;
      this.graceAbort = null;
      if (this.generating > 0) {
        this.pendingUnload = true;
        this.publish();
        return;
      }
      void this.queue.run(async () => {
        if (epoch === this.graceEpoch) await this.unloadEverything();
      });
    });
  }

  private stopGraceTimer(): void {
    this.graceAbort?.abort();
    this.graceAbort = null;
  }

  private cancelGrace(): void {
    this.graceEpoch++;
    this.stopGraceTimer();
    this.pendingUnload = false;
    if (this.graceActive) {
      this.graceActive = false;
      this.publish();
    }
  }

  private async exists(path: string): Promise<boolean> {
    try {
      return await this.files.exists(path);
    } catch {
      return false;
    }
  }

  private async freeMemory(): Promise<number | null> {
    try {
      return await this.device.availableMemoryBytes();
    } catch {
      return null;
    }
  }

  private async totalMemory(): Promise<number | null> {
    try {
      return await this.device.totalMemoryBytes();
    } catch {
      return null;
    }
  }

  private publish(): void {
    const state = this.state();
    if (state === this.lastState) return;
    const previous = this.lastState;
    this.lastState = state;
    this.emit({ type: "state", state, previous, modelId: this.loadedModel });
  }

  private emit(event: ManagerEvent): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(event);
      } catch {
        // A failing listener must not stop the engine work.
      }
    }
  }
}
