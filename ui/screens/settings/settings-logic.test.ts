import { describe, expect, it } from "vitest";
import { summarizeMetrics, type AnswerMetrics } from "../../data";
import { licenseDetails, toggleRow, type License } from "./licenses";
import { RESET_TEXTS, runReset, type ResetPort, type ResetReport } from "./reset-flow";
import { METRICS_SUMMED, canConfirm, memoryToast, performanceFigures, tabOf } from "./settings-texts";

const answer = (at: number, over: Partial<AnswerMetrics> = {}): AnswerMetrics => ({
  at,
  modelId: "core",
  outcome: "ok",
  loadMs: null,
  timeToFirstTokenMs: 900,
  promptTokens: 100,
  generatedTokens: 40,
  tokensPerSecond: 8,
  promptTokensPerSecond: 200,
  totalMs: 5000,
  contextUsed: 140,
  contextCap: 4096,
  peakMemoryBytes: null,
  usedSources: false,
  thinking: false,
  ...over,
});

describe("performance figures", () => {
  it.each([
    { name: "no answers yet", records: [], figures: { wordsPerSecond: "–", firstWord: "–", measured: "0" } },
    {
      name: "only failed and empty answers",
      records: [answer(1, { outcome: "failed" }), answer(2, { generatedTokens: 0 }), answer(3, { outcome: "stopped" })],
      figures: { wordsPerSecond: "–", firstWord: "–", measured: "0" },
    },
    {
      // The median of 6 and 10 tokens a second is 8: six words a second.
      name: "two good answers",
      records: [answer(1, { tokensPerSecond: 6, timeToFirstTokenMs: 1200 }), answer(2, { tokensPerSecond: 10, timeToFirstTokenMs: 1300 })],
      figures: { wordsPerSecond: "6.0", firstWord: "1.3 s", measured: "2" },
    },
    {
      name: "good answers without a first-token time",
      records: [answer(1, { tokensPerSecond: 13.3, timeToFirstTokenMs: null })],
      figures: { wordsPerSecond: "10.0", firstWord: "–", measured: "1" },
    },
    {
      // Of 12 answers only the 10 newest count: the two slow old ones do not.
      name: "the newest ten of more",
      records: [
        answer(1, { tokensPerSecond: 1 }),
        answer(2, { tokensPerSecond: 1 }),
        ...Array.from({ length: 10 }, (_, i) => answer(10 + i, { tokensPerSecond: 20, timeToFirstTokenMs: 450 })),
      ],
      figures: { wordsPerSecond: "15.0", firstWord: "0.5 s", measured: "10" },
    },
  ])("$name", ({ records, figures }) => {
    expect(performanceFigures(summarizeMetrics(records, METRICS_SUMMED))).toEqual(figures);
  });
});

describe("delete confirmation", () => {
  it.each([
    { typed: "DELETE", busy: false, enabled: true },
    { typed: "delete", busy: false, enabled: false },
    { typed: "Delete", busy: false, enabled: false },
    { typed: " DELETE", busy: false, enabled: false },
    { typed: "DELETE ", busy: false, enabled: false },
    { typed: "DELETED", busy: false, enabled: false },
    { typed: "", busy: false, enabled: false },
    // A second press while one runs does nothing.
    { typed: "DELETE", busy: true, enabled: false },
  ])("'$typed' while busy $busy: enabled $enabled", ({ typed, busy, enabled }) => {
    expect(canConfirm(typed, busy)).toBe(enabled);
  });
});

describe("texts", () => {
  it.each([
    ["short", "Conversation memory set to Short"],
    ["standard", "Conversation memory set to Standard"],
  ] as const)("memory %s", (memory, text) => {
    expect(memoryToast(memory)).toBe(text);
  });

  it.each([
    ["general", "general"],
    ["data", "data"],
    ["about", "about"],
    ["files", "general"],
    [null, "general"],
  ] as const)("tab key %s opens %s", (key, tab) => {
    expect(tabOf(key)).toBe(tab);
  });
});

const report = (verified: boolean, steps: ResetReport["steps"] = []): ResetReport => ({ verified, steps });
const port = (result: () => Promise<ResetReport>): ResetPort & { calls: string[] } => {
  const calls: string[] = [];
  return {
    calls,
    deleteMyData: () => (calls.push("deleteMyData"), result()),
    eraseEverything: () => (calls.push("eraseEverything"), result()),
  };
};
const named = (name: string, message: string) => Object.assign(new Error(message), { name });

describe("reset flow", () => {
  it.each([
    { kind: "chats", result: async () => report(true), toast: RESET_TEXTS.chatsDeleted, then: "new_chat", call: "deleteMyData" },
    { kind: "chats", result: async () => report(false), toast: "Some data could not be deleted. Try again.", then: "new_chat", call: "deleteMyData" },
    { kind: "all", result: async () => report(true), toast: "Everything deleted. Setup runs on next start.", then: "restart", call: "eraseEverything" },
    // Stopped before the database was closed: the app goes on, with the list read again.
    {
      kind: "all",
      result: async () => report(false, [{ name: "stop-downloads", status: "ok" }, { name: "delete-user-files", status: "failed" }]),
      toast: RESET_TEXTS.incomplete,
      then: "new_chat",
      call: "eraseEverything",
    },
    // Stopped after the database was closed: this run cannot go on, the app starts again.
    {
      kind: "all",
      result: async () => report(false, [{ name: "close-database", status: "ok" }, { name: "delete-database-key", status: "failed" }]),
      toast: RESET_TEXTS.incomplete,
      then: "restart",
      call: "eraseEverything",
    },
    {
      kind: "all",
      result: () => Promise.reject(named("ResetPreconditionError", "The reset cannot start: another reset is already running")),
      toast: "Velmora cannot delete right now. Close the app and try again.",
      then: "none",
      call: "eraseEverything",
    },
    { kind: "chats", result: () => Promise.reject(new Error("disk on fire")), toast: "Nothing was deleted. Try again.", then: "none", call: "deleteMyData" },
    // Told apart by name, not by words in the message.
    { kind: "chats", result: () => Promise.reject(new Error("ResetPreconditionError")), toast: RESET_TEXTS.nothingDeleted, then: "none", call: "deleteMyData" },
  ] as const)("$kind: $toast, then $then", async ({ kind, result, toast, then, call }) => {
    const p = port(result);
    expect(await runReset(p, kind)).toEqual({ toast, then });
    expect(p.calls).toEqual([call]);
  });

  it("without a reset service says it cannot delete", async () => {
    expect(await runReset(undefined, "all")).toEqual({ toast: RESET_TEXTS.cannotStart, then: "none" });
  });
});

describe("licences", () => {
  it("keeps one row open at a time", () => {
    let open: number | null = null;
    open = toggleRow(open, 2);
    expect(open).toBe(2);
    open = toggleRow(open, 0);
    expect(open).toBe(0);
    open = toggleRow(open, 0);
    expect(open).toBeNull();
  });

  it("shows the credit, the note and the text, each only when present", () => {
    const l: License = { name: "x", version: "1", license: "MIT", credit: "© someone", note: " ", text: "Permission is hereby granted" };
    expect(licenseDetails(l)).toEqual([
      { kind: "credit", value: "© someone" },
      { kind: "text", value: "Permission is hereby granted" },
    ]);
    expect(licenseDetails({ ...l, credit: "", text: "" })).toEqual([]);
  });
});
