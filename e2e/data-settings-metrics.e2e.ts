// Settings and answer metrics against the real host and the real encrypted database.
import { beforeEach, describe, expect, it } from "vitest";
import {
  ConversationStore,
  MetricsStore,
  SETTING_SELECTED_MODEL,
  SETTING_START_COLD_SECONDS,
  SettingsStore,
  StoreError,
  isModelId,
  readTimings,
  recordTiming,
  type AnswerMetrics,
  type DatabaseHandle,
} from "../ui/data";
import { hostWithDatabases } from "./support/host-databases";

const KEY = "c3".repeat(32);
const env = hostWithDatabases("settings", KEY);
let db: DatabaseHandle;
let now: number;


beforeEach(async () => {
  db = await env.fresh();
  now = 1_000;
});

async function caught(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

describe("SettingsStore", () => {
  it("stores JSON values, upserting one row per key with the write time", async () => {
    const settings = new SettingsStore(db, { now: () => now });
    const values: Array<[string, unknown]> = [
      ["object", { a: [1, 2.5, null], b: "ünï 😀" }],
      ["false", false],
      ["zero", 0],
      ["text", "line\nbreak \"quoted\""],
    ];
    for (const [k, v] of values) await settings.set(k, v);
    for (const [k, v] of values) expect(await settings.get(k)).toEqual(v);
    now = 2_000;
    await settings.set("zero", 1);
    expect(await db.all("SELECT key, value, updated_at FROM settings WHERE key IN ('zero', 'false') ORDER BY key")).toEqual([
      { key: "false", value: "false", updated_at: 1_000 },
      { key: "zero", value: "1", updated_at: 2_000 },
    ]);
    expect(await settings.keys()).toEqual(["false", "object", "text", "zero"]);
    await settings.delete("text");
    expect(await settings.get("text")).toBeNull();
    await settings.clear();
    expect(await settings.keys()).toEqual([]);
  });

  it("reads a value its validator rejects, or damaged JSON, as absent", async () => {
    const settings = new SettingsStore(db);
    await settings.set(SETTING_SELECTED_MODEL, "pro");
    const coreOnly = (v: unknown): v is "core" => v === "core";
    expect(await settings.get(SETTING_SELECTED_MODEL, coreOnly)).toBeNull();
    expect(await settings.getOr(SETTING_SELECTED_MODEL, "core", coreOnly)).toBe("core");
    expect(await settings.getOr(SETTING_SELECTED_MODEL, "core", isModelId)).toBe("pro");
    expect(await settings.getOr("absent", "fallback")).toBe("fallback");

    await db.run("UPDATE settings SET value = '{not json' WHERE key = ?", [SETTING_SELECTED_MODEL]);
    expect(await settings.get(SETTING_SELECTED_MODEL)).toBeNull();
    expect(await db.get("SELECT value FROM settings")).toEqual({ value: "{not json" });
    await settings.set(SETTING_SELECTED_MODEL, "core");
    expect(await settings.get(SETTING_SELECTED_MODEL)).toBe("core");
  });

  it.each([
    ["undefined", undefined],
    ["a function", () => 1],
    ["a big integer", 10n],
    ["a cycle", (() => {
      const o: Record<string, unknown> = {};
      o.self = o;
      return o;
    })()],
  ])("refuses %s as invalid and keeps the old value", async (_name, value) => {
    const settings = new SettingsStore(db);
    await settings.set("k", "old");
    const error = await caught(settings.set("k", value));
    expect(error).toBeInstanceOf(StoreError);
    expect(error).toMatchObject({ code: "invalid", message: 'The value for setting "k" cannot be stored as JSON.' });
    expect(await settings.get("k")).toBe("old");
  });

  it("keeps the last five timings, rounded to a tenth, and reads a damaged list as empty", async () => {
    const settings = new SettingsStore(db);
    await settings.set(SETTING_START_COLD_SECONDS, [1, "two"]);
    expect(await readTimings(settings, SETTING_START_COLD_SECONDS)).toEqual([]);
    for (const s of [1.04, 2.06, 3, 4, 5, 6.449]) await recordTiming(settings, SETTING_START_COLD_SECONDS, s);
    expect(await readTimings(settings, SETTING_START_COLD_SECONDS)).toEqual([2.1, 3, 4, 5, 6.4]);
  });
});

function metrics(at: number, over: Partial<AnswerMetrics> = {}): AnswerMetrics {
  return {
    at,
    modelId: "core",
    outcome: "ok",
    loadMs: null,
    timeToFirstTokenMs: 420.5,
    promptTokens: 120,
    generatedTokens: 64,
    tokensPerSecond: 12.25,
    promptTokensPerSecond: 300,
    totalMs: 5400,
    contextUsed: 184,
    contextCap: 4096,
    peakMemoryBytes: 3_500_000_000,
    usedSources: false,
    thinking: false,
    ...over,
  };
}

describe("MetricsStore", () => {
  it("records with codes, and reads back newest first by time then id", async () => {
    const store = new MetricsStore(db);
    const a = await store.record(metrics(10, { modelId: "pro", outcome: "stopped", loadMs: 900, usedSources: true, thinking: true }));
    const b = await store.record(metrics(30));
    const c = await store.record(metrics(30, { outcome: "interrupted", peakMemoryBytes: null, timeToFirstTokenMs: null }));
    expect([a.id, b.id, c.id]).toEqual(["1", "2", "3"]);
    expect(await db.get("SELECT model_code, outcome_code, used_sources, thinking FROM answer_metrics WHERE id = 1")).toEqual({
      model_code: 1, outcome_code: 2, used_sources: 1, thinking: 1,
    });
    expect(await store.recent(10)).toEqual([c, b, a]);
    expect(await store.recent(2.9)).toEqual([c, b]);
    expect(await store.recent(0)).toEqual([]);
    expect(await store.recent(-3)).toEqual([]);
    const many = await store.many(["3", "1", "abc", "0", "-1", "1.5", "99", "1"]);
    expect(many.sort((x, y) => Number(x.id) - Number(y.id))).toEqual([a, c]);
    expect(await store.many(["x"])).toEqual([]);
  });

  it("fails the whole read with corrupt on an unknown code", async () => {
    const store = new MetricsStore(db);
    await store.record(metrics(1));
    const odd = await store.record(metrics(2));
    await db.run("UPDATE answer_metrics SET outcome_code = 7 WHERE id = ?", [Number(odd.id)]);
    for (const read of [() => store.recent(5), () => store.many(["1", odd.id!])]) {
      const error = await caught(read());
      expect(error).toBeInstanceOf(StoreError);
      expect(error).toMatchObject({ code: "corrupt", message: `Metrics record ${odd.id} has an unknown code.` });
    }
  });

  it("prunes 501 records to 500: the oldest by time then id goes, and its message link is cleared", async () => {
    const store = new MetricsStore(db);
    const chats = new ConversationStore(db);
    const t = await chats.createThread("t");
    const ids: string[] = [];
    // Times run backwards so the oldest by time is not the first id; the last two tie on time.
    for (let i = 0; i < 501; i++) ids.push((await store.record(metrics(i < 499 ? 10_000 - i : 5, {}))).id!);
    const oldest = ids[499]!; // time 5, lower id of the tie
    const linked = async (metricsId: string) => {
      const m = await chats.appendMessage(t.id, { role: "assistant", parts: [] });
      await chats.updateMessage(m.id, { metricsId });
      return m.id;
    };
    const toOldest = await linked(oldest);
    const toKept = await linked(ids[500]!);
    const toNothing = await linked("not a number");

    expect(await store.prune(500)).toBe(1);
    expect(await store.many([oldest])).toEqual([]);
    expect((await store.recent(1000)).length).toBe(500);
    const links = Object.fromEntries((await chats.listMessages(t.id)).map((m) => [m.id, m.metricsId]));
    expect(links).toEqual({ [toOldest]: null, [toKept]: ids[500], [toNothing]: null });
    expect(await store.prune(500)).toBe(0);
  });

  it("clears all rows and links, never reusing an id", async () => {
    const store = new MetricsStore(db);
    const chats = new ConversationStore(db);
    const t = await chats.createThread("t");
    const first = await store.record(metrics(1));
    const m = await chats.appendMessage(t.id, { role: "assistant", parts: [] });
    await chats.updateMessage(m.id, { metricsId: first.id! });
    await store.clear();
    expect(await store.recent(5)).toEqual([]);
    expect((await chats.listMessages(t.id))[0]?.metricsId).toBeNull();
    expect((await store.record(metrics(2))).id).toBe("2");
  });

  it("leaves everything as it was when the link clean-up of a prune fails", async () => {
    const store = new MetricsStore(db);
    const chats = new ConversationStore(db);
    const t = await chats.createThread("t");
    const old = await store.record(metrics(1));
    await store.record(metrics(2));
    const m = await chats.appendMessage(t.id, { role: "assistant", parts: [] });
    await chats.updateMessage(m.id, { metricsId: old.id! });
    await db.exec("CREATE TEMP TRIGGER fail_late BEFORE UPDATE OF metrics_id ON messages BEGIN SELECT RAISE(ABORT, 'failing on cue'); END");
    try {
      const rows = () => db.all("SELECT * FROM answer_metrics ORDER BY id");
      const before = await rows();
      expect(await caught(store.prune(1))).toMatchObject({ name: "DatabaseError", message: "failing on cue" });
      expect(await rows()).toEqual(before);
      expect((await chats.listMessages(t.id))[0]?.metricsId).toBe(old.id);
    } finally {
      await db.exec("DROP TRIGGER temp.fail_late");
    }
  });
});
