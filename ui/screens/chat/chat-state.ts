// The view state of the open chat and how the pipeline's events change it.
import type { AnswerMetrics, Message, ModelId } from "../../data";
import type { Diagnosis } from "../../inference";
import type { ChatError, ChatEvent } from "../../answering/chat-types";
import type { SourceItem } from "./sources";

export type ChatStatus = "idle" | "loading_model" | "generating";

export interface ChatView {
  threadId: string | null;
  messages: Message[];
  streaming: { text: string; reasoning: string } | null;
  status: ChatStatus;
  error: ChatError | null;
  diagnosis: Diagnosis | null;
  notice: string | null;
  metrics: Record<string, AnswerMetrics>;
  /** The stored sources of the chat's answers, by message id. */
  sources: Record<string, SourceItem[]>;
  modelId: ModelId;
  thinking: boolean;
  temporary: boolean;
  stage: string | null;
  /** The last reading, photo or no-files text, shown again once the model is loaded. */
  rememberedStage: string | null;
  backgroundWriting: boolean;
  openCounter: number;
  /**
   * The answer being written again: it and what follows are hidden, not gone, until
   * the new answer's first words (the store keeps them until then too); an answer
   * that ends without words brings them back.
   */
  replacing: string | null;
}

export const TRIMMED_NOTICE = "Older messages were left out to fit the conversation memory.";
export const FULL_NOTICE = "The conversation filled the memory. Start a new chat to continue.";

export const STAGE_TEXTS = {
  finishing_previous: "Finishing the previous answer…",
  searching: "Searching your files…",
  preparing_file: "Getting your file ready…",
  search_failed: "Your files could not be searched. Answering without them…",
  nothing_found: "Nothing in your files matched. Answering without them…",
} as const;

export function initialChatView(modelId: ModelId, notice: string | null = null): ChatView {
  return {
    threadId: null,
    messages: [],
    streaming: null,
    status: "idle",
    error: null,
    diagnosis: null,
    notice,
    metrics: {},
    sources: {},
    modelId,
    thinking: false,
    temporary: false,
    stage: null,
    rememberedStage: null,
    backgroundWriting: false,
    openCounter: 0,
    replacing: null,
  };
}

export type ChatAction =
  | { type: "open"; threadId: string | null; messages: Message[]; temporary: boolean; backgroundWriting: boolean }
  | { type: "loaded"; threadId: string; messages: Message[]; backgroundWriting: boolean }
  | { type: "metrics"; records: AnswerMetrics[] }
  | { type: "sources"; threadId: string; sources: Record<string, SourceItem[]> }
  /** `replacing`: the answer a retry or rewrite takes away, with everything after it. */
  | { type: "streamStart"; stage: string | null; replacing?: string | null }
  /** `text` is the start estimate for stage starting_model. */
  | { type: "event"; event: ChatEvent; text?: string }
  | { type: "streamEnd" }
  | { type: "diagnosis"; diagnosis: Diagnosis }
  | { type: "clearError" }
  | { type: "notice"; notice: string | null }
  | { type: "model"; modelId: ModelId }
  | { type: "thinking"; on: boolean }
  | { type: "temporary"; on: boolean };

function upsert(messages: Message[], message: Message): Message[] {
  const at = messages.findIndex((m) => m.id === message.id);
  if (at < 0) return [...messages, message];
  const next = [...messages];
  next[at] = message;
  return next;
}

/** The list once the answer written again has words of its own: the old one and what followed are gone. */
function replaced(s: ChatView): ChatView {
  if (s.replacing === null) return s;
  const at = s.messages.findIndex((m) => m.id === s.replacing);
  return { ...s, messages: at >= 0 ? s.messages.slice(0, at) : s.messages, replacing: null };
}

/** The messages shown: those before an answer being written again. */
export function shownMessages(v: ChatView): Message[] {
  if (v.replacing === null) return v.messages;
  const at = v.messages.findIndex((m) => m.id === v.replacing);
  return at >= 0 ? v.messages.slice(0, at) : v.messages;
}

function applyEvent(s: ChatView, event: ChatEvent, text: string | undefined): ChatView {
  switch (event.type) {
    case "thread":
      return { ...s, threadId: event.threadId, temporary: event.temporary };
    case "user_message":
      return { ...s, messages: upsert(s.messages, event.message), status: "loading_model" };
    case "context_trimmed":
      return { ...s, notice: TRIMMED_NOTICE };
    case "stage": {
      if (event.stage === "starting_model") return { ...s, stage: text ?? s.stage };
      if (event.stage === "reading") return { ...s, stage: event.label, rememberedStage: event.label };
      const stageText = STAGE_TEXTS[event.stage];
      const remember = event.stage === "search_failed" || event.stage === "nothing_found";
      return { ...s, stage: stageText, rememberedStage: remember ? stageText : s.rememberedStage };
    }
    case "loading_model":
      return { ...s, stage: s.rememberedStage, status: "generating" };
    case "reasoning":
      s = replaced(s);
      return { ...s, streaming: { text: s.streaming?.text ?? "", reasoning: (s.streaming?.reasoning ?? "") + event.text }, status: "generating" };
    case "token":
      s = replaced(s);
      return { ...s, streaming: { text: (s.streaming?.text ?? "") + event.text, reasoning: s.streaming?.reasoning ?? "" }, stage: null, status: "generating" };
    case "context_full":
      return { ...s, notice: FULL_NOTICE };
    case "done": {
      s = replaced(s);
      const metrics = event.metrics.id !== undefined ? { ...s.metrics, [event.message.id]: event.metrics } : s.metrics;
      return { ...s, streaming: null, messages: upsert(s.messages, event.message), metrics };
    }
    case "error":
      // With a stored message the new answer had begun; without one the old turns still stand.
      if (event.message) s = replaced(s);
      return { ...s, streaming: null, error: event.error, messages: event.message ? upsert(s.messages, event.message) : s.messages };
  }
}

export function chatReducer(s: ChatView, a: ChatAction): ChatView {
  switch (a.type) {
    case "open":
      return {
        ...s,
        threadId: a.threadId,
        messages: a.messages,
        temporary: a.temporary,
        backgroundWriting: a.backgroundWriting,
        streaming: null,
        status: "idle",
        error: null,
        diagnosis: null,
        notice: null,
        stage: null,
        rememberedStage: null,
        metrics: {},
        sources: {},
        openCounter: s.openCounter + 1,
        replacing: null,
      };
    case "loaded":
      return a.threadId === s.threadId ? { ...s, messages: a.messages, backgroundWriting: a.backgroundWriting } : s;
    case "metrics": {
      const byMessage = { ...s.metrics };
      for (const m of s.messages) {
        const r = a.records.find((x) => x.id !== undefined && x.id === m.metricsId);
        if (r) byMessage[m.id] = r;
      }
      return { ...s, metrics: byMessage };
    }
    case "sources":
      // Sources read for a chat that has since left the screen are not this chat's.
      return a.threadId === s.threadId ? { ...s, sources: a.sources } : s;
    case "streamStart": {
      // The answer written again is hidden at once: shown, it would keep its own
      // failure card beside the new answer.
      const replacing = a.replacing && s.messages.some((m) => m.id === a.replacing) ? a.replacing : null;
      return { ...s, replacing, streaming: { text: "", reasoning: "" }, error: null, diagnosis: null, notice: null, stage: a.stage, rememberedStage: a.stage, status: "loading_model" };
    }
    case "event":
      return applyEvent(s, a.event, a.text);
    case "streamEnd":
      return { ...s, status: "idle", streaming: null, stage: null, replacing: null };
    case "diagnosis":
      return { ...s, diagnosis: a.diagnosis };
    case "clearError":
      return { ...s, error: null, diagnosis: null };
    case "notice":
      return { ...s, notice: a.notice };
    case "model":
      return { ...s, modelId: a.modelId, thinking: a.modelId === "core" ? false : s.thinking };
    case "thinking":
      return { ...s, thinking: a.on };
    case "temporary":
      return { ...s, temporary: a.on };
  }
}

/** Load-phase errors of these kinds get the engine manager's diagnosis. */
export function wantsDiagnosis(error: ChatError): boolean {
  return (
    error.phase === "load" &&
    ["out_of_memory", "file_corrupt", "file_missing", "engine_failure", "unsupported"].includes(error.kind)
  );
}
