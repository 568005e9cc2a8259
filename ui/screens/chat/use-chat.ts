// Drives the chat pipeline for the screen: starts answers, follows their event
// streams while their chat is on screen, and reloads what they stored.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { flushSync } from "react-dom";
import {
  SETTING_CONVERSATION_MEMORY,
  SETTING_PHOTO_READ_SECONDS,
  SETTING_START_COLD_SECONDS,
  SETTING_START_WARM_SECONDS,
  contextCapOf,
  readTimings,
  recordTiming,
  type DocumentPart,
  type ModelId,
} from "../../data";
import { PROFILES } from "../../inference";
import type { ChatEvent } from "../../answering/chat-types";
import type { EventStream } from "../../inference";
import type { AppServices } from "../shell/app-services";
import { chatReducer, initialChatView, wantsDiagnosis, type ChatView } from "./chat-state";
import { startText } from "./estimates";
import type { SourcesPort } from "./sources";

export const RETRYING = "Retrying…";
export const BACKGROUND_RELOAD_MS = 1500;

// Nothing new may start while the open chat has an answer being written, here or by an earlier stream.
const busy = (v: ChatView) => v.status !== "idle" || v.backgroundWriting;

// "Since the app started": the first model start of this page pays the cold start.
let modelStartedThisRun = false;

export interface ChatControls {
  view: ChatView;
  /** An answer is being written for the open chat, by this screen or an earlier stream. */
  writing: boolean;
  /** `images`: paths of stored photos; `stage`: the waiting text to show first. */
  send(text: string, documents?: DocumentPart[], images?: string[], stage?: string | null): boolean;
  /** The model id is given when it was chosen in the same step (no render in between). */
  retry(modelId?: ModelId): void;
  regenerate(messageId: string): void;
  stop(): Promise<void>;
  open(threadId: string | null, temporary?: boolean): Promise<void>;
  setModel(id: ModelId): void;
  setThinking(on: boolean): void;
  dismissNotice(): void;
  lowerContext(): Promise<void>;
}

/** `sources`: where the stored sources of answers are read; null shows none. */
/** The shortest time between two draws of an answer being written. */
const STREAM_DRAW_MS = 50;

/** Runs `fn` before the next frame is drawn (soon, where nothing draws frames). */
function nextFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
}

export function useChat(
  services: AppServices,
  initialModel: ModelId,
  crashNotice: string | null,
  onChanged: () => void,
  sources: SourcesPort | null = null,
  /** A chat this screen's send just made, for the list to show at once without reading it back. */
  onCreated?: (thread: { id: string; title: string }) => void,
): ChatControls {
  const [view, dispatch] = useReducer(chatReducer, initialChatView(initialModel, crashNotice));
  const viewRef = useRef(view);
  viewRef.current = view;
  const counter = useRef(0);
  const active = useRef(new Set<string>());
  // The chat as open() or the stream last named it, drawn or not (the view ref only follows renders).
  const shown = useRef<string | null>(null);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  const createdHere = useRef(onCreated);
  createdHere.current = onCreated;
  const store = services.stores.conversations;
  // Opens asked for, newest last: only the newest may take the screen when its read ends.
  const opening = useRef(0);
  // Streams this screen follows. While any runs, a window sent to the background
  // keeps the answer going instead of cutting it short.
  const following = useRef(0);
  const keepAnswer = useCallback(
    (delta: number) => {
      following.current += delta;
      services.engine.setKeepAnswerInBackground(following.current > 0);
    },
    [services],
  );

  const load = useCallback(
    async (threadId: string) => {
      const messages = await store.listMessages(threadId);
      const ids = messages.map((m) => m.metricsId).filter((x): x is string => x !== null);
      const records = ids.length > 0 ? await services.stores.metrics.many(ids).catch(() => []) : [];
      return { messages, records };
    },
    [services, store],
  );

  const reload = useCallback(
    async (threadId: string) => {
      const { messages, records } = await load(threadId);
      dispatch({ type: "loaded", threadId, messages, backgroundWriting: active.current.has(threadId) && viewRef.current.status === "idle" });
      dispatch({ type: "metrics", records });
    },
    [load],
  );

  const follow = useCallback(
    async (stream: EventStream<ChatEvent>, stage: string | null, replacing: string | null = null, photo = false) => {
      const mine = counter.current;
      let threadId = viewRef.current.threadId;
      let temporary = viewRef.current.temporary;
      let startedAt: number | null = null;
      // Busy at once: until this dispatch the screen would take a second Enter as another send.
      dispatch({ type: "streamStart", stage, replacing });
      keepAnswer(1);
      if (threadId) active.current.add(threadId);
      // Read only when a model start is shown: a read here would queue before the question's own writes.
      let cold: Promise<number[]> | null = null;
      let worded = false;
      // Words come one event at a time, often many to a frame: after the first, the
      // screen takes them at most once a frame and once every STREAM_DRAW_MS, in order
      // with everything else. Each draw lays the growing answer out again; drawn less
      // often, the page leaves the processor to the engine.
      const queued: { words: { type: "token" | "reasoning"; text: string } | null; frameAsked: boolean; drawnAt: number } = {
        words: null,
        frameAsked: false,
        drawnAt: -Infinity,
      };
      const drawPending = (): void => {
        queued.frameAsked = false;
        const words = queued.words;
        queued.words = null;
        if (words === null) return;
        queued.drawnAt = performance.now();
        if (counter.current === mine) dispatch({ type: "event", event: words });
      };
      const askDraw = (): void => {
        if (queued.frameAsked) return;
        queued.frameAsked = true;
        const wait = queued.drawnAt + STREAM_DRAW_MS - performance.now();
        if (wait > 0) setTimeout(() => nextFrame(drawPending), wait);
        else nextFrame(drawPending);
      };
      // A chat this send made reaches the screen and the list with its question, in one
      // draw: drawn alone, it would hold up the answer to the question's write.
      let held: Extract<ChatEvent, { type: "thread" }> | null = null;
      const showMade = (): void => {
        const made = held;
        held = null;
        if (made === null) return;
        if (counter.current !== mine) {
          if (!made.temporary) changed.current();
          return;
        }
        // A chat made on screen is listed from what the event says; one left behind is read anew.
        if (!made.temporary) createdHere.current?.({ id: made.threadId, title: made.title });
        dispatch({ type: "event", event: made });
      };
      try {
        for await (const event of stream) {
          showMade();
          if (event.type === "thread") {
            threadId = event.threadId;
            temporary = event.temporary;
            active.current.add(threadId);
            if (counter.current === mine) shown.current = threadId;
            if (event.created) {
              held = event;
              continue;
            }
          }
          if (event.type === "loading_model") {
            const seconds = startedAt !== null ? (performance.now() - startedAt) / 1000 : event.loadMs / 1000;
            const key = modelStartedThisRun ? SETTING_START_WARM_SECONDS : SETTING_START_COLD_SECONDS;
            modelStartedThisRun = true;
            void recordTiming(services.stores.settings, key, seconds).catch(() => undefined);
          }
          // How long a photo takes to read here: the wait for its answer's first word.
          if (photo && event.type === "done" && event.metrics.timeToFirstTokenMs != null && event.metrics.timeToFirstTokenMs > 0) {
            void recordTiming(services.stores.settings, SETTING_PHOTO_READ_SECONDS, event.metrics.timeToFirstTokenMs / 1000).catch(() => undefined);
          }
          if (counter.current !== mine) continue;
          if (event.type === "token" || event.type === "reasoning") {
            if (event.type === "token" && !worded) {
              // The first word is drawn now rather than when the scheduler next runs.
              worded = true;
              drawPending();
              flushSync(() => dispatch({ type: "event", event }));
              continue;
            }
            if (queued.words !== null && queued.words.type !== event.type) drawPending();
            queued.words = { type: event.type, text: (queued.words?.text ?? "") + event.text };
            askDraw();
            continue;
          }
          drawPending();
          if (event.type === "stage" && event.stage === "starting_model") {
            startedAt = performance.now();
            cold ??= readTimings(services.stores.settings, SETTING_START_COLD_SECONDS).catch(() => []);
            const coldStarts = await cold;
            if (counter.current !== mine) continue;
            const label = PROFILES[viewRef.current.modelId].label;
            dispatch({ type: "event", event, text: startText(label, !modelStartedThisRun, coldStarts) });
            continue;
          }
          if (event.type === "error" && wantsDiagnosis(event.error)) {
            // The card waits for its diagnosis: shown at once it would flash a
            // generic title and the wrong button first.
            const diagnosis = await services.engine.diagnose(event.error, viewRef.current.modelId).catch(() => null);
            if (counter.current !== mine) continue;
            dispatch({ type: "event", event });
            if (diagnosis) dispatch({ type: "diagnosis", diagnosis });
            continue;
          }
          dispatch({ type: "event", event });
        }
      } catch (e) {
        showMade();
        drawPending();
        if (counter.current === mine) {
          dispatch({ type: "event", event: { type: "error", error: { kind: "storage", message: "Velmora could not read or write the conversation." } } });
        }
        console.error(e);
      } finally {
        showMade();
        drawPending();
        keepAnswer(-1);
        if (threadId) active.current.delete(threadId);
        if (counter.current === mine) dispatch({ type: "streamEnd" });
        if (threadId && !temporary && shown.current === threadId) await reload(threadId).catch(() => undefined);
        changed.current();
      }
    },
    [services, reload, keepAnswer],
  );

  const idle = view.status === "idle";
  const threadId = view.threadId;

  const send = useCallback(
    (text: string, documents: DocumentPart[] = [], images: string[] = [], stage: string | null = null): boolean => {
      const v = viewRef.current;
      if (busy(v) || (text.trim() === "" && documents.length === 0 && images.length === 0)) return false;
      const stream = services.chat.send({
        threadId: v.threadId,
        text,
        images,
        documents,
        modelId: v.modelId,
        thinking: v.thinking && v.modelId === "pro",
        temporary: v.temporary,
      });
      void follow(stream, stage, null, images.length > 0);
      return true;
    },
    [services, follow],
  );

  const retry = useCallback(
    (chosen?: ModelId) => {
      const v = viewRef.current;
      if (busy(v) || !v.threadId) return;
      const modelId = chosen ?? v.modelId;
      // A retry writes the last answer again, if the chat ends with one.
      const last = v.messages[v.messages.length - 1];
      const replacing = last?.role === "assistant" ? last.id : null;
      void follow(services.chat.retry({ threadId: v.threadId, modelId, thinking: v.thinking && modelId === "pro" }), RETRYING, replacing);
    },
    [services, follow],
  );

  const regenerate = useCallback(
    (messageId: string) => {
      const v = viewRef.current;
      if (busy(v) || !v.threadId) return;
      void follow(
        services.chat.regenerate({ threadId: v.threadId, messageId, modelId: v.modelId, thinking: v.thinking && v.modelId === "pro" }),
        RETRYING,
        messageId,
      );
    },
    [services, follow],
  );

  const open = useCallback(
    async (id: string | null, temporary = false) => {
      if (id !== null && id === viewRef.current.threadId) {
        await reload(id).catch(() => undefined);
        return;
      }
      const request = ++opening.current;
      if (id === null) {
        counter.current += 1;
        shown.current = null;
        dispatch({ type: "open", threadId: null, messages: [], temporary, backgroundWriting: false });
        return;
      }
      const wasWriting = active.current.has(id);
      // The chat is read before the screen lets go of the one shown: a read that fails
      // leaves that chat on screen, still following its answer.
      const { messages, records } = await load(id);
      if (opening.current !== request) return;
      counter.current += 1;
      shown.current = id;
      dispatch({ type: "open", threadId: id, messages, temporary: false, backgroundWriting: active.current.has(id) });
      dispatch({ type: "metrics", records });
      // The answer ended while the chat was being read: what was read may predate its final text.
      if (wasWriting && !active.current.has(id)) await reload(id).catch(() => undefined);
    },
    [load, reload],
  );

  // The sources are read again whenever the chat's answers change, also when one
  // finishes: its sources become those it used.
  const answers =
    view.threadId !== null && !view.temporary
      ? view.messages
          .filter((m) => m.role === "assistant")
          .map((m) => `${m.id} ${m.status}`)
          .join("\n")
      : "";
  useEffect(() => {
    const id = view.threadId;
    if (!sources || id === null || answers === "") return;
    let live = true;
    const ids = answers.split("\n").map((x) => x.split(" ")[0]!);
    // A failed read leaves the answers without chips.
    sources.load(ids).then(
      (found) => live && dispatch({ type: "sources", threadId: id, sources: found }),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [sources, answers, view.threadId]);

  // Checkpointed text of an answer an earlier stream is still writing.
  useEffect(() => {
    if (!view.backgroundWriting || !idle || !threadId) return;
    const t = setInterval(() => void reload(threadId).catch(() => undefined), BACKGROUND_RELOAD_MS);
    return () => clearInterval(t);
  }, [view.backgroundWriting, idle, threadId, reload]);

  return {
    view,
    writing: busy(view),
    send,
    retry,
    regenerate,
    // The answer of the chat on screen, not whichever runs: another chat's answer may be ahead of it.
    // The chat as the stream last said, which a draw may not have shown yet.
    stop: () => services.chat.stop(shown.current),
    open,
    setModel: (modelId) => dispatch({ type: "model", modelId }),
    setThinking: (on) => dispatch({ type: "thinking", on }),
    dismissNotice: () => dispatch({ type: "notice", notice: null }),
    lowerContext: async () => {
      await services.stores.settings.set(SETTING_CONVERSATION_MEMORY, "short");
      services.engine.setContextCap(contextCapOf("short"));
    },
  };
}
