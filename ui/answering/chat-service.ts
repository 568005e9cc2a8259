// One user action (send, try again, write again) becomes a stored turn and a
// streamed answer. Answers run one at a time; later calls queue behind them.
import type { Message, ModelId, Thread, ThreadStore } from "../data/conversation-types";
import { MemoryConversationStore } from "../data/memory-conversation-store";
import type { AnswerMetrics, AnswerOutcome } from "../data/metrics-store";
import type { DocumentPart, MessagePart } from "../data/message-parts";
import { StoreError } from "../data/store-error";
import { StoreSelectionError, selectConversationStore } from "../data/store-selection";
import { EngineError, EventStream, type ChatMessage, type ChatRequest, type ChatResult } from "../inference";
import { buildChatRequest, buildFileBlock, systemPromptText, type Passage } from "./build-request";
import { CHAT_PROFILES, GROUNDED_SAMPLING, chatProfileOf, type ChatProfile } from "./chat-profiles";
import type {
  AnswerTimings,
  ChatError,
  ChatEvent,
  ChatRunPhase,
  ChatService,
  Grounding,
  RegenerateArgs,
  RetryArgs,
  SendArgs,
  WarmReport,
} from "./chat-types";
import {
  chooseClauseAnswer,
  clauseAnswerText,
  clauseSources,
  clausesPartOf,
  readingLabel,
  sourceOfPassage,
  withoutClosingNote,
  type ClauseAnswer,
  type SourceRecord,
} from "./grounded-answer";
import { GroundingChecker, buildCorpus, selectSources } from "./grounding";
import { realChatClock, type ChatClock, type ChatRuntime, type MemoryProbe } from "./runtime";
import { ERROR_TEXTS, SUMMARY_QUESTION, WATCHDOG_MESSAGE, noPassagesText, searchFailedText } from "./texts";
import { deriveTitle } from "./title";
import { trace } from "../bridge/trace";

export const BUSY_WATCHDOG_MS = 10_000;
const ENGINE_POLL_MS = 250;
const ACTIVE_RUN_POLL_MS = 1000;

/**
 * What the pipeline uses of the document service. Retrieval, clause answers
 * and the grounding check join through this seam; without it an answer has
 * no passages.
 */
export interface ChatDocuments {
  attach(documentIds: string[], threadId: string): Promise<unknown>;
  /** Whether the chat has a ready document. */
  has?(threadId: string): Promise<boolean>;
  /** The passages that answer the question. */
  retrieve?(threadId: string, question: string): Promise<{ passages: Passage[] }>;
  /** Every ready passage of the chat, for key points and risk reviews. */
  allPassages?(threadId: string): Promise<Passage[]>;
  /** Passages of a ready document small enough to read whole, or none. */
  wholeDocument?(documentId: string): Promise<Passage[] | null>;
  /** Stores the sources of an answer in place of any it had. */
  saveSources(messageId: string, sources: SourceRecord[]): Promise<unknown>;
}

export type { SourceRecord };

export interface MetricsSink {
  record(metrics: AnswerMetrics): Promise<AnswerMetrics>;
  prune(keep: number): Promise<number>;
}

export interface ChatConfig {
  profiles: Partial<Record<string, ChatProfile>>;
  systemPrompt: string | null;
  messageOverheadTokens: number;
  keepHistoryImages: boolean;
  recordMetrics: boolean;
  metricsRetention: number;
  titleMaxChars: number;
  checkpointMs: number;
  /** Wall clock in milliseconds. */
  epochNow: () => number;
}

export const DEFAULT_CHAT_CONFIG: ChatConfig = {
  profiles: CHAT_PROFILES,
  systemPrompt: null,
  messageOverheadTokens: 8,
  keepHistoryImages: false,
  recordMetrics: true,
  metricsRetention: 500,
  titleMaxChars: 48,
  checkpointMs: 1000,
  epochNow: () => Date.now(),
};

export interface ChatServiceDeps {
  runtime: ChatRuntime;
  store: ThreadStore;
  metrics?: MetricsSink;
  clock?: ChatClock;
  memory?: MemoryProbe;
  documents?: ChatDocuments;
  config?: Partial<ChatConfig>;
}

interface ChatRun {
  phase: ChatRunPhase;
  stopRequested: boolean;
  settled: Promise<void>;
  release(): void;
  /** The chat it answers in: known at once for a follow-up, once created for a new chat. */
  threadId: string | null;
  /** Whether its body has begun (it may begin early, beside the active run, when stopped while queued). */
  started: boolean;
  /** Begins the body; a run stopped while queued begins at once, since it never asks the engine. */
  begin(beside: boolean): Promise<void>;
}

type Emit = (event: ChatEvent) => void;

/** Thrown inside a run to end it with one error event. */
class RunError extends Error {
  constructor(readonly error: ChatError) {
    super(error.message);
  }
}

const invalid = (message: string): RunError => new RunError({ kind: "invalid_request", message });
const chatGone = (): RunError => new RunError({ kind: "not_found", message: ERROR_TEXTS.chatGone });

/** Engine errors keep their kind and text; anything else is a model that stopped. */
export function modelError(e: unknown, phase: "load" | "generate"): ChatError {
  if (e instanceof EngineError) return { kind: e.kind, message: e.message, phase };
  return { kind: "engine_failure", message: ERROR_TEXTS.modelStopped, phase };
}

/** Engine errors keep their kind and text; a chat removed underneath says so; anything else is storage. */
export function storageError(e: unknown): ChatError {
  if (e instanceof RunError) return e.error;
  if (e instanceof EngineError) return { kind: e.kind, message: e.message };
  if (e instanceof StoreSelectionError) return { kind: e.kind, message: e.message };
  if (e instanceof StoreError && e.code === "not_found") return { kind: "not_found", message: ERROR_TEXTS.chatGone };
  return { kind: "storage", message: ERROR_TEXTS.storage };
}

function textOfMessage(m: Message): string {
  return m.parts
    .filter((p): p is Extract<MessagePart, { type: "text" }> => p.type === "text")
    .map((p) => p.text)
    .join("\n")
    .trim();
}

interface AnswerInput {
  store: ThreadStore;
  /** The answer this one writes again: it and every later turn stay until the new answer has its first words. */
  replacing?: string;
  temporary: boolean;
  threadId: string;
  modelId: ModelId;
  thinking: boolean;
  usedSources: boolean;
  /** The chat's messages when this run already knows them; read from the store otherwise. */
  history?: readonly Message[];
  /** Whether the chat has ready documents, when this run has already asked. */
  hasDocuments?: Promise<boolean>;
}

/** What the document step hands to the answer. */
interface DocumentStep {
  replacementText?: string;
  extra: ChatMessage[];
  sources: SourceRecord[];
  /** The passages read, and the question the answer is checked against with them. */
  passages: Passage[];
  question: string;
  /** Quoted clauses that answer without the model. */
  clauses: ClauseAnswer | null;
}

const NO_DOCUMENTS: DocumentStep = { extra: [], sources: [], passages: [], question: "", clauses: null };

export class ChatPipeline implements ChatService {
  private readonly runtime: ChatRuntime;
  private readonly saved: ThreadStore;
  private readonly metrics: MetricsSink | undefined;
  private readonly clock: ChatClock;
  private readonly memory: MemoryProbe | undefined;
  private readonly documents: ChatDocuments | undefined;
  private readonly config: ChatConfig;
  /** Temporary chats, for the life of the process. */
  readonly temporaryStore: MemoryConversationStore;

  private active: ChatRun | null = null;
  /** Every run not yet released: the active one and those queued behind it. */
  private readonly runs = new Set<ChatRun>();
  private queued = 0;
  private tail: Promise<void> = Promise.resolve();
  private warming: Promise<unknown> | null = null;

  constructor(deps: ChatServiceDeps) {
    this.runtime = deps.runtime;
    this.saved = deps.store;
    this.metrics = deps.metrics;
    this.clock = deps.clock ?? realChatClock;
    this.memory = deps.memory;
    this.documents = deps.documents;
    this.config = { ...DEFAULT_CHAT_CONFIG, ...deps.config };
    this.temporaryStore = new MemoryConversationStore({ idPrefix: "tmp-", now: () => this.config.epochNow() });
  }

  send(args: SendArgs): EventStream<ChatEvent> {
    return this.launch(args.threadId, (emit, run) => this.sendBody(args, emit, run));
  }

  retry(args: RetryArgs): EventStream<ChatEvent> {
    return this.launch(args.threadId, (emit, run) => this.retryBody(args, emit, run));
  }

  regenerate(args: RegenerateArgs): EventStream<ChatEvent> {
    return this.launch(args.threadId, (emit, run) => this.regenerateBody(args, emit, run));
  }

  /**
   * Stops the answer of one chat (`threadId`; null for a new chat not yet
   * created), or the active answer when no chat is named. An answer still
   * queued never loads a model or starts: its question is stored and its answer
   * recorded as stopped, beside the active run, which goes on.
   */
  async stop(threadId?: string | null): Promise<void> {
    const targets = threadId === undefined ? (this.active ? [this.active] : []) : [...this.runs].filter((r) => r.threadId === threadId);
    for (const run of targets) {
      run.stopRequested = true;
      if (!run.started) void run.begin(true);
      else if (run.phase === "generating") {
        try {
          await this.runtime.chatEngine().abort();
        } catch {
          // The run ends on its own when the engine goes.
        }
      }
    }
    await Promise.all(targets.map((r) => r.settled));
  }

  /** Warms into the model named, else the chat model in use (warming another would unload it), else Core. */
  warmDocument(documentId: string, modelId?: ModelId): Promise<WarmReport | null> {
    const whole = this.documents?.wholeDocument?.bind(this.documents);
    const warm = this.runtime.warmPrompt?.bind(this.runtime);
    if (!whole || !warm) return Promise.resolve(null);
    const target: ModelId = modelId ?? this.runtime.loadedChatModel?.() ?? "core";
    const work = (async (): Promise<WarmReport | null> => {
      try {
        const passages = await whole(documentId);
        if (!passages || passages.length === 0) return null;
        const messages: ChatMessage[] = [
          { role: "system", content: systemPromptText(this.config.systemPrompt) },
          ...buildFileBlock(passages),
        ];
        return await warm(target, messages);
      } catch {
        return null;
      }
    })();
    this.warming = work;
    void work.finally(() => {
      if (this.warming === work) this.warming = null;
    });
    return work;
  }

  // -- the run queue --------------------------------------------------------------

  private launch(threadId: string | null, body: (emit: Emit, run: ChatRun) => Promise<void>): EventStream<ChatEvent> {
    const stream = new EventStream<ChatEvent>();
    const emit: Emit = (event) => stream.push(event);
    let release!: () => void;
    const settled = new Promise<void>((resolve) => (release = resolve));
    const run: ChatRun = {
      phase: "preparing",
      stopRequested: false,
      settled,
      release,
      threadId,
      started: false,
      begin: async (beside) => {
        if (run.started) return;
        run.started = true;
        if (!beside) this.active = run;
        try {
          await body(emit, run);
        } catch (e) {
          emit({ type: "error", error: storageError(e) });
        } finally {
          if (this.active === run) this.active = null;
          this.runs.delete(run);
          run.release();
          stream.close();
        }
      },
    };
    this.runs.add(run);
    if (this.active === null && this.queued === 0 && !this.runtime.isGenerating()) {
      void run.begin(false);
      return stream;
    }
    emit({ type: "stage", stage: "finishing_previous" });
    this.queued++;
    // Each step catches its own failure, so one that throws never holds up the ones behind it.
    this.tail = this.tail.then(async () => {
      try {
        if (!run.started) await this.waitForEngine();
      } catch (e) {
        if (!run.started) {
          run.started = true;
          this.runs.delete(run);
          emit({ type: "error", error: modelError(e, "load") });
          stream.close();
          run.release();
        }
        return;
      } finally {
        this.queued--;
      }
      await run.begin(false);
    });
    return stream;
  }

  /** Waits for the active answer and for the engine to stop generating; resets a generation no answer owns. */
  private async waitForEngine(): Promise<void> {
    let busySince: number | null = null;
    for (;;) {
      const run = this.active;
      if (run) {
        await Promise.race([run.settled, this.clock.sleep(ACTIVE_RUN_POLL_MS)]);
        busySince = null;
        continue;
      }
      if (!this.runtime.isGenerating()) return;
      const now = this.clock.now();
      busySince ??= now;
      if (now - busySince >= BUSY_WATCHDOG_MS) {
        await this.runtime.recordFailure("generate", new Error(WATCHDOG_MESSAGE)).catch(() => undefined);
        this.runtime.resetBusy();
        return;
      }
      await this.clock.sleep(ENGINE_POLL_MS);
    }
  }

  // -- operations ---------------------------------------------------------------------

  private async choose(
    threadId: string | null,
    temporary: boolean,
  ): Promise<{ store: ThreadStore; temporary: boolean; thread: Thread | null }> {
    const choice = await selectConversationStore(
      { threadId, temporary },
      { saved: this.saved, memory: this.temporaryStore },
    );
    // A chat waiting in the bin would take the new message with it when purged.
    if (threadId !== null && !choice.temporary && (choice.thread === null || choice.thread.deletedAt !== null)) {
      throw chatGone();
    }
    return choice;
  }

  private async sendBody(args: SendArgs, emit: Emit, run: ChatRun): Promise<void> {
    const text = args.text.trim();
    const images = args.images ?? [];
    const documents: DocumentPart[] = args.documents ?? [];
    if (text === "" && images.length === 0 && documents.length === 0) throw invalid(ERROR_TEXTS.emptyMessage);

    const choice = await this.choose(args.threadId, args.temporary);
    const { store, temporary } = choice;

    const created = choice.thread === null;
    const fallback = images.length > 0 ? "Image" : documents.length > 0 ? "Document" : "New chat";
    const source = text !== "" ? text : (documents[0]?.name ?? "");
    const thread = choice.thread ?? (await store.createThread(deriveTitle(source, fallback, this.config.titleMaxChars)));
    const threadId = thread.id;
    run.threadId = threadId;
    emit({ type: "thread", threadId, title: thread.title, created, temporary });

    const parts: MessagePart[] = [];
    if (text !== "") parts.push({ type: "text", text });
    for (const path of images) parts.push({ type: "image", path });
    parts.push(...documents);
    const question = { role: "user" as const, parts };
    // Nothing this run writes before the answer changes which documents the chat
    // has, unless the question brings some: then they are asked for after binding.
    // Asked beside the question's write, the answer waits one round trip less.
    const hasDocuments = !temporary && documents.length === 0 ? this.documents?.has?.(threadId) : undefined;
    hasDocuments?.catch(() => undefined);
    const message = created ? await store.appendFirstMessage(thread, question) : await store.appendMessage(threadId, question);

    if (!temporary && documents.length > 0 && this.documents) {
      await this.documents
        .attach(
          documents.map((d) => d.documentId),
          threadId,
        )
        .catch(() => undefined);
    }
    trace("question stored");
    emit({ type: "user_message", message });

    await this.answer(
      {
        store,
        temporary,
        threadId,
        modelId: args.modelId,
        thinking: args.thinking,
        usedSources: args.usedSources ?? false,
        // This run made the chat: the question is all it holds.
        ...(created ? { history: [message] } : {}),
        ...(hasDocuments ? { hasDocuments } : {}),
      },
      emit,
      run,
    );
  }

  private async retryBody(args: RetryArgs, emit: Emit, run: ChatRun): Promise<void> {
    const { store, temporary } = await this.choose(args.threadId, false);
    const messages = await store.listMessages(args.threadId);
    const last = messages[messages.length - 1];
    if (!last) throw invalid(ERROR_TEXTS.nothingToRetry);
    if (last.role === "assistant") {
      if (messages[messages.length - 2]?.role !== "user") throw invalid(ERROR_TEXTS.noQuestion);
      return this.answerAgain(store, temporary, args, messages.slice(0, -1), last.id, emit, run);
    }
    return this.answerAgain(store, temporary, args, messages, undefined, emit, run);
  }

  private async regenerateBody(args: RegenerateArgs, emit: Emit, run: ChatRun): Promise<void> {
    const { store, temporary } = await this.choose(args.threadId, false);
    const messages = await store.listMessages(args.threadId);
    const at = messages.findIndex((m) => m.id === args.messageId);
    if (at < 1 || messages[at]?.role !== "assistant" || messages[at - 1]?.role !== "user") {
      throw invalid(ERROR_TEXTS.notAnAnswer);
    }
    return this.answerAgain(store, temporary, args, messages.slice(0, at), args.messageId, emit, run);
  }

  /** Answers the chat's last question again, from `history`; `replacing` is the answer it takes the place of. */
  private answerAgain(
    store: ThreadStore,
    temporary: boolean,
    args: RetryArgs,
    history: readonly Message[],
    replacing: string | undefined,
    emit: Emit,
    run: ChatRun,
  ): Promise<void> {
    const input: AnswerInput = {
      store,
      temporary,
      threadId: args.threadId,
      modelId: args.modelId,
      thinking: args.thinking,
      usedSources: false,
      history,
      ...(replacing !== undefined ? { replacing } : {}),
    };
    return this.answer(input, emit, run);
  }

  // -- producing an answer ----------------------------------------------------------------

  /**
   * Passages from the chat's documents for the question of its last message: the
   * file block goes into the request and the passages become the answer's sources,
   * unless quoted clauses answer the question without the model.
   */
  private async documentStep(input: AnswerInput, messages: readonly Message[], emit: Emit): Promise<DocumentStep> {
    const documents = this.documents;
    if (!documents?.has || !documents.retrieve) return NO_DOCUMENTS;
    try {
      if (!(await (input.hasDocuments ?? documents.has(input.threadId)))) return NO_DOCUMENTS;
      const lastUser = [...messages].reverse().find((m) => m.role === "user");
      const ownText = lastUser ? textOfMessage(lastUser) : "";
      const question = ownText !== "" ? ownText : SUMMARY_QUESTION;
      emit({ type: "stage", stage: "searching" });
      let passages: Passage[];
      try {
        passages = (await documents.retrieve(input.threadId, question)).passages;
      } catch {
        emit({ type: "stage", stage: "search_failed" });
        return { ...NO_DOCUMENTS, replacementText: searchFailedText(question) };
      }
      if (passages.length === 0) {
        emit({ type: "stage", stage: "nothing_found" });
        return { ...NO_DOCUMENTS, replacementText: noPassagesText(question) };
      }
      emit({ type: "stage", stage: "reading", passages: passages.length, label: readingLabel(passages) });
      const threadId = input.threadId;
      const clauses = await chooseClauseAnswer({
        question,
        ownTextEmpty: ownText === "",
        retrieved: passages,
        allPassages: () => documents.allPassages?.(threadId) ?? Promise.resolve([]),
      });
      return {
        extra: buildFileBlock(passages),
        sources: passages.map(sourceOfPassage),
        passages,
        question,
        clauses,
        ...(ownText === "" ? { replacementText: question } : {}),
      };
    } catch {
      // Any other failure: answered as for a chat without documents.
      return NO_DOCUMENTS;
    }
  }

  private async answer(input: AnswerInput, emit: Emit, run: ChatRun): Promise<void> {
    const { store, modelId } = input;
    const profile = chatProfileOf(this.config.profiles, modelId);
    const contextTokens = this.runtime.effectiveContext(profile);
    // Runs are one at a time and only runs write messages, so what this run read
    // or wrote is what the store holds.
    const messages = input.history ?? (await store.listMessages(input.threadId));

    // A stopped run asks nothing of the documents or the engine: it may run beside another answer.
    const docs = !run.stopRequested && !input.temporary && this.documents ? await this.documentStep(input, messages, emit) : NO_DOCUMENTS;
    if (docs.clauses) {
      await this.answerFromClauses(input, docs.clauses, profile, contextTokens, emit);
      return;
    }

    if (!run.stopRequested && (this.warming !== null || this.runtime.isWarming?.())) {
      emit({ type: "stage", stage: "preparing_file" });
      await this.warming?.catch(() => undefined);
      await this.runtime.awaitWarm?.().catch(() => undefined);
    }

    const built = buildChatRequest({
      messages,
      profile,
      contextTokens,
      options: {
        systemPrompt: this.config.systemPrompt,
        messageOverheadTokens: this.config.messageOverheadTokens,
        keepHistoryImages: this.config.keepHistoryImages,
      },
      ...(docs.replacementText !== undefined ? { replacementText: docs.replacementText } : {}),
      extra: docs.extra,
    });
    if (built.droppedMessages > 0) emit({ type: "context_trimmed", droppedMessages: built.droppedMessages });

    const thinkingOn = profile.thinking.userToggle && input.thinking;
    const request: ChatRequest = {
      messages: built.messages,
      thinking: thinkingOn ? { enabled: true, budgetTokens: profile.thinking.toggleBudgetTokens } : { enabled: false },
      // Answers from files are not creative writing.
      sampling: docs.passages.length > 0 ? GROUNDED_SAMPLING : profile.sampling,
      maxTokens: profile.answerReserveTokens,
    };
    const usedSources = input.usedSources || docs.sources.length > 0;
    // Only what the files bear out reaches the screen and the store.
    const checker = docs.passages.length > 0 ? new GroundingChecker(buildCorpus(docs.passages, docs.question)) : null;

    // The baseline is read while the model and the answer row are prepared; it is
    // in before the engine is asked and before any metrics record.
    const baseline: Promise<void> = this.memory ? this.memory.resetPeak().catch(() => undefined) : Promise.resolve();
    const started = this.clock.now();
    const record = (outcome: AnswerOutcome, loadMs: number | null, result: ChatResult | null): Promise<AnswerMetrics> =>
      this.recordMetrics({
        baseline,
        outcome,
        modelId,
        loadMs,
        result,
        estimatedPromptTokens: built.estimatedPromptTokens,
        started,
        contextCap: contextTokens,
        usedSources,
        thinking: thinkingOn,
      });

    // The model, unless the answer was stopped before it was needed.
    const vision = { needsVision: built.needsVision };
    let loadMs: number | null = null;
    if (!run.stopRequested) {
      if (this.runtime.needsLoad(modelId, vision)) emit({ type: "stage", stage: "starting_model" });
      try {
        const prepared = await this.runtime.prepareChat(modelId, vision);
        loadMs = prepared.loadMs;
        if (loadMs !== null) emit({ type: "loading_model", loadMs, fellBackToCpu: prepared.fellBackToCpu });
      } catch (e) {
        await record("failed", null, null);
        await this.runtime.recordFailure("load", e, modelId).catch(() => undefined);
        emit({ type: "error", error: modelError(e, "load") });
        return;
      }
    }
    if (!run.stopRequested && !built.needsVision && this.runtime.preparePrompt) {
      await this.runtime.preparePrompt(request).catch(() => undefined);
    }

    // A new answer is stored before it streams, so a crash leaves what was checkpointed.
    // An answer written again takes the old one's place only once it has words of its
    // own: a load that fails, a stop or a crash before then leaves the old turns as they were.
    const row: { message: Message | null; sourcesSaved: number } = { message: null, sourcesSaved: 0 };
    const place = async (): Promise<Message> => {
      if (row.message) return row.message;
      if (input.replacing !== undefined) await store.truncateFrom(input.replacing);
      const stored = await store.appendMessage(input.threadId, {
        role: "assistant",
        parts: [{ type: "text", text: "" }],
        status: "interrupted",
        modelId,
        modelLabel: profile.label,
      });
      if (docs.sources.length > 0 && this.documents) {
        await this.documents.saveSources(stored.id, docs.sources).then(
          () => (row.sourcesSaved = docs.sources.length),
          () => undefined,
        );
      }
      row.message = stored;
      return stored;
    };
    const placeFailed = async (e: unknown): Promise<void> => {
      await this.runtime.recordFailure("generate", e, modelId).catch(() => undefined);
      emit({ type: "error", error: storageError(e) });
    };
    if (input.replacing === undefined) {
      try {
        await place();
      } catch (e) {
        await placeFailed(e);
        return;
      }
    }

    let text = "";
    let reasoning = "";
    let result: ChatResult | null = null;
    let failure: ChatError | null = null;
    let storeFailure: { error: unknown } | null = null;
    const writes: { checkpoints: Checkpoints | null } = { checkpoints: null };
    const checkpoint = (): void => {
      if (row.message) {
        writes.checkpoints ??= new Checkpoints(store, row.message.id, this.clock, this.config.checkpointMs, streamStart);
        writes.checkpoints.consider(text, reasoning);
      }
    };
    trace("answer row stored");
    let streamStart = this.clock.now();
    let begun = false;
    await baseline;
    try {
      if (!run.stopRequested) {
        this.runtime.beginGeneration();
        begun = true;
        run.phase = "generating";
        streamStart = this.clock.now();
        const engine = this.runtime.chatEngine();
        for await (const event of engine.chat(request)) {
          if (event.type === "done") {
            result = event.result;
            continue;
          }
          if (event.text === "") continue;
          if (row.message === null) {
            try {
              await place();
            } catch (e) {
              storeFailure = { error: e };
              await engine.abort().catch(() => undefined);
              break;
            }
          }
          if (event.type === "token") {
            const shown = checker ? checker.push(event.text) : event.text;
            if (shown !== "") {
              text += shown;
              emit({ type: "token", text: shown });
            }
          } else {
            reasoning += event.text;
            emit({ type: "reasoning", text: event.text });
          }
          checkpoint();
        }
      }
    } catch (e) {
      failure = modelError(e, "generate");
      await this.runtime.recordFailure("generate", e, modelId).catch(() => undefined);
    } finally {
      // What the checker still held, and its note when something was left out.
      const rest = checker && !storeFailure ? checker.finish() : "";
      if (rest !== "") {
        text += rest;
        emit({ type: "token", text: rest });
      }
      run.phase = "finishing";
      if (begun) this.runtime.endGeneration();
    }
    if (storeFailure) {
      await placeFailed(storeFailure.error);
      return;
    }

    let status: Message["status"];
    let outcome: AnswerOutcome;
    if (failure) {
      status = "failed";
      outcome = "failed";
    } else if (result === null || result.stopReason === "aborted" || result.stopReason === "context_full") {
      status = "interrupted";
      outcome = run.stopRequested ? "stopped" : "interrupted";
    } else {
      status = "complete";
      outcome = "ok";
    }

    const finalText = checker ? checker.result().text : result !== null ? result.text : text;
    const finalReasoning = result !== null ? result.reasoning : reasoning;

    // An answer written again that got no words of its own replaces nothing, unless it finished.
    if (row.message === null && (status === "complete" || finalText !== "" || finalReasoning !== "")) {
      try {
        await place();
      } catch (e) {
        await placeFailed(e);
        return;
      }
    }
    const placed = row.message as Message | null;
    if (placed === null) {
      await record(outcome, loadMs, result);
      if (failure) emit({ type: "error", error: failure });
      return;
    }

    const parts: MessagePart[] = [{ type: "text", text: finalText }];
    await writes.checkpoints?.drain();
    await store.updateMessage(placed.id, { parts, reasoning: finalReasoning, status });

    // The sources become the passages the answer drew on.
    let grounding: Grounding | undefined;
    if (checker) {
      let sourcesUsed = row.sourcesSaved;
      if (this.documents) {
        const used = selectSources(withoutClosingNote(finalText), docs.passages, docs.question);
        await this.documents.saveSources(placed.id, used.map(sourceOfPassage)).then(
          () => (sourcesUsed = used.length),
          () => undefined,
        );
      }
      const checked = checker.result();
      grounding = {
        checked: checked.checked,
        dropped: checked.dropped.map(({ reason, detail, sentence }) => ({ reason, detail, sentence })),
        sourcesUsed,
        passagesRead: docs.passages.length,
      };
    }

    const metrics = await record(outcome, loadMs, result);
    let metricsId: string | null = null;
    if (metrics.id !== undefined) {
      metricsId = metrics.id;
      await store.updateMessage(placed.id, { metricsId });
    }
    const message: Message = { ...placed, parts, reasoning: finalReasoning, status, metricsId };

    if (failure) {
      emit({ type: "error", error: failure, message });
      return;
    }
    if (result?.stopReason === "context_full") emit({ type: "context_full" });
    const timings: AnswerTimings | undefined =
      result && result.timingsReported
        ? {
            promptEvalTokens: Math.max(0, result.metrics.promptTokens - result.metrics.cachedTokens),
            cachedTokens: result.metrics.cachedTokens,
            promptMs: result.metrics.promptMs,
            generationMs: result.metrics.generationMs,
          }
        : undefined;
    emit({ type: "done", message, metrics, ...(grounding ? { grounding } : {}), ...(timings ? { timings } : {}) });
  }

  /** Quoted clauses stored as the answer, without a model. */
  private async answerFromClauses(input: AnswerInput, answer: ClauseAnswer, profile: ChatProfile, contextCap: number, emit: Emit): Promise<void> {
    const { store } = input;
    const started = this.clock.now();
    const text = clauseAnswerText(answer.items);
    const parts: MessagePart[] = [{ type: "text", text }, clausesPartOf(answer)];
    let stored: Message;
    try {
      if (input.replacing !== undefined) await store.truncateFrom(input.replacing);
      stored = await store.appendMessage(input.threadId, {
        role: "assistant",
        parts,
        status: "complete",
        modelId: input.modelId,
        modelLabel: profile.label,
      });
    } catch (e) {
      emit({ type: "error", error: storageError(e) });
      return;
    }
    const sources = clauseSources(answer.items);
    let sourcesUsed = 0;
    if (this.documents) {
      await this.documents.saveSources(stored.id, sources).then(
        () => (sourcesUsed = sources.length),
        () => undefined,
      );
    }
    emit({ type: "token", text });
    const elapsed = Math.max(0, Math.round(this.clock.now() - started));
    const metrics = await this.writeMetrics({
      at: this.config.epochNow(),
      modelId: input.modelId,
      outcome: "ok",
      loadMs: null,
      timeToFirstTokenMs: elapsed,
      promptTokens: 0,
      generatedTokens: 0,
      tokensPerSecond: 0,
      promptTokensPerSecond: 0,
      totalMs: elapsed,
      contextUsed: 0,
      contextCap,
      peakMemoryBytes: null,
      usedSources: true,
      thinking: false,
    });
    let message = stored;
    if (metrics.id !== undefined) {
      await store.updateMessage(stored.id, { metricsId: metrics.id });
      message = { ...stored, metricsId: metrics.id };
    }
    const n = answer.items.length;
    emit({ type: "done", message, metrics, grounding: { checked: n, dropped: [], sourcesUsed, passagesRead: n } });
  }

  private async recordMetrics(input: {
    baseline: Promise<void>;
    outcome: AnswerOutcome;
    modelId: ModelId;
    loadMs: number | null;
    result: ChatResult | null;
    estimatedPromptTokens: number;
    started: number;
    contextCap: number;
    usedSources: boolean;
    thinking: boolean;
  }): Promise<AnswerMetrics> {
    const m = input.result?.metrics;
    // Without the engine's own figures the request's estimate stands in for its size.
    const timed = input.result?.timingsReported === true ? m : undefined;
    await input.baseline;
    const peak = this.memory ? await this.memory.peakResidentBytes().catch(() => null) : null;
    const metrics: AnswerMetrics = {
      at: this.config.epochNow(),
      modelId: input.modelId,
      outcome: input.outcome,
      loadMs: input.loadMs,
      timeToFirstTokenMs: m?.timeToFirstTokenMs ?? null,
      promptTokens: timed ? timed.promptTokens : input.estimatedPromptTokens,
      generatedTokens: m?.generatedTokens ?? 0,
      tokensPerSecond: m?.tokensPerSecond ?? 0,
      promptTokensPerSecond: m?.promptTokensPerSecond ?? 0,
      totalMs: Math.max(0, Math.round(this.clock.now() - input.started)),
      contextUsed: timed ? timed.contextUsed : input.estimatedPromptTokens,
      contextCap: input.contextCap,
      peakMemoryBytes: peak,
      usedSources: input.usedSources,
      thinking: input.thinking,
    };
    return this.writeMetrics(metrics);
  }

  /** Records and prunes; the record comes back with its id, or without one when it was not stored. */
  private async writeMetrics(metrics: AnswerMetrics): Promise<AnswerMetrics> {
    if (!this.metrics || !this.config.recordMetrics) return metrics;
    let recorded: AnswerMetrics;
    try {
      recorded = await this.metrics.record(metrics);
    } catch {
      return metrics;
    }
    // The record stands even when the pruning fails; it only runs again next time.
    await this.metrics.prune(this.config.metricsRetention).catch(() => undefined);
    return recorded;
  }
}

/** Writes the partial answer at most once per interval, one write after another. */
class Checkpoints {
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly store: ThreadStore,
    private readonly messageId: string,
    private readonly clock: ChatClock,
    private readonly intervalMs: number,
    /** Intervals count from the start of streaming. */
    private last: number,
  ) {}

  consider(text: string, reasoning: string): void {
    const now = this.clock.now();
    if (now - this.last < this.intervalMs) return;
    this.last = now;
    this.chain = this.chain
      .then(() => this.store.updateMessage(this.messageId, { parts: [{ type: "text", text }], reasoning }))
      .catch(() => undefined);
  }

  drain(): Promise<void> {
    return this.chain;
  }
}

export function createChatService(deps: ChatServiceDeps): ChatPipeline {
  return new ChatPipeline(deps);
}
