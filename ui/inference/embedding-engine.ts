// The one embedding engine process, and the vectors it computes for search.
import { NativeError } from "../bridge";
import { Chain, Pending } from "./chain";
import { EngineError } from "./engine-error";
import { httpError } from "./http-error";
import { DEFAULT_THREADS, describeLoad, embedStartArgs, configKey, variantOf, type LoadDescription, type LoadConfig } from "./load-config";
import type { EngineSidecar } from "./sidecar";

export const EMBED_BATCH = 16;

export interface EmbeddingEngineOptions {
  defaultThreads?: number;
  now?: () => number;
}

/** Vectors of one response in input order, scaled to unit length. */
export function readEmbeddings(json: unknown, text: string, expected: number): Float32Array[] {
  const data = (json as { data?: unknown } | null)?.data;
  if (!Array.isArray(data) || data.length !== expected) {
    throw new EngineError("engine_failure", "The search model returned the wrong number of vectors.", { raw: text.slice(0, 200) });
  }
  const order = data.map((entry, position) => {
    const index = (entry as { index?: unknown } | null)?.index;
    return { entry, at: typeof index === "number" ? index : position };
  });
  order.sort((a, b) => a.at - b.at);
  return order.map(({ entry }) => {
    const v = (entry as { embedding?: unknown } | null)?.embedding;
    if (!Array.isArray(v) || !v.every((x) => typeof x === "number" && Number.isFinite(x))) {
      throw new EngineError("engine_failure", "The search model returned a vector that could not be read.");
    }
    return unitVector(v as number[]);
  });
}

export function unitVector(values: readonly number[]): Float32Array {
  let sum = 0;
  for (const x of values) sum += x * x;
  const length = Math.sqrt(sum);
  const out = new Float32Array(values.length);
  for (let i = 0; i < values.length; i++) out[i] = length > 0 ? (values[i] as number) / length : (values[i] as number);
  return out;
}

export class EmbeddingEngine {
  private readonly sidecar: EngineSidecar;
  private readonly now: () => number;
  readonly defaultThreads: number;
  private config: LoadConfig | null = null;
  private serverId: string | null = null;
  private variant: string | null = null;
  private width = 0;
  private readonly chain = new Chain();
  private readonly pending = new Pending<LoadDescription>();

  constructor(sidecar: EngineSidecar, options: EmbeddingEngineOptions = {}) {
    this.sidecar = sidecar;
    this.now = options.now ?? (() => performance.now());
    this.defaultThreads = options.defaultThreads ?? DEFAULT_THREADS;
  }

  isLoaded(): boolean {
    return this.serverId !== null;
  }

  cpuVariant(): string | null {
    return this.variant;
  }

  /** The embedding width, 0 until a load probed it. */
  dim(): number {
    return this.width;
  }

  load(config: LoadConfig): Promise<LoadDescription> {
    const key = configKey(config);
    return this.pending.share(key, () =>
      this.chain.run(async () => {
        if (this.config && this.serverId && configKey(this.config) === key) return describeLoad(this.variant, 0);
        await this.stopServer();
        const t = this.now();
        config.onProgress?.(0);
        const { started } = await this.sidecar.start(embedStartArgs(config, this.defaultThreads));
        this.serverId = started.id;
        this.variant = variantOf(started.variant);
        try {
          const [probe] = await this.embedNow(["dimension probe"]);
          this.width = probe?.length ?? 0;
          if (this.width === 0) throw new EngineError("engine_failure", "The search model returned an empty vector.");
        } catch (e) {
          await this.stopServer();
          throw e;
        }
        this.config = config;
        config.onProgress?.(1);
        return describeLoad(this.variant, Math.round(this.now() - t));
      }),
    );
  }

  unload(): Promise<void> {
    return this.chain.run(() => this.stopServer());
  }

  /** One unit-length vector per text, in input order. */
  embed(texts: readonly string[]): Promise<Float32Array[]> {
    return this.chain.run(() => this.embedNow(texts));
  }

  private async embedNow(texts: readonly string[]): Promise<Float32Array[]> {
    const id = this.serverId;
    if (id === null) throw new EngineError("not_loaded", "No embedding model is loaded.");
    const out: Float32Array[] = [];
    for (let i = 0; i < texts.length; i += EMBED_BATCH) {
      const batch = texts.slice(i, i + EMBED_BATCH);
      let reply;
      try {
        reply = await this.sidecar.request(id, "/v1/embeddings", { body: { input: batch, encoding_format: "float" } });
      } catch (e) {
        throw await this.explain(e, id);
      }
      if (reply.status !== 200) throw httpError(reply.status, reply.text);
      out.push(...readEmbeddings(reply.json, reply.text, batch.length));
    }
    return out;
  }

  private async explain(error: unknown, id: string): Promise<unknown> {
    const native =
      error instanceof NativeError ? error : error instanceof EngineError && error.cause instanceof NativeError ? error.cause : null;
    if (!native) return error;
    const death = native.code === "dropped" ? await this.sidecar.deathAfterDrop(id) : await this.sidecar.deathOf(id);
    if (!death && native.code !== "egone") return error;
    // Forgotten, so the next use loads it again.
    if (this.serverId === id) {
      this.serverId = null;
      this.config = null;
      this.width = 0;
    }
    await this.sidecar.stop(id);
    return new EngineError(death?.kind ?? "engine_failure", "The search model stopped unexpectedly.", {
      raw: death?.raw ?? native.message,
      cause: error,
    });
  }

  private async stopServer(): Promise<void> {
    const id = this.serverId;
    this.serverId = null;
    this.config = null;
    this.width = 0;
    if (id !== null) await this.sidecar.stop(id);
  }
}
