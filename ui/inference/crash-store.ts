// Three small files in the state folder: a marker present only while a load
// runs (so a marker found at start means the app died loading), the models
// that did so, and the last load failure.
import type { FilePort } from "../bridge";
import { redactPaths } from "./engine-error";
import type { CrashModelId } from "./profiles";

export const MARKER_FILE = "load-marker.json";
export const CRASHED_FILE = "crashed-models.json";
export const FAILURE_FILE = "last-load-failure.json";
export const RAW_LIMIT = 8000;

export type CrashFiles = Pick<FilePort, "mkdirp" | "writeText" | "readText" | "remove">;

export interface LoadMarker {
  modelId: CrashModelId;
  at: number;
  contextTokens: number;
}

export interface LoadFailure {
  modelId: CrashModelId;
  phase: "load" | "generate";
  at: number;
  kind: string;
  raw: string;
}

export const isCrashModelId = (v: unknown): v is CrashModelId => v === "core" || v === "pro" || v === "embedder";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function parse(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export class LoadCrashStore {
  private readonly files: CrashFiles;
  private readonly dir: string;
  private made = false;

  constructor(files: CrashFiles, stateDir: string) {
    this.files = files;
    this.dir = stateDir;
  }

  writeMarker(marker: LoadMarker): Promise<void> {
    return this.write(MARKER_FILE, marker);
  }

  deleteMarker(): Promise<void> {
    return this.remove(MARKER_FILE);
  }

  async readMarker(): Promise<LoadMarker | null> {
    const text = await this.read(MARKER_FILE);
    if (text === null) return null;
    const o = parse(text);
    if (!o || !isCrashModelId(o.modelId) || !isNumber(o.at) || !isNumber(o.contextTokens)) {
      await this.deleteMarker();
      return null;
    }
    return { modelId: o.modelId, at: o.at, contextTokens: o.contextTokens };
  }

  async crashedModels(): Promise<CrashModelId[]> {
    const list = parse(await this.read(CRASHED_FILE))?.crashedModels;
    if (!Array.isArray(list)) return [];
    return [...new Set(list.filter(isCrashModelId))];
  }

  async addCrashed(id: CrashModelId): Promise<void> {
    const list = await this.crashedModels();
    if (!list.includes(id)) await this.write(CRASHED_FILE, { crashedModels: [...list, id] });
  }

  async clearCrashed(id: CrashModelId): Promise<void> {
    const list = await this.crashedModels();
    if (list.includes(id)) await this.write(CRASHED_FILE, { crashedModels: list.filter((m) => m !== id) });
  }

  /** The raw text loses its paths and keeps its end, where the engine's last words are. */
  writeFailure(failure: LoadFailure): Promise<void> {
    return this.write(FAILURE_FILE, { ...failure, raw: redactPaths(failure.raw).slice(-RAW_LIMIT) });
  }

  async lastFailure(): Promise<LoadFailure | null> {
    const o = parse(await this.read(FAILURE_FILE));
    if (!o || !isCrashModelId(o.modelId) || (o.phase !== "load" && o.phase !== "generate") || !isNumber(o.at)) return null;
    if (typeof o.kind !== "string" || typeof o.raw !== "string") return null;
    return { modelId: o.modelId, phase: o.phase, at: o.at, kind: o.kind, raw: o.raw };
  }

  clearFailure(): Promise<void> {
    return this.remove(FAILURE_FILE);
  }

  private path(name: string): string {
    return `${this.dir}/${name}`;
  }

  private async read(name: string): Promise<string | null> {
    try {
      return await this.files.readText(this.path(name));
    } catch {
      return null;
    }
  }

  // Bookkeeping must never be the reason a load fails: errors are dropped.
  private async write(name: string, value: unknown): Promise<void> {
    try {
      if (!this.made) {
        await this.files.mkdirp(this.dir);
        this.made = true;
      }
      await this.files.writeText(this.path(name), JSON.stringify(value));
    } catch {
      // ignored
    }
  }

  private async remove(name: string): Promise<void> {
    try {
      await this.files.remove(this.path(name));
    } catch {
      // ignored
    }
  }
}
