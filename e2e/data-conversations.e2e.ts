// The saved-chat store against the real host and the real encrypted database:
// threads, messages, the full-text index kept in step by its triggers, purge,
// search, damaged rows, and multi-statement operations that fail half-way.
import { beforeEach, describe, expect, it } from "vitest";
import {
  ConversationStore,
  StoreError,
  type DatabaseHandle,
  type MessagePart,
  type Thread,
} from "../ui/data";
import { hostWithDatabases } from "./support/host-databases";

const KEY = "a7".repeat(32);
const env = hostWithDatabases("chats", KEY);

let db: DatabaseHandle;
let store: ConversationStore;
let now: number;


beforeEach(async () => {
  db = await env.fresh();
  now = 1_000;
  let id = 0;
  store = new ConversationStore(db, { clock: { now: () => now }, ids: () => `id${String(++id).padStart(3, "0")}` });
});

const text = (t: string): MessagePart => ({ type: "text", text: t });

async function caught(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

function storeError(e: unknown): [string, string] | unknown {
  return e instanceof StoreError ? [e.code, e.message] : e;
}

/** Every row of every table, shadow tables of the full-text index included. */
async function snapshot(): Promise<Record<string, unknown[]>> {
  const tables = await db.all("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
  const out: Record<string, unknown[]> = {};
  for (const { name } of tables) out[String(name)] = await db.all(`SELECT * FROM "${String(name)}" ORDER BY 1, 2`);
  return out;
}

/** The index holds exactly the live rows' search text (fails on any drift). */
async function expectIndexInStep(): Promise<void> {
  await db.run("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
  await db.run("INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1)");
  const counts = await db.get(
    "SELECT (SELECT count(*) FROM messages) AS messages, (SELECT count(*) FROM messages_fts_docsize) AS indexed, " +
      "(SELECT count(*) FROM chunks) AS chunks, (SELECT count(*) FROM chunks_fts_docsize) AS chunksIndexed",
  );
  expect(counts?.indexed).toBe(counts?.messages);
  expect(counts?.chunksIndexed).toBe(counts?.chunks);
}

describe("threads", () => {
  it.each([
    ["three spaces", "   ", "New chat"],
    ["surrounding space", "  Taxes 2024 \n", "Taxes 2024"],
    ["250 characters, cut at 200 and trimmed again", `${"a".repeat(199)} ${"b".repeat(50)}`, "a".repeat(199)],
    ["emoji counted as one character each", "😀".repeat(201), "😀".repeat(200)],
  ])("normalises the title: %s", async (_name, title, expected) => {
    const t = await store.createThread(title);
    expect(t.title).toBe(expected);
    expect((await store.getThread(t.id))?.title).toBe(expected);
    await store.renameThread(t.id, `x${title}`.slice(1));
    expect((await store.getThread(t.id))?.title).toBe(expected);
  });

  it("lists live threads by last change, rowid breaking ties, pins first on request; renaming and pinning do not reorder", async () => {
    const a = await store.createThread("a");
    const b = await store.createThread("b");
    const c = await store.createThread("c");
    now = 2_000;
    await store.appendMessage(a.id, { role: "user", parts: [text("hi")] });
    now = 3_000;
    await store.setFavorite(c.id, true);
    await store.renameThread(b.id, "b renamed");
    const d = await store.createThread("d");
    await store.deleteThread(d.id);

    expect((await store.listThreads()).map((t) => t.title)).toEqual(["a", "c", "b renamed"]);
    expect((await store.listThreads({ favoritesFirst: true })).map((t) => t.title)).toEqual(["c", "a", "b renamed"]);
    expect(await store.getThread(c.id)).toEqual<Thread>({
      id: c.id, title: "c", favorite: true, createdAt: 1_000, updatedAt: 1_000, deletedAt: null,
    });
    expect(await store.getThread(d.id)).toMatchObject({ deletedAt: 3_000 });
    expect(await store.getThread("nope")).toBeNull();
  });

  it("keeps the first deletion time, restores, and refuses unknown ids", async () => {
    const t = await store.createThread("t");
    now = 5_000;
    await store.deleteThread(t.id);
    now = 6_000;
    await store.deleteThread(t.id);
    expect((await store.getThread(t.id))?.deletedAt).toBe(5_000);
    await store.restoreThread(t.id);
    expect((await store.getThread(t.id))?.deletedAt).toBeNull();

    const missing = ["Thread gone does not exist."];
    for (const op of [
      () => store.renameThread("gone", "x"),
      () => store.setFavorite("gone", true),
      () => store.deleteThread("gone"),
      () => store.restoreThread("gone"),
      () => store.appendMessage("gone", { role: "user", parts: [] }),
      () => store.appendFirstMessage({ ...t, id: "gone" }, { role: "user", parts: [] }),
    ]) {
      expect(storeError(await caught(op()))).toEqual(["not_found", ...missing]);
    }
  });
});

describe("messages", () => {
  it("appends with defaults and the next seq, also to a soft-deleted thread, and moves the thread's time", async () => {
    const t = await store.createThread("t");
    const parts: MessagePart[] = [text("Hello"), { type: "document", documentId: "d1", name: "lease.pdf", sizeBytes: 9, pages: null }];
    now = 1_500;
    const m = await store.appendMessage(t.id, { role: "user", parts });
    parts.push(text("added later by the caller"));
    expect(m).toEqual({
      id: "id002", threadId: t.id, role: "user", parts: parts.slice(0, 2), reasoning: "", status: "complete",
      modelLabel: null, modelId: null, createdAt: 1_500, metricsId: null,
    });
    await store.deleteThread(t.id);
    now = 1_600;
    const a = await store.appendMessage(t.id, {
      role: "assistant", parts: [text("Hi")], reasoning: "thinking", status: "interrupted", modelId: "pro", modelLabel: "Velmora Pro",
    });
    expect(await store.listMessages(t.id)).toEqual([m, a]);
    expect(await db.all("SELECT seq, search_text FROM messages ORDER BY seq")).toEqual([
      { seq: 1, search_text: "Hello\nlease.pdf" },
      { seq: 2, search_text: "Hi" },
    ]);
    expect((await store.getThread(t.id))?.updatedAt).toBe(1_600);
  });

  it("stores a new thread's first message at the thread's own time, indexed, and later appends follow it", async () => {
    const t = await store.createThread("t");
    now = 4_000;
    const first = await store.appendFirstMessage(t, { role: "user", parts: [text("first question")] });
    expect(first).toEqual({
      id: "id002", threadId: t.id, role: "user", parts: [text("first question")], reasoning: "", status: "complete",
      modelLabel: null, modelId: null, createdAt: 1_000, metricsId: null,
    });
    expect(await store.getThread(t.id)).toMatchObject({ createdAt: 1_000, updatedAt: 1_000 });
    expect(await store.listMessages(t.id)).toEqual([first]);
    expect((await store.searchMessages("question")).map((h) => h.messageId)).toEqual([first.id]);

    const answer = await store.appendMessage(t.id, { role: "assistant", parts: [text("an answer")], status: "interrupted" });
    expect(await db.all("SELECT id, seq FROM messages ORDER BY seq")).toEqual([
      { id: first.id, seq: 1 },
      { id: answer.id, seq: 2 },
    ]);
    expect((await store.getThread(t.id))?.updatedAt).toBe(4_000);
    await expectIndexInStep();
  });

  it("updates only the given members; a status change leaves the index alone, a parts change refreshes it", async () => {
    const t = await store.createThread("t");
    const m = await store.appendMessage(t.id, { role: "assistant", parts: [text("draft answer")], status: "interrupted" });
    const index = () => db.all("SELECT * FROM messages_fts_data ORDER BY id");
    const before = await index();

    await store.updateMessage(m.id, { status: "complete", metricsId: "12" });
    expect(await index()).toEqual(before);
    expect(await db.get("SELECT search_text FROM messages")).toEqual({ search_text: "draft answer" });

    now = 9_000;
    await store.updateMessage(m.id, { parts: [text("final words")], reasoning: "why" });
    expect(await store.listMessages(t.id)).toEqual([
      { ...m, parts: [text("final words")], reasoning: "why", status: "complete", metricsId: "12" },
    ]);
    expect(await store.searchMessages("draft")).toEqual([]);
    expect((await store.searchMessages("final")).map((h) => h.messageId)).toEqual([m.id]);
    expect((await store.getThread(t.id))?.updatedAt).toBe(1_000);
    await expectIndexInStep();

    const unchanged = await snapshot();
    await store.updateMessage(m.id, {});
    expect(await snapshot()).toEqual(unchanged);
    for (const patch of [{}, { status: "failed" as const }]) {
      expect(storeError(await caught(store.updateMessage("gone", patch)))).toEqual(["not_found", "Message gone does not exist."]);
    }
  });

  it("truncates from a message on, with its sources, and the next append reuses the freed seq", async () => {
    const t = await store.createThread("t");
    const other = await store.createThread("other");
    const ms = [];
    for (let i = 1; i <= 5; i++) ms.push(await store.appendMessage(t.id, { role: "user", parts: [text(`message ${i}`)] }));
    const kept = await store.appendMessage(other.id, { role: "user", parts: [text("message elsewhere")] });
    for (const m of [ms[1]!, ms[2]!, ms[4]!, kept]) {
      await db.run("INSERT INTO message_sources VALUES (?, 0, 'd', 'f.pdf', 'p. 1', 'q')", [m.id]);
    }
    now = 7_000;
    await store.truncateFrom(ms[2]!.id);
    expect((await store.listMessages(t.id)).map((m) => m.id)).toEqual([ms[0]!.id, ms[1]!.id]);
    expect(await db.all("SELECT message_id FROM message_sources ORDER BY message_id")).toEqual([
      { message_id: ms[1]!.id },
      { message_id: kept.id },
    ]);
    expect((await store.getThread(t.id))?.updatedAt).toBe(7_000);
    await store.appendMessage(t.id, { role: "user", parts: [text("again")] });
    expect(await db.all("SELECT seq FROM messages WHERE thread_id = ? ORDER BY seq", [t.id])).toEqual([
      { seq: 1 }, { seq: 2 }, { seq: 3 },
    ]);
    expect((await store.searchMessages("message")).length).toBe(3);
    await expectIndexInStep();
    expect(storeError(await caught(store.truncateFrom("gone")))).toEqual(["not_found", "Message gone does not exist."]);
  });
});

describe("purge", () => {
  async function chatWithEverything(title: string, deletedAt: number | null): Promise<string> {
    const t = await store.createThread(title);
    const q = await store.appendMessage(t.id, { role: "user", parts: [text(`question about ${title}`)] });
    const a = await store.appendMessage(t.id, { role: "assistant", parts: [text(`answer about ${title}`)] });
    await db.run("INSERT INTO documents (id, thread_id, name, format, size_bytes, status, created_at) VALUES (?, ?, 'f.pdf', 'pdf', 1, 'ready', 1)", [
      `doc-${title}`, t.id,
    ]);
    for (const ordinal of [0, 1]) {
      await db.run("INSERT INTO chunks (id, document_id, ordinal, label, text) VALUES (?, ?, ?, 'p. 1', ?)", [
        `c${ordinal}`, `doc-${title}`, ordinal, `passage ${ordinal} of ${title}`,
      ]);
    }
    await db.run("INSERT INTO message_sources VALUES (?, 0, ?, 'f.pdf', 'p. 1', 'quote')", [a.id, `doc-${title}`]);
    await db.run("INSERT INTO message_sources VALUES (?, 1, ?, 'f.pdf', '', 'quote')", [a.id, `doc-${title}`]);
    void q;
    if (deletedAt !== null) {
      now = deletedAt;
      await store.deleteThread(t.id);
    }
    return t.id;
  }

  it("removes threads deleted strictly before the cutoff with every child row and their index entries", async () => {
    await chatWithEverything("early", 100);
    const atCutoff = await chatWithEverything("cutoff", 200);
    const live = await chatWithEverything("live", null);
    // A staged document belongs to no chat and stays.
    await db.run("INSERT INTO documents (id, thread_id, name, format, size_bytes, status, created_at) VALUES ('staged', NULL, 's', 'txt', 1, 'indexing', 1)");

    expect(await store.purgeDeleted(200)).toBe(1);

    const left = await db.get(
      "SELECT (SELECT group_concat(title) FROM threads) AS threads, (SELECT count(*) FROM messages) AS messages, " +
        "(SELECT count(*) FROM message_sources) AS sources, (SELECT group_concat(id) FROM documents) AS documents, " +
        "(SELECT count(*) FROM chunks) AS chunks",
    );
    expect(left).toEqual({ threads: "cutoff,live", messages: 4, sources: 4, documents: "doc-cutoff,doc-live,staged", chunks: 4 });
    await expectIndexInStep();
    expect(await db.all("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'early'")).toEqual([]);
    await store.restoreThread(atCutoff);
    expect((await store.searchMessages("question")).map((h) => h.threadId).sort()).toEqual([atCutoff, live].sort());
  });
});

describe("search", () => {
  it("ranks by relevance, then newer first, folds diacritics, matches the last word as a prefix", async () => {
    const t = await store.createThread("t");
    const once = await store.appendMessage(t.id, { role: "user", parts: [text("apple banana cherry date elderberry fig grape")] });
    const thrice = await store.appendMessage(t.id, { role: "user", parts: [text("apple apple apple")] });
    now = 500; // older than the first two
    const older = await store.appendMessage(t.id, { role: "user", parts: [text("Café report")] });
    now = 4_000;
    const newer = await store.appendMessage(t.id, { role: "user", parts: [text("cafe report")] });
    now = 4_000;
    const newerRid = await store.appendMessage(t.id, { role: "user", parts: [text("cafe report")] });

    expect((await store.searchMessages("apple")).map((h) => h.messageId)).toEqual([thrice.id, once.id]);
    expect((await store.searchMessages("  CAFÉ rep")).map((h) => h.messageId)).toEqual([newerRid.id, newer.id, older.id]);
    expect(await store.searchMessages("café report")).toHaveLength(3);
    expect(await store.searchMessages("cafe reports")).toEqual([]);
    expect(await store.searchMessages("?!…")).toEqual([]);
  });

  it("cuts the snippet to 16 tokens with a plain ellipsis and no markers", async () => {
    const t = await store.createThread("t");
    const words = Array.from({ length: 40 }, (_, i) => `w${i}`);
    words[20] = "needle";
    await store.appendMessage(t.id, { role: "user", parts: [text(words.join(" "))] });
    const [hit] = await store.searchMessages("needle");
    expect(hit?.snippet).toMatch(/^\.\.\..*needle.*\.\.\.$/);
    expect(hit?.snippet.replace(/\.\.\./g, "").trim().split(" ")).toHaveLength(16);
  });

  it("clamps the limit to 1 … 200, 50 by default, and hides soft-deleted chats", async () => {
    const t = await store.createThread("t");
    await db.transaction(async (tx) => {
      for (let i = 0; i < 205; i++) {
        await tx.run(
          "INSERT INTO messages (id, thread_id, seq, role, parts, search_text, status, created_at) VALUES (?, ?, ?, 'user', '[]', 'common word', 'complete', 1)",
          [`bulk${i}`, t.id, i + 1],
        );
      }
    });
    const hidden = await store.createThread("hidden");
    await store.appendMessage(hidden.id, { role: "user", parts: [text("common but hidden")] });
    await store.deleteThread(hidden.id);

    const counts = [];
    for (const limit of [0, 2.9, undefined, 500, NaN]) counts.push((await store.searchMessages("common", limit)).length);
    expect(counts).toEqual([1, 2, 50, 200, 50]);
    expect(await store.searchMessages("hidden")).toEqual([]);
  });
});

describe("damaged rows", () => {
  it.each([
    ["parts not JSON", "[{\"type\":", "Message bad has unreadable content."],
    ["parts not an array", "{\"type\":\"text\",\"text\":\"x\"}", "Message bad has invalid content."],
    ["text part with a number", "[{\"type\":\"text\",\"text\":1}]", "Message bad has invalid content."],
    ["clauses item without flags", "[{\"type\":\"clauses\",\"items\":[{\"label\":\"a\",\"quote\":\"b\"}]}]", "Message bad has invalid content."],
  ])("%s: reading the chat fails with corrupt and the row stays as it was", async (_name, parts, message) => {
    const t = await store.createThread("t");
    await store.appendMessage(t.id, { role: "user", parts: [text("fine")] });
    await db.run(
      "INSERT INTO messages (id, thread_id, seq, role, parts, status, created_at) VALUES ('bad', ?, 2, 'assistant', ?, 'complete', 2)",
      [t.id, parts],
    );
    const before = await snapshot();
    expect(storeError(await caught(store.listMessages(t.id)))).toEqual(["corrupt", message]);
    // Writes elsewhere in the chat do not repair it either.
    await store.updateMessage("bad", { status: "failed" });
    await store.updateMessage("bad", { status: "complete" });
    expect(storeError(await caught(store.listMessages(t.id)))).toEqual(["corrupt", message]);
    expect(await snapshot()).toEqual(before);
  });

  it("reads unknown status and model values as complete and none", async () => {
    const t = await store.createThread("t");
    await db.exec("PRAGMA ignore_check_constraints = ON");
    try {
      await db.run(
        "INSERT INTO messages (id, thread_id, seq, role, parts, status, model_id, created_at) VALUES ('odd', ?, 1, 'system', '[]', 'stopped', 'other', 3)",
        [t.id],
      );
    } finally {
      await db.exec("PRAGMA ignore_check_constraints = OFF");
    }
    expect(await store.listMessages(t.id)).toMatchObject([{ id: "odd", role: "user", status: "complete", modelId: null }]);
  });
});

describe("a multi-statement operation that fails half-way", () => {
  // A temporary trigger makes one late statement of each operation fail on cue.
  const cases: Array<[string, string, (ids: { thread: string; message: string }) => Promise<unknown>]> = [
    ["appendMessage", "BEFORE UPDATE OF updated_at ON threads", (ids) => store.appendMessage(ids.thread, { role: "user", parts: [text("lost")] })],
    ["truncateFrom", "BEFORE UPDATE OF updated_at ON threads", (ids) => store.truncateFrom(ids.message)],
    ["purgeDeleted", "BEFORE DELETE ON threads", () => store.purgeDeleted(10_000)],
  ];
  it.each(cases)("%s leaves every row as it was", async (_name, when, op) => {
    const t = await store.createThread("t");
    const m = await store.appendMessage(t.id, { role: "user", parts: [text("first words")] });
    await store.appendMessage(t.id, { role: "assistant", parts: [text("second words")] });
    await db.run("INSERT INTO message_sources VALUES (?, 0, 'd', 'f', '', 'q')", [m.id]);
    await store.deleteThread(t.id);
    await db.exec(`CREATE TEMP TRIGGER fail_late ${when} BEGIN SELECT RAISE(ABORT, 'failing on cue'); END`);
    try {
      const before = await snapshot();
      const error = await caught(op({ thread: t.id, message: m.id }));
      expect(error).toMatchObject({ name: "DatabaseError", message: "failing on cue" });
      expect(await snapshot()).toEqual(before);
      await expectIndexInStep();
    } finally {
      await db.exec("DROP TRIGGER temp.fail_late");
    }
  });
});
