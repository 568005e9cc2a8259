import { describe, expect, it } from "vitest";
import type { AnswerMetrics, Message } from "../../data";
import type { Diagnosis } from "../../inference";
import { FULL_NOTICE, chatReducer, initialChatView, wantsDiagnosis, type ChatAction, type ChatView } from "./chat-state";
import { composerRows, sendsOnEnter } from "./composer-rows";
import { duration, photoText, promptSpeed, startText, upperMedian } from "./estimates";
import { answerDetails, buildItems, displayName, errorCard, formatSize } from "./message-items";
import { suggestionsFor } from "./suggestions";

let seq = 0;
const msg = (role: "user" | "assistant", text: string, extra: Partial<Message> = {}): Message => ({
  id: `m${++seq}`,
  threadId: "t1",
  role,
  parts: [{ type: "text", text }],
  reasoning: "",
  status: "complete",
  modelLabel: role === "assistant" ? "Velmora Core" : null,
  modelId: role === "assistant" ? "core" : null,
  createdAt: seq,
  metricsId: null,
  ...extra,
});
const metrics = (outcome: AnswerMetrics["outcome"], extra: Partial<AnswerMetrics> = {}): AnswerMetrics => ({
  id: "1",
  at: 0,
  modelId: "core",
  outcome,
  loadMs: null,
  timeToFirstTokenMs: 1234,
  promptTokens: 10,
  generatedTokens: 40,
  tokensPerSecond: 12,
  promptTokensPerSecond: 100,
  totalMs: 100,
  contextUsed: 10,
  contextCap: 4096,
  peakMemoryBytes: null,
  usedSources: false,
  thinking: false,
  ...extra,
});
const run = (actions: ChatAction[], from: ChatView = initialChatView("core")) => actions.reduce(chatReducer, from);

describe("following an answer", () => {
  it("streams tokens into one growing answer and ends with the stored message", () => {
    const user = msg("user", "Hi");
    const answer = msg("assistant", "Hello there");
    let v = run([
      { type: "streamStart", stage: null },
      { type: "event", event: { type: "thread", threadId: "t1", title: "Hi", created: true, temporary: false } },
      { type: "event", event: { type: "user_message", message: user } },
      { type: "event", event: { type: "stage", stage: "starting_model" }, text: "Starting Velmora Core…" },
    ]);
    expect(v.threadId).toBe("t1");
    expect(v.status).toBe("loading_model");
    expect(buildItems(v).at(-1)).toMatchObject({ kind: "answer", reading: true, readingLabel: "Starting Velmora Core…" });
    v = run([
      { type: "event", event: { type: "loading_model", loadMs: 900, fellBackToCpu: false } },
      { type: "event", event: { type: "token", text: "Hel" } },
      { type: "event", event: { type: "token", text: "lo" } },
    ], v);
    expect(v.status).toBe("generating");
    expect(buildItems(v).map((i) => [i.kind, i.kind === "answer" ? i.text : null])).toEqual([
      ["user", null],
      ["answer", "Hello"],
    ]);
    v = run([{ type: "event", event: { type: "done", message: answer, metrics: metrics("ok") } }, { type: "streamEnd" }], v);
    const items = buildItems(v);
    expect(items).toHaveLength(2);
    expect(items[1]).toMatchObject({ id: answer.id, text: "Hello there", showActions: true, writing: false });
    expect(v.metrics[answer.id]?.outcome).toBe("ok");
  });

  it("shows the remembered reading text again once the model is loaded", () => {
    const v = run([
      { type: "streamStart", stage: null },
      { type: "event", event: { type: "stage", stage: "nothing_found" } },
      { type: "event", event: { type: "stage", stage: "starting_model" }, text: "Starting Velmora Core…" },
      { type: "event", event: { type: "loading_model", loadMs: 10, fellBackToCpu: false } },
    ]);
    expect(v.stage).toBe("Nothing in your files matched. Answering without them…");
  });

  it("keeps the failed answer with its own card, then the current error's card last", () => {
    const user = msg("user", "Hi");
    const failed = msg("assistant", "Half an ans", { status: "failed" });
    const v = run([
      { type: "streamStart", stage: null },
      { type: "event", event: { type: "user_message", message: user } },
      { type: "event", event: { type: "token", text: "Half an ans" } },
      { type: "event", event: { type: "error", error: { kind: "engine_failure", message: "The model stopped unexpectedly.", phase: "generate" }, message: failed } },
      { type: "streamEnd" },
    ]);
    const items = buildItems(v);
    expect(items.map((i) => i.kind)).toEqual(["user", "answer", "error", "error"]);
    expect(items[2]).toMatchObject({ id: `failed-${failed.id}`, title: "The answer did not finish", primary: { label: "Try again" } });
    expect(items[3]).toMatchObject({ id: "current-error", title: "The answer stopped", body: "The model stopped unexpectedly.", primary: { label: "Try again" } });
    expect(items[1]).toMatchObject({ showActions: false });
  });

  it("an answer written again leaves the list at once, so its failure card never shows beside the new answer", () => {
    const q1 = msg("user", "First");
    const a1 = msg("assistant", "One");
    const q2 = msg("user", "Second");
    const failed = msg("assistant", "Tw", { status: "failed" });
    const opened: ChatAction = { type: "open", threadId: "t1", messages: [q1, a1, q2, failed], temporary: false, backgroundWriting: false };
    const fresh = msg("assistant", "Two");
    const done: ChatAction = { type: "event", event: { type: "done", message: fresh, metrics: metrics("ok", { id: undefined }) } };
    const shown = (v: ChatView) => buildItems(v).map((i) => i.id);
    // Try again after the failure: the new answer arrives, the stream has not ended yet.
    const retried = run([opened, { type: "streamStart", stage: "Retrying…", replacing: failed.id }, done]);
    expect(retried.messages.map((m) => m.id)).toEqual([q1.id, a1.id, q2.id, fresh.id]);
    expect(buildItems(retried).some((i) => i.kind === "error")).toBe(false);
    // Writing an earlier answer again hides everything after it while the new one is prepared.
    const rewriting = run([opened, { type: "streamStart", stage: "Retrying…", replacing: a1.id }]);
    expect(shown(rewriting)).toEqual([q1.id, "streaming"]);
    // Its first words take the old turns away, as the store does then.
    const writing = run([{ type: "event", event: { type: "token", text: "Uno" } }], rewriting);
    expect(writing.messages.map((m) => m.id)).toEqual([q1.id]);
    expect(run([{ type: "streamEnd" }], writing).messages.map((m) => m.id)).toEqual([q1.id]);
    // Ended without words (a failed load, a stop): the old turns are still there.
    const loadFailed: ChatAction = { type: "event", event: { type: "error", error: { kind: "out_of_memory", message: "No memory.", phase: "load" } } };
    const kept = run([loadFailed, { type: "streamEnd" }], rewriting);
    expect(kept.messages.map((m) => m.id)).toEqual([q1.id, a1.id, q2.id, failed.id]);
    expect(shown(kept)).toEqual([q1.id, a1.id, q2.id, failed.id, `failed-${failed.id}`, "current-error"]);
    expect(shown(run([{ type: "streamEnd" }], rewriting))).toEqual([q1.id, a1.id, q2.id, failed.id, `failed-${failed.id}`]);
    // A send, or an answer no longer in the list, hides nothing.
    for (const replacing of [null, "gone"]) {
      expect(buildItems(run([opened, { type: "streamStart", stage: null, replacing }])).filter((i) => i.kind !== "error")).toHaveLength(5);
    }
  });

  it("marks the answers that have later turns, which a rewrite would delete", () => {
    const q1 = msg("user", "First");
    const a1 = msg("assistant", "One");
    const q2 = msg("user", "Second");
    const a2 = msg("assistant", "Two");
    const v = run([{ type: "open", threadId: "t1", messages: [q1, a1, q2, a2], temporary: false, backgroundWriting: false }]);
    expect(buildItems(v).flatMap((i) => (i.kind === "answer" ? [[i.id, i.hasLater]] : []))).toEqual([
      [a1.id, true],
      [a2.id, false],
    ]);
  });

  it("notes a full context and clears streaming text, error and notice when a new answer starts", () => {
    let v = run([{ type: "event", event: { type: "context_full" } }, { type: "event", event: { type: "error", error: { kind: "storage", message: "x" } } }]);
    expect(v.notice).toBe(FULL_NOTICE);
    v = run([{ type: "streamStart", stage: "Retrying…" }], v);
    expect([v.notice, v.error, v.stage, v.status]).toEqual([null, null, "Retrying…", "loading_model"]);
  });

  it("opening another chat drops the streaming state and the notice and raises the counter", () => {
    const v = run([
      { type: "streamStart", stage: null },
      { type: "event", event: { type: "context_full" } },
      { type: "event", event: { type: "token", text: "x" } },
      { type: "open", threadId: "t2", messages: [], temporary: false, backgroundWriting: false },
    ]);
    expect([v.threadId, v.status, v.streaming, v.notice, v.openCounter]).toEqual(["t2", "idle", null, null, 1]);
    // A reload of a chat no longer on screen is ignored.
    expect(run([{ type: "loaded", threadId: "t1", messages: [msg("user", "old")], backgroundWriting: false }], v).messages).toEqual([]);
  });

  it("choosing core turns thinking off", () => {
    const v = run([{ type: "model", modelId: "pro" }, { type: "thinking", on: true }, { type: "model", modelId: "core" }]);
    expect(v.thinking).toBe(false);
  });

  it.each([
    [{ kind: "out_of_memory", message: "", phase: "load" }, true],
    [{ kind: "unsupported", message: "", phase: "load" }, true],
    [{ kind: "out_of_memory", message: "", phase: "generate" }, false],
    [{ kind: "invalid_request", message: "", phase: "load" }, false],
  ] as const)("diagnosis for %o: %s", (error, expected) => expect(wantsDiagnosis(error)).toBe(expected));
});

describe("answer states in the list", () => {
  const base = (messages: Message[], extra: Partial<ChatView> = {}): ChatView => ({ ...initialChatView("core"), threadId: "t1", messages, ...extra });

  it("marks the newest interrupted answer as writing while an earlier request writes it", () => {
    const a1 = msg("assistant", "old", { status: "interrupted" });
    const a2 = msg("assistant", "<think>\n\n</think>\n\nGrowing", { status: "interrupted" });
    const items = buildItems(base([msg("user", "q1"), a1, msg("user", "q2"), a2], { backgroundWriting: true }));
    expect(items[1]).toMatchObject({ writing: false, cutShort: true, stopped: false });
    expect(items[3]).toMatchObject({ writing: true, cutShort: false, showActions: false, text: "Growing" });
  });

  it("tells a stopped answer from one that was cut short", () => {
    const stopped = msg("assistant", "part", { status: "interrupted" });
    const cut = msg("assistant", "part", { status: "interrupted" });
    const v = base([msg("user", "q"), stopped, msg("user", "q"), cut], { metrics: { [stopped.id]: metrics("stopped") } });
    const [, s, , c] = buildItems(v);
    expect(s).toMatchObject({ stopped: true, cutShort: false, showActions: true });
    expect(c).toMatchObject({ stopped: false, cutShort: true });
  });

  it("follows a failed stored answer with its own card", () => {
    const failed = msg("assistant", "", { status: "failed" });
    expect(buildItems(base([msg("user", "q"), failed])).map((i) => (i.kind === "error" ? i.title : i.kind))).toEqual([
      "user",
      "answer",
      "The answer did not finish",
    ]);
  });

  it("hides text that may still become an empty reasoning block while streaming", () => {
    const v = run([{ type: "streamStart", stage: null }, { type: "event", event: { type: "token", text: "<think>\n</thi" } }]);
    expect(buildItems(v).at(-1)).toMatchObject({ reading: true, text: "" });
  });
});

describe("error cards with a diagnosis", () => {
  const diagnosis = (over: Partial<Diagnosis>): Diagnosis => ({
    kind: "file_corrupt",
    title: "Model file damaged",
    sentence: "The file is damaged on this phone.",
    hint: "Check the model files.",
    primaryAction: "reinstall",
    secondaryActions: ["check_files"],
    details: "raw log",
    ...over,
  });

  it("uses the diagnosis's title, sentence and actions, worded for a computer", () => {
    expect(errorCard("e", "x", diagnosis({}))).toMatchObject({
      title: "Model file damaged",
      body: "The file is damaged on this computer.",
      detail: "Check the model files.\n\nraw log",
      primary: { action: "reinstall", label: "Download again" },
      secondary: [{ action: "check_files", label: "Check files" }],
    });
  });

  it("words memory trouble its own way and drops a secondary action with the primary's label", () => {
    const card = errorCard("e", "x", diagnosis({ kind: "out_of_memory", sentence: "Needs 3 GB.", primaryAction: "free_memory", secondaryActions: ["try_again", "lower_context"] }));
    expect(card.title).toBe("Not enough free memory to start");
    expect(card.body).toBe("Other apps are using the memory Velmora needs. Close a few apps, then try again.");
    expect(card.detail).toBe("Needs 3 GB.\n\nraw log");
    expect(card.secondary.map((s) => s.label)).toEqual(["Use shorter memory"]);
  });
});

describe("answer details and sizes", () => {
  it("words the figures, or says what was not measured", () => {
    expect(answerDetails("Velmora Pro", metrics("ok", { thinking: true, timeToFirstTokenMs: 1250, tokensPerSecond: 10, generatedTokens: 41 }))).toEqual([
      { label: "Model", value: "Velmora Pro, thinking longer" },
      { label: "First word after", value: "1.3 s" },
      { label: "Writing speed", value: "about 7.5 words per sec" },
      { label: "Length", value: "about 31 words" },
    ]);
    expect(answerDetails("Velmora Core", metrics("ok", { timeToFirstTokenMs: null, generatedTokens: 0 })).map((r) => r.value)).toEqual([
      "Velmora Core",
      "not measured",
      "not measured",
      "empty",
    ]);
  });

  it.each([
    [999, "999 B"],
    [1000, "1 KB"],
    [999_499, "999 KB"],
    [2_000_000, "2.0 MB"],
    [9_990_000, "10.0 MB"],
    [51_000_000, "51 MB"],
  ])("%d bytes is %s", (n, text) => expect(formatSize(n)).toBe(text));

  it("shows a stored image's name without its random prefix", () => {
    expect(displayName("/data/attachments/0a1b2c3d4e-trail sign.jpg")).toBe("trail sign.jpg");
    expect(displayName("C:\\x\\plain.png")).toBe("plain.png");
  });
});

describe("waiting estimates", () => {
  it("takes the upper middle value", () => {
    expect([upperMedian([]), upperMedian([3, 1, 2]), upperMedian([4, 1, 3, 2])]).toEqual([null, 2, 3]);
  });

  it.each([
    [3, "about 10 seconds"],
    [44, "about 40 seconds"],
    [45, "about a minute"],
    [89.9, "about a minute"],
    [90, "about 2 minutes"],
    [200, "about 3 minutes"],
  ])("%d seconds reads %s", (s, text) => expect(duration(s)).toBe(text));

  it("words the first and later model starts", () => {
    expect(startText("Velmora Core", true, [])).toBe("Starting Velmora Core. The first start after a restart takes about a minute.");
    expect(startText("Velmora Core", true, [20, 30, 12])).toBe("Starting Velmora Core. The first start after a restart takes about 20 seconds.");
    expect(startText("Velmora Pro", false, [20])).toBe("Starting Velmora Pro…");
  });

  it("estimates a photo from measurements, else from the image tokens and the prompt speed", () => {
    expect(photoText([50], 256, null)).toBe("Reading your photo. This takes about a minute on this computer.");
    // 10 + 0.19 × 256 × 0.97 = 57.2 s; at 93 tokens/s scaled by 0.1.
    expect(photoText([], 256, null)).toBe("Reading your photo. This takes about a minute on this computer.");
    expect(photoText([], 256, 93)).toBe("Reading your photo. This takes about 10 seconds on this computer.");
  });

  it("needs three good answers for a prompt speed", () => {
    const rows = [metrics("ok", { at: 3, promptTokensPerSecond: 50 }), metrics("failed", { at: 2, promptTokensPerSecond: 900 }), metrics("ok", { at: 1, promptTokensPerSecond: 70 })];
    expect(promptSpeed(rows)).toBeNull();
    expect(promptSpeed([...rows, metrics("ok", { at: 0, promptTokensPerSecond: 60 }), metrics("ok", { at: 5, promptTokensPerSecond: 0 })])).toBe(60);
  });

  it("takes the twenty newest good answers, however many bad ones came after them", () => {
    const bad = Array.from({ length: 25 }, (_, i) => metrics(i % 2 ? "stopped" : "failed", { at: 100 + i, promptTokensPerSecond: 999 }));
    const good = Array.from({ length: 23 }, (_, i) => metrics("ok", { at: i, promptTokensPerSecond: i < 3 ? 1 : 40 + i }));
    // The three oldest (speed 1) fall out of the newest twenty: 43..62, upper middle 53.
    expect(promptSpeed([...bad, ...good])).toBe(53);
  });
});

describe("composer", () => {
  it.each([
    ["", 1],
    ["short", 1],
    ["x".repeat(78), 1],
    ["x".repeat(79), 2],
    ["a\n\nb", 3],
    ["x\n".repeat(20), 8],
  ])("%j takes %d rows", (text, rows) => expect(composerRows(text)).toBe(rows));

  it.each([
    [{ key: "Enter", shiftKey: false }, true],
    [{ key: "Enter", shiftKey: true }, false],
    [{ key: "Enter", shiftKey: false, isComposing: true }, false],
    [{ key: "Enter", shiftKey: false, keyCode: 229 }, false],
    [{ key: "a", shiftKey: false }, false],
  ])("%o sends: %s", (e, expected) => expect(sendsOnEnter(e)).toBe(expected));
});

describe("suggestions of an empty chat", () => {
  it.each<[{ documents: boolean }, string[]]>([
    [{ documents: true }, ["summarize-document", "translate-photo", "plan-week", "explain-error"]],
    [{ documents: false }, ["summarize-text", "translate-photo", "plan-week", "explain-error"]],
  ])("with %j: %j", (features, ids) => {
    expect(suggestionsFor(features).map((s) => s.id)).toEqual(ids);
  });
});
