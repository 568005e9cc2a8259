// Chat search and appends against the real host and encrypted database: the
// ranked search must give exactly what the plain query gives (relevance, then
// newer, then later row; deleted chats left out; snippets), ties at the limit
// included, and appends keep their seq, time and index without a transaction.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { NativeBridge } from "../ui/bridge";
import { ConversationStore, openDatabase, runMigrations, type DatabaseHandle, type MessagePart } from "../ui/data";
import { buildFtsQuery } from "../ui/data/fts-query";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

const KEY = "5c".repeat(32);
let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let files = 0;

let db: DatabaseHandle;
let store: ConversationStore;
let now: number;

beforeAll(async () => {
  host = await startHost();
  ({ bridge, transport } = connectBridge(host));
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
});

async function freshStore(): Promise<ConversationStore> {
  files += 1;
  db = (await openDatabase(bridge, { name: `state/search-${files}.db`, keyHex: KEY })).db;
  await runMigrations(db);
  let id = 0;
  return new ConversationStore(db, { clock: { now: () => now }, ids: () => `id${String(++id).padStart(4, "0")}` });
}

beforeEach(async () => {
  now = 1_000;
  store = await freshStore();
});

const text = (t: string): MessagePart => ({ type: "text", text: t });

// The search as plainly stated: every match scored, joined and sorted.
async function plainSearch(input: string, limit: number): Promise<Array<{ threadId: string; messageId: string; snippet: string }>> {
  const rows = await db.all(
    "SELECT m.thread_id, m.id, snippet(messages_fts, 0, '', '', '...', 16) AS snippet " +
      "FROM messages_fts JOIN messages m ON m.rid = messages_fts.rowid JOIN threads t ON t.id = m.thread_id " +
      "WHERE messages_fts MATCH ? AND t.deleted_at IS NULL " +
      "ORDER BY bm25(messages_fts), m.created_at DESC, m.rid DESC LIMIT ?",
    [buildFtsQuery(input), limit],
  );
  return rows.map((r) => ({ threadId: String(r.thread_id), messageId: String(r.id), snippet: String(r.snippet) }));
}

describe("search", () => {
  it("gives exactly the plain query's hits, order and snippets, with many tied scores, times out of order and deleted chats", async () => {
    // A small vocabulary and few lengths make many equal scores; times repeat and
    // go backwards; two of six chats are deleted, one of them holding the best matches.
    const vocabulary = ["alpha", "alpine", "beta", "bravo", "gamma", "delta", "deltoid", "echo"];
    let seed = 7;
    const next = (n: number) => {
      seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
      return seed % n;
    };
    const threads = [];
    for (let i = 0; i < 6; i++) threads.push(await store.createThread(`chat ${i}`));
    for (let i = 0; i < 240; i++) {
      const words = Array.from({ length: 2 + next(4) }, () => vocabulary[next(vocabulary.length)]!);
      now = 10_000 + next(30) * 10;
      await store.appendMessage(threads[next(6)]!.id, { role: i % 2 ? "assistant" : "user", parts: [text(words.join(" "))] });
    }
    await store.appendMessage(threads[5]!.id, { role: "user", parts: [text("gamma")] });
    await store.deleteThread(threads[5]!.id);
    await store.deleteThread(threads[2]!.id);

    const queries = ["alpha", "alp", "a", "delt", "gamma", "beta gam", "echo bravo", "zulu", "gamma gamma"];
    let compared = 0;
    for (const q of queries) {
      for (const limit of [1, 3, 7, 50, 200]) {
        const expected = await plainSearch(q, limit);
        expect(await store.searchMessages(q, limit), `${q}, limit ${limit}`).toEqual(expected);
        compared += expected.length;
      }
    }
    expect(compared).toBeGreaterThan(500);
  });

  it("breaks a tie at the limit by newer time, then later row, and counts only live chats toward the limit", async () => {
    const live = await store.createThread("live");
    const gone = await store.createThread("gone");
    const at = async (time: number, t = live.id, words = "quarterly report") => {
      now = time;
      return store.appendMessage(t, { role: "user", parts: [text(words)] });
    };
    const older = await at(2_000);
    const newest = await at(5_000);
    const sameTimeFirst = await at(3_000);
    const sameTimeLater = await at(3_000);
    // Scores better than every live one, in a deleted chat.
    await at(9_000, gone.id, "quarterly");
    await at(9_000, gone.id, "quarterly");
    await store.deleteThread(gone.id);

    const ids = async (limit: number) => (await store.searchMessages("quarterly", limit)).map((h) => h.messageId);
    expect(await ids(1)).toEqual([newest.id]);
    expect(await ids(3)).toEqual([newest.id, sameTimeLater.id, sameTimeFirst.id]);
    expect(await ids(50)).toEqual([newest.id, sameTimeLater.id, sameTimeFirst.id, older.id]);

    await store.restoreThread(gone.id);
    expect((await ids(50)).length).toBe(6);
  });

  it("makes the snippet of the row returned, around a prefix match", async () => {
    const t = await store.createThread("t");
    const words = Array.from({ length: 30 }, (_, i) => `w${i}`);
    words[25] = "Reconciliation";
    await store.appendMessage(t.id, { role: "user", parts: [text(words.join(" "))] });
    await store.appendMessage(t.id, { role: "user", parts: [text("nothing here")] });
    const hits = await store.searchMessages("reconc");
    expect(hits).toHaveLength(1);
    expect(hits[0]!.snippet).toBe(`...${words.slice(14).join(" ")}`);
  });
});

describe("append", () => {
  it("gives concurrent appends to one chat distinct seqs in call order and the last time", async () => {
    const t = await store.createThread("t");
    const sent = Array.from({ length: 12 }, (_, i) => {
      now = 2_000 + i;
      return store.appendMessage(t.id, { role: "user", parts: [text(`line ${i}`)] });
    });
    const messages = await Promise.all(sent);
    expect(await db.all("SELECT id, seq FROM messages ORDER BY seq")).toEqual(messages.map((m, i) => ({ id: m.id, seq: i + 1 })));
    expect((await store.getThread(t.id))?.updatedAt).toBe(2_011);
    expect((await store.searchMessages("line")).length).toBe(12);
  });

  it("leaves the stored schema as the migrations made it, and works from a second store and after reopening", async () => {
    const schema = () => db.all("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    const before = await schema();
    const t = await store.createThread("t");
    await store.appendMessage(t.id, { role: "user", parts: [text("one")] });
    expect(await schema()).toEqual(before);

    let id = 100;
    const second = new ConversationStore(db, { clock: { now: () => now }, ids: () => `other${++id}` });
    await second.appendMessage(t.id, { role: "assistant", parts: [text("two")] });
    await db.close();

    db = (await openDatabase(bridge, { name: `state/search-${files}.db`, keyHex: KEY })).db;
    const reopened = new ConversationStore(db, { clock: { now: () => now }, ids: () => `again${++id}` });
    await reopened.appendMessage(t.id, { role: "user", parts: [text("three")] });
    expect((await reopened.listMessages(t.id)).map((m) => m.parts)).toEqual([[text("one")], [text("two")], [text("three")]]);
    expect(await db.all("SELECT seq FROM messages ORDER BY seq")).toEqual([{ seq: 1 }, { seq: 2 }, { seq: 3 }]);
  });
});
