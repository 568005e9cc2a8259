// The public face of the chat pipeline: what the screens call and the events
// they follow. The screens build against these shapes; change them only with
// a strong reason.
import type { AnswerMetrics, AnswerOutcome, DocumentPart, Message, MessageStatus, ModelId } from "../data";
import type { EngineErrorKind, EventStream } from "../inference";

export type { AnswerOutcome, MessageStatus };

/** An engine kind, or one of the pipeline's own kinds. */
export type ChatErrorKind = EngineErrorKind | "not_found" | "storage";

export interface ChatError {
  kind: ChatErrorKind;
  message: string;
  /** Set for model failures only. */
  phase?: "load" | "generate";
}

export type ChatStage =
  | "finishing_previous"
  | "searching"
  | "reading"
  | "nothing_found"
  | "search_failed"
  | "preparing_file"
  | "starting_model";

export interface DroppedSentence {
  reason: string;
  detail: string;
  sentence: string;
}

/** What the check of an answer against the user's files did. */
export interface Grounding {
  checked: number;
  dropped: DroppedSentence[];
  sourcesUsed: number;
  passagesRead: number;
}

/** The engine's own figures of one answer. */
export interface AnswerTimings {
  promptEvalTokens: number;
  cachedTokens: number;
  promptMs: number;
  generationMs: number;
}

export type StageEvent =
  | { type: "stage"; stage: Exclude<ChatStage, "reading"> }
  | { type: "stage"; stage: "reading"; passages: number; label: string };

export type ChatEvent =
  | { type: "thread"; threadId: string; title: string; created: boolean; temporary: boolean }
  | { type: "user_message"; message: Message }
  | StageEvent
  | { type: "context_trimmed"; droppedMessages: number }
  | { type: "loading_model"; loadMs: number; fellBackToCpu: boolean }
  | { type: "reasoning"; text: string }
  | { type: "token"; text: string }
  | { type: "context_full" }
  | {
      type: "done";
      message: Message;
      /** `id` is absent when the record was not stored. */
      metrics: AnswerMetrics;
      grounding?: Grounding;
      timings?: AnswerTimings;
    }
  | { type: "error"; error: ChatError; message?: Message };

export type ChatEventType = ChatEvent["type"];

export interface SendArgs {
  /** null starts a new chat. */
  threadId: string | null;
  text: string;
  /** Paths of stored images. */
  images: string[];
  documents: DocumentPart[];
  modelId: ModelId;
  thinking: boolean;
  temporary: boolean;
  usedSources?: boolean;
}

export interface RetryArgs {
  threadId: string;
  modelId: ModelId;
  thinking: boolean;
}

export interface RegenerateArgs {
  threadId: string;
  /** The answer to write again. */
  messageId: string;
  modelId: ModelId;
  thinking: boolean;
}

/** The engine manager's report of a prompt-cache warm-up. */
export interface WarmReport {
  tokens: number;
  ms: number;
}

export type ChatRunPhase = "preparing" | "generating" | "finishing";

export interface ChatService {
  send(args: SendArgs): EventStream<ChatEvent>;
  retry(args: RetryArgs): EventStream<ChatEvent>;
  regenerate(args: RegenerateArgs): EventStream<ChatEvent>;
  /**
   * Stops the answer of the chat named (null: a new chat not yet created), queued
   * or running, or the active answer when none is named; resolves once it has settled.
   */
  stop(threadId?: string | null): Promise<void>;
  /** Puts a just-read document into the prompt cache of the model in use (else Core); null when nothing was warmed. */
  warmDocument(documentId: string, modelId?: ModelId): Promise<WarmReport | null>;
}
