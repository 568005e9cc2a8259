// What the chat pipeline asks of the engine side, and the adapter that gives
// it over the app's engine manager.
import type { NativeBridge } from "../bridge";
import type { ChatMessage, ChatRequest, ChatResult, EngineManager, ModelProfile } from "../inference";
import type { WarmReport } from "./chat-types";

export type EngineStreamEvent =
  | { type: "token"; text: string }
  | { type: "reasoning"; text: string }
  | { type: "done"; result: ChatResult };

export interface AnswerEngine {
  chat(request: ChatRequest): AsyncIterable<EngineStreamEvent>;
  abort(): Promise<void>;
}

export interface ChatRuntime {
  effectiveContext(profile: ModelProfile): number;
  needsLoad(modelId: string, options: { needsVision: boolean }): boolean;
  prepareChat(modelId: string, options: { needsVision: boolean }): Promise<{ loadMs: number | null; fellBackToCpu: boolean }>;
  /**
   * Optional: puts the request's start into the prompt cache ahead of the answer.
   * Not given over the engine manager: llama-server already reuses the cached
   * prefix of every chat request (`cache_prompt`), and a separate prefill just
   * before the answer only moves the same work into an extra round trip.
   */
  preparePrompt?(request: ChatRequest): Promise<unknown>;
  isWarming?(): boolean;
  awaitWarm?(): Promise<unknown>;
  warmPrompt?(modelId: "core" | "pro", messages: ChatMessage[]): Promise<WarmReport | null>;
  /** The chat model loaded now, if any: a warm-up goes to the model in use. */
  loadedChatModel?(): "core" | "pro" | null;
  isGenerating(): boolean;
  beginGeneration(): void;
  endGeneration(): void;
  chatEngine(): AnswerEngine;
  /** Forgets generations that no answer owns. */
  resetBusy(): void;
  /** `modelId`: the model the failure belongs to (a failed load leaves none loaded to name it). */
  recordFailure(phase: "load" | "generate", error: unknown, modelId?: string): Promise<void>;
}

/** Monotonic milliseconds and a plain sleep. */
export interface ChatClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realChatClock: ChatClock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface MemoryProbe {
  resetPeak(): Promise<void>;
  peakResidentBytes(): Promise<number | null>;
}

/** Peak memory of this process over an answer, read through the host. */
export function processMemoryProbe(bridge: Pick<NativeBridge, "processMemory">): MemoryProbe {
  let base: { peak: number; rss: number } | null = null;
  return {
    async resetPeak() {
      const m = await bridge.processMemory();
      base = { peak: m.peakRssBytes, rss: m.rssBytes };
    },
    async peakResidentBytes() {
      try {
        const m = await bridge.processMemory();
        if (base === null) return m.peakRssBytes;
        if (m.peakRssBytes > base.peak) return m.peakRssBytes;
        return Math.max(m.rssBytes, base.rss);
      } catch {
        return null;
      }
    },
  };
}

/**
 * The engine manager as the chat pipeline sees it. The manager does not
 * expose its generation count, so "generating" is read from its state and a
 * reset ends the generations it still counts.
 */
export function managerRuntime(manager: EngineManager): ChatRuntime {
  return {
    effectiveContext: (profile) => manager.effectiveContext(profile),
    needsLoad: (id, { needsVision }) =>
      manager.needsLoad(id === "pro" ? "pro" : "core") || (needsVision && !manager.chatEngine().isVisionLoaded()),
    prepareChat: (id, options) => manager.prepareChat(id, options),
    warmPrompt: (id, messages) => manager.warmPrompt(id, messages),
    loadedChatModel: () => manager.loadedModelId(),
    isWarming: () => manager.isWarming(),
    awaitWarm: () => manager.awaitWarm(),
    isGenerating: () => manager.state() === "generating",
    beginGeneration: () => manager.beginGeneration(),
    endGeneration: () => manager.endGeneration(),
    chatEngine: () => manager.chatEngine(),
    resetBusy: () => {
      while (manager.state() === "generating") manager.endGeneration();
    },
    recordFailure: (phase, error, modelId) => manager.recordFailure(phase, error, modelId === "pro" ? "pro" : modelId === "core" ? "core" : undefined),
  };
}
