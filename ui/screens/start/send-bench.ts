// The app itself, driven from inside the page: types a question, presses Enter and
// times the first word of the answer on screen, then stops it and starts a new chat.
// The first send also starts the engine. Figures go to the console as one JSON line,
// so a window without a test driver can be measured as well as a browser page.
//
// With tmp/send-bench.json naming a document in tmp/, every run also asks the same
// question with that document attached through the composer (its attach menu, the
// app's reader and indexing); only the system's file dialog is left out, its answer
// being the document. The question then is the one the options give.
import type { NativeBridge } from "../../bridge";
import { setTraceRecorder } from "../../bridge/trace";
import { LEFT_OUT_NOTE, NOT_FOUND_TEXT } from "../../answering/grounding";
import type { AnswerMetrics } from "../../data";
import type { AppServices, AppStart } from "../shell/app-services";

export const SEND_BENCH_OPTIONS = "send-bench.json";

export interface SendBenchOptions {
  question?: string;
  /** A text or markdown file in tmp/ attached before each grounded send. */
  document?: string;
  /** After the runs, one more answer is left to stream to its end and its words per second drawn are measured. */
  stream?: boolean;
  /** Chats stored before the runs, as a long-used app has them: this many chats of this many messages. */
  history?: { chats: number; messages: number; /** The runs send into the first of them instead of new chats. */ into?: boolean };
}

/** The app's own record of an answer: the engine's first token (wall clock), its speed and counts. */
export type EngineRecord = Pick<AnswerMetrics, "timeToFirstTokenMs" | "generatedTokens" | "tokensPerSecond" | "promptTokens">;

export interface SendFigures {
  question: string;
  coldMs: number;
  runsMs: number[];
  runsEngine: EngineRecord[];
  /** Per run: when each moment on the way to the first word came, in ms from Enter. */
  runsMoments: Record<string, number>[];
  /** The same question with the document attached and read (reading not counted). */
  groundedMs?: number[];
  /** Attach to the document read and indexed, per grounded run. */
  readMs?: number[];
  groundedEngine?: EngineRecord[];
  /** One answer written whole, drawn as it streams. */
  stream?: StreamFigures;
  /** The first words a grounded answer showed, to tell a kept answer from a dropped one. */
  groundedFirstWords?: string;
  /** The same send made by the chat service alone, the screen left out: to its first word, and the moments on the way. */
  pipelineMs: number[];
  pipelineMoments: Record<string, number>[];
}

const QUESTION = "Tell me about the lighthouse by the sea.";
const q = <T extends Element>(selector: string) => document.querySelector<T>(selector);
const frame = () => new Promise<number>((resolve) => requestAnimationFrame(() => resolve(performance.now())));

async function until<T>(test: () => T | null | undefined | false, what: string, timeoutMs = 120_000): Promise<T> {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const v = test();
    if (v) return v;
    if (performance.now() > end) throw new Error(`no ${what} after ${timeoutMs / 1000} s`);
    await frame();
  }
}

async function untilAsync<T>(test: () => Promise<T | null>, what: string, timeoutMs = 30_000): Promise<T> {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (performance.now() > end) throw new Error(`no ${what} after ${timeoutMs / 1000} s`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The answer a send makes is the one after those the chat showed before it.
const answersNow = () => document.querySelectorAll(".msg.answer").length;
const answerText = (at: number) => (document.querySelectorAll(".msg.answer")[at]?.querySelector(".md")?.textContent ?? "").trim();

/** Types the question and presses Enter; resolves with the moment of the key. */
async function press(question: string, before: () => void = () => undefined): Promise<number> {
  const field = await until(() => q<HTMLTextAreaElement>('textarea[aria-label="Message"]'), "message field");
  // React sees a value only through the element's own setter and an input event.
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(field, question);
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => !q<HTMLButtonElement>('button[aria-label="Send"]')?.disabled, "Send button to press");
  before();
  const start = performance.now();
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
  return start;
}

/** Milliseconds from the Enter key to the first answer text drawn, that text, and the moments on the way. */
async function sendOnce(question: string): Promise<{ ms: number; text: string; moments: Record<string, number> }> {
  // The moments the app passes on the way, first time each, from the Enter key.
  const moments: Record<string, number> = {};
  const before = answersNow();
  let start = 0;
  const at = (moment: string) => {
    moments[moment] ??= performance.now() - start;
  };
  const inPage = new MutationObserver(() => {
    if (answerText(before)) at("word in the page");
  });
  start = await press(question, () => {
    setTraceRecorder(at);
    inPage.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  at("Enter handled");
  // The next task: what the key set off synchronously (React's render of it) is done.
  setTimeout(() => at("Enter's own work done"), 0);
  // A checked answer can come whole at its end, the streaming mark already gone: any answer text counts.
  // A checked answer of one long sentence shows only once it is written whole.
  const text = await until(() => answerText(before), "answer text", 900_000);
  const ms = performance.now() - start;
  inPage.disconnect();
  setTraceRecorder(null);
  q<HTMLButtonElement>('button[aria-label="Stop answer"]')?.click();
  await until(() => q('button[aria-label="Send"]'), "end of the answer");
  return { ms, text, moments };
}

/**
 * The send the screen makes, made directly on the chat service with nothing drawn:
 * what the writes, the bus and the engine take by themselves. The answer is stopped
 * at its first word.
 */
async function pipelineOnce(chat: AppServices["chat"], question: string, into: string | null): Promise<{ ms: number; moments: Record<string, number> }> {
  const moments: Record<string, number> = {};
  const start = performance.now();
  setTraceRecorder((moment) => {
    moments[moment] ??= performance.now() - start;
  });
  let ms: number | null = null;
  let threadId: string | null = into;
  try {
    const stream = chat.send({ threadId: into, text: question, images: [], documents: [], modelId: "core", thinking: false, temporary: false });
    for await (const event of stream) {
      if (event.type === "thread") threadId = event.threadId;
      if (event.type === "error") throw new Error(event.error.message);
      if (event.type === "token" && ms === null) {
        ms = performance.now() - start;
        setTraceRecorder(null);
        void chat.stop(threadId);
      }
    }
  } finally {
    setTraceRecorder(null);
  }
  if (ms === null) throw new Error("the chat service gave no word");
  return { ms, moments };
}

/** Words as the screen shows them, counted the way the engine's side counts them. */
export const countWords = (text: string): number => text.split(/\s+/).filter((w) => w !== "").length;

export interface StreamFigures {
  words: number;
  /** From the first words drawn to the last, in ms. */
  spanMs: number;
  wordsPerSecond: number;
  /** The engine's stream as it reached the page: events, and from the first to the last, in ms. */
  chunks: number;
  chunksSpanMs: number;
  /** The app's own record of that answer: the engine's speed while the window drew it. */
  engine?: EngineRecord;
}

/** One answer written whole: words drawn per second between the first frame with words and the last change. */
async function streamOnce(question: string): Promise<StreamFigures> {
  const arrivals: number[] = [];
  const before = answersNow();
  await press(question, () =>
    setTraceRecorder((moment) => {
      if (moment === "engine-chunk arrived") arrivals.push(performance.now());
    }),
  );
  let first: [number, number] | null = null;
  let last: [number, number] | null = null;
  let writing = false;
  for (;;) {
    const now = await frame();
    const words = countWords(answerText(before));
    if (words > 0 && (last === null || words !== last[1])) {
      last = [now, words];
      first ??= last;
    }
    // Send comes back when the answer ends; before the Enter key is taken it is still there.
    writing ||= q('button[aria-label="Stop answer"]') !== null;
    if (writing && q('button[aria-label="Send"]')) break;
    if (first !== null && now - first[0] > 900_000) throw new Error("the answer did not end within 15 minutes");
  }
  setTraceRecorder(null);
  if (first === null || last === null || last[0] === first[0]) {
    throw new Error(`the answer showed no stream of words (first ${JSON.stringify(first)}, last ${JSON.stringify(last)}, ${arrivals.length} events)`);
  }
  const spanMs = last[0] - first[0];
  const chunksSpanMs = arrivals.length > 1 ? arrivals[arrivals.length - 1]! - arrivals[0]! : 0;
  return { words: last[1], spanMs, wordsPerSecond: ((last[1] - first[1]) * 1000) / spanMs, chunks: arrivals.length, chunksSpanMs };
}

/** Attaches the document through the composer's menu; resolves with the time until it is read. */
async function attach(): Promise<number> {
  const start = performance.now();
  q<HTMLButtonElement>('button[aria-label="Add photos and files"]')?.click();
  const item = await until(() => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.startsWith("Document")), "Document in the attach menu");
  item.click();
  const chip = await until(() => q('.chip[data-status]:not([data-status="reading"])'), "read document");
  const status = chip.getAttribute("data-status");
  if (status !== "ready") throw new Error(`the document was not read: ${status} ${chip.textContent ?? ""}`);
  return performance.now() - start;
}

function newChat(): Promise<Element> {
  [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.startsWith("New chat"))?.click();
  return until(() => q(".empty-chat"), "new chat");
}

/** The bridge as the app gets it, except that the file picker answers with `file`. */
function pickingFile(native: NativeBridge, file: { name: string; path: string; sizeBytes: number; mimeType: string }): NativeBridge {
  return new Proxy(native, {
    get(target, key) {
      if (key === "pickFiles") return async () => [{ ...file }];
      const v: unknown = Reflect.get(target, key, target);
      return typeof v === "function" ? (v as (...a: unknown[]) => unknown).bind(target) : v;
    },
  });
}

/** Reads the options left in tmp/ and hands the app a picker that answers with their document. */
function withOptions(start: AppStart, found: (options: SendBenchOptions, services: AppServices) => void): AppStart {
  return async () => {
    const outcome = await start();
    if (!outcome.ok) return outcome;
    const services = outcome.services;
    const tmp = `${services.dirs.base}/tmp`;
    const text = await services.native.fsReadText(`${tmp}/${SEND_BENCH_OPTIONS}`).catch(() => null);
    const options = text ? (JSON.parse(text) as SendBenchOptions) : {};
    found(options, services);
    if (!options.document) return outcome;
    const path = `${tmp}/${options.document}`;
    const stat = await services.native.fsStat(path);
    if (stat === null) throw new Error(`${path} is missing`);
    const mimeType = /\.(md|markdown)$/i.test(options.document) ? "text/markdown" : "text/plain";
    const native = pickingFile(services.native, { name: options.document, path, sizeBytes: stat.size, mimeType });
    return { ok: true, services: { ...services, native } };
  };
}

const HISTORY_ANSWER = [
  "Here is what I found, in short:",
  "",
  "- **The tower** was built in 1874 and still stands at the harbour mouth.",
  "- Its lamp turned by clockwork until 1961; a keeper wound it every four hours.",
  "- The station was automated later, and the keeper's house is now a small museum.",
  "",
  "If you want, I can tell you more about the keepers' lives or about the lamp itself.",
].join("\n");

const HISTORY_TITLE = (c: number) => `Earlier chat ${c + 1} about lighthouses and harbours`;

/** Stores chats as a long-used app has them, then lists them the way a new chat does; the first chat's id. */
async function seedHistory(services: AppServices, history: { chats: number; messages: number }): Promise<string> {
  const store = services.stores.conversations;
  let first = "";
  for (let c = history.chats - 1; c >= 0; c--) {
    const thread = await store.createThread(HISTORY_TITLE(c));
    if (c === 0) first = thread.id;
    for (let m = 0; m < history.messages; m++) {
      const user = m % 2 === 0;
      await store.appendMessage(thread.id, { role: user ? "user" : "assistant", parts: [{ type: "text", text: user ? `Question ${m / 2 + 1}: ${QUESTION}` : HISTORY_ANSWER }] });
    }
  }
  await newChat();
  return first;
}

/** Opens a stored chat from the sidebar; resolves once it is the chat on screen, ready for a question. */
async function openStored(title: string): Promise<Element> {
  const row = (sel: string) => [...document.querySelectorAll<HTMLButtonElement>(sel)].find((b) => b.textContent === title);
  // The list may still be being read after the last answer ended.
  (await until(() => row("button.history-open"), `"${title}" in the list`)).click();
  return until(() => row('button.history-open[aria-current="page"]') && q('button[aria-label="Send"]'), `chat "${title}"`);
}

/** One send, with the app's own record of the answer it started. */
async function sendRecorded(
  metrics: AppServices["stores"]["metrics"],
  question: string,
): Promise<{ ms: number; text: string; moments: Record<string, number>; engine: EngineRecord }> {
  const before = (await metrics.recent(1))[0]?.id;
  const { ms, text, moments } = await sendOnce(question);
  // The record is written as the run ends, which may be after the screen settles.
  const m = await untilAsync(async () => {
    const [newest] = await metrics.recent(1);
    return newest && newest.id !== before ? newest : null;
  }, "record of the answer");
  return { ms, text, moments, engine: { timeToFirstTokenMs: m.timeToFirstTokenMs, generatedTokens: m.generatedTokens, tokensPerSecond: m.tokensPerSecond, promptTokens: m.promptTokens } };
}

/** Shows the app with `show`, started by `start`, then measures it. */
export async function runSendBench(start: AppStart, show: (start: AppStart) => void, runs = 9): Promise<void> {
  let options: SendBenchOptions = {};
  let services: AppServices | null = null;
  show(
    withOptions(start, (o, s) => {
      options = o;
      services = s;
    }),
  );
  try {
    await until(() => q('textarea[aria-label="Message"]'), "chat screen");
    const metrics = (services as AppServices | null)?.stores.metrics;
    if (!metrics) throw new Error("the app started without its services");
    const history = options.history;
    const stored = history ? await seedHistory((services as AppServices | null)!, history) : null;
    const into = history?.into ? stored : null;
    const next = () => (into ? openStored(HISTORY_TITLE(0)) : newChat());
    const question = options.question ?? QUESTION;
    const grounded = options.document !== undefined;
    const { ms: coldMs } = await sendOnce(question);
    const figures: SendFigures = { question, coldMs, runsMs: [], runsEngine: [], runsMoments: [], pipelineMs: [], pipelineMoments: [], ...(grounded ? { groundedMs: [], readMs: [], groundedEngine: [] } : {}) };
    for (let i = 0; i < runs; i++) {
      await next();
      const plain = await sendRecorded(metrics, question);
      figures.runsMs.push(plain.ms);
      figures.runsEngine.push(plain.engine);
      figures.runsMoments.push(plain.moments);
      if (!grounded) continue;
      // A fresh chat each time: a sent document belongs to its chat.
      await newChat();
      figures.readMs!.push(await attach());
      const { ms, text, engine } = await sendRecorded(metrics, question);
      // The check dropped the answer: the screen shows the files' verdict, not its words.
      if (text === NOT_FOUND_TEXT || text.startsWith(LEFT_OUT_NOTE)) throw new Error(`the check kept no words of the answer: ${text}`);
      figures.groundedMs!.push(ms);
      figures.groundedEngine!.push(engine);
      figures.groundedFirstWords ??= text.slice(0, 120);
    }
    const chat = (services as AppServices | null)!.chat;
    for (let i = 0; i < runs; i++) {
      const { ms, moments } = await pipelineOnce(chat, question, into);
      figures.pipelineMs.push(ms);
      figures.pipelineMoments.push(moments);
    }
    if (options.stream) {
      await next();
      const before = (await metrics.recent(1))[0]?.id;
      console.info("velmora stream: start");
      figures.stream = await streamOnce(question);
      console.info("velmora stream: end");
      const m = await untilAsync(async () => {
        const [newest] = await metrics.recent(1);
        return newest && newest.id !== before ? newest : null;
      }, "record of the streamed answer");
      figures.stream.engine = { timeToFirstTokenMs: m.timeToFirstTokenMs, generatedTokens: m.generatedTokens, tokensPerSecond: m.tokensPerSecond, promptTokens: m.promptTokens };
    }
    console.info(`velmora send-bench: ${JSON.stringify(figures)}`);
  } catch (e) {
    console.info(`velmora send-bench: failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}
