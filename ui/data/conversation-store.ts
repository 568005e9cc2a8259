import type {
  ListThreadsOptions,
  Message,
  MessagePatch,
  MessageStatus,
  ModelId,
  NewMessage,
  SearchHit,
  Thread,
  ThreadStore,
} from "./conversation-types";
import type { DatabaseHandle, SqlStatements } from "./database-handle";
import { buildFtsQuery } from "./fts-query";
import { randomId, systemRandom, wallClock, type Clock, type RandomSource } from "./ids";
import { readParts, searchTextOf } from "./message-parts";
import type { Row, SqlParam } from "./sql-values";
import { StoreError } from "./store-error";

export interface ConversationStoreOptions {
  /** Replaces the random ids (tests). */
  ids?: () => string;
  random?: RandomSource;
  clock?: Clock;
}

const MAX_TITLE_CHARS = 200;
const DEFAULT_SEARCH_LIMIT = 50;
const MAX_SEARCH_LIMIT = 200;

/** Trimmed, at most 200 characters, never empty. */
export function normaliseTitle(title: string): string {
  const cut = Array.from(title.trim()).slice(0, MAX_TITLE_CHARS).join("").trim();
  return cut.length > 0 ? cut : "New chat";
}

export function searchLimit(limit: number | undefined): number {
  if (limit === undefined || Number.isNaN(limit)) return DEFAULT_SEARCH_LIMIT;
  return Math.min(MAX_SEARCH_LIMIT, Math.max(1, Math.floor(limit)));
}

const THREAD_COLUMNS = "id, title, favorite, created_at, updated_at, deleted_at";
const MESSAGE_COLUMNS = "id, thread_id, role, parts, reasoning, status, model_label, model_id, created_at, metrics_id";

// A message and every later one of its thread; the statement's one parameter is the message id.
const MESSAGES_FROM =
  "SELECT m.id FROM messages m JOIN messages cut ON cut.id = ? WHERE m.thread_id = cut.thread_id AND m.seq >= cut.seq";

// Threads deleted before the cutoff; every purge statement selects by it.
const PURGED_THREADS = "SELECT id FROM threads WHERE deleted_at IS NOT NULL AND deleted_at < ?";

const settle = (): undefined => undefined;

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function textOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function num(v: unknown): number {
  return typeof v === "number" ? v : Number(v);
}

function threadOf(row: Row): Thread {
  return {
    id: text(row.id),
    title: text(row.title),
    favorite: row.favorite === 1,
    createdAt: num(row.created_at),
    updatedAt: num(row.updated_at),
    deletedAt: row.deleted_at === null || row.deleted_at === undefined ? null : num(row.deleted_at),
  };
}

function statusOf(v: unknown): MessageStatus {
  return v === "interrupted" || v === "failed" ? v : "complete";
}

function modelIdOf(v: unknown): ModelId | null {
  return v === "core" || v === "pro" ? v : null;
}

function messageOf(row: Row): Message {
  const id = text(row.id);
  return {
    id,
    threadId: text(row.thread_id),
    role: row.role === "assistant" ? "assistant" : "user",
    parts: readParts(id, row.parts),
    reasoning: text(row.reasoning),
    status: statusOf(row.status),
    modelLabel: textOrNull(row.model_label),
    modelId: modelIdOf(row.model_id),
    createdAt: num(row.created_at),
    metricsId: textOrNull(row.metrics_id),
  };
}

function threadMissing(id: string): StoreError {
  return new StoreError("not_found", `Thread ${id} does not exist.`);
}

function messageMissing(id: string): StoreError {
  return new StoreError("not_found", `Message ${id} does not exist.`);
}

const INSERT_COLUMNS = "id, thread_id, role, parts, search_text, reasoning, status, model_label, model_id, created_at";

function insertParams(message: Message): SqlParam[] {
  return [
    message.id,
    message.threadId,
    message.role,
    JSON.stringify(message.parts),
    searchTextOf(message.parts),
    message.reasoning,
    message.status,
    message.modelLabel,
    message.modelId,
    message.createdAt,
  ];
}

/**
 * Inserts the message with the thread's next seq, in one statement that also
 * checks the thread exists (soft-deleted ones count); false when it does not.
 */
async function insertMessage(db: SqlStatements, message: Message): Promise<boolean> {
  const inserted = await db.all(
    `INSERT INTO messages (${INSERT_COLUMNS}, seq, metrics_id) ` +
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE thread_id = threads.id), NULL " +
      "FROM threads WHERE id = ? RETURNING id",
    [...insertParams(message), message.threadId],
  );
  return inserted.length > 0;
}

// An append is a bus round trip per statement, so the insert with its next seq
// and the thread's new time run as one statement: an insert into this view,
// whose trigger does both. A statement is atomic without a transaction around
// it, and a missing thread changes no row. They live in this connection's temp
// schema, made on first use; the stored schema stays as the migrations leave it.
const APPEND_VIEW = "message_appends";
const APPEND_OBJECTS =
  `CREATE TEMP VIEW IF NOT EXISTS ${APPEND_VIEW} AS SELECT ${INSERT_COLUMNS} FROM main.messages;\n` +
  `CREATE TEMP TRIGGER IF NOT EXISTS ${APPEND_VIEW}_insert INSTEAD OF INSERT ON ${APPEND_VIEW} BEGIN\n` +
  `  INSERT INTO messages (${INSERT_COLUMNS}, seq, metrics_id)\n` +
  "    SELECT new.id, id, new.role, new.parts, new.search_text, new.reasoning, new.status, new.model_label, new.model_id, new.created_at,\n" +
  "      (SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE thread_id = new.thread_id), NULL\n" +
  "    FROM threads WHERE id = new.thread_id;\n" +
  "  UPDATE threads SET updated_at = new.created_at WHERE id = new.thread_id;\n" +
  "END;";

// Search ranks by bm25, then newer first. Reading a message row costs far more
// than scoring an index entry, so rows are ranked from the index alone, skipping
// the messages of deleted chats (few, found through their threads); only rows
// scoring at most the limit-th score are read for their time to break ties; and
// snippets are made in a last pass for the rows returned. The parameters are the
// query, the limit twice, and the query again.
const SEARCH =
  "WITH hidden AS MATERIALIZED (" +
  "SELECT m.rid FROM threads t CROSS JOIN messages m ON m.thread_id = t.id WHERE t.deleted_at IS NOT NULL), " +
  "ranked AS MATERIALIZED (" +
  "SELECT f.rowid AS rid, bm25(f.messages_fts) AS score FROM messages_fts f " +
  "WHERE f.messages_fts MATCH ? AND f.rowid NOT IN hidden), " +
  "top AS MATERIALIZED (" +
  "SELECT r.rid AS rid, r.score AS score, m.created_at AS created_at, m.thread_id AS thread_id, m.id AS id " +
  "FROM ranked r CROSS JOIN messages m ON m.rid = r.rid CROSS JOIN threads t ON t.id = m.thread_id " +
  "WHERE t.deleted_at IS NULL AND r.score <= coalesce((SELECT score FROM ranked ORDER BY score LIMIT 1 OFFSET ? - 1), 9e999) " +
  "ORDER BY r.score, m.created_at DESC, m.rid DESC LIMIT ?) " +
  "SELECT top.thread_id AS thread_id, top.id AS message_id, snippet(g.messages_fts, 0, '', '', '...', 16) AS snippet " +
  "FROM messages_fts g CROSS JOIN top ON top.rid = g.rowid " +
  "WHERE g.messages_fts MATCH ? AND g.rowid BETWEEN (SELECT min(rid) FROM top) AND (SELECT max(rid) FROM top) " +
  "ORDER BY top.score, top.created_at DESC, top.rid DESC";

/** Saved chats in the encrypted database. */
export class ConversationStore implements ThreadStore {
  private readonly db: DatabaseHandle;
  private readonly newId: () => string;
  private readonly clock: Clock;
  // The temp objects of appends exist on this connection.
  private appendsReady = false;
  // Appends sent or waiting, and the end of the last one.
  private appendsPending = 0;
  private appendTail: Promise<void> = Promise.resolve();

  constructor(db: DatabaseHandle, options: ConversationStoreOptions = {}) {
    this.db = db;
    const random = options.random ?? systemRandom;
    this.newId = options.ids ?? (() => randomId(random));
    this.clock = options.clock ?? wallClock;
  }

  async createThread(title: string): Promise<Thread> {
    const thread: Thread = {
      id: this.newId(),
      title: normaliseTitle(title),
      favorite: false,
      createdAt: this.clock.now(),
      updatedAt: 0,
      deletedAt: null,
    };
    thread.updatedAt = thread.createdAt;
    await this.db.run(
      "INSERT INTO threads (id, title, favorite, created_at, updated_at, deleted_at) VALUES (?, ?, 0, ?, ?, NULL)",
      [thread.id, thread.title, thread.createdAt, thread.updatedAt],
    );
    return thread;
  }

  async getThread(id: string): Promise<Thread | null> {
    const row = await this.db.get(`SELECT ${THREAD_COLUMNS} FROM threads WHERE id = ?`, [id]);
    return row === null ? null : threadOf(row);
  }

  async listThreads(options: ListThreadsOptions = {}): Promise<Thread[]> {
    const order = options.favoritesFirst
      ? "favorite DESC, updated_at DESC, rowid DESC"
      : "updated_at DESC, rowid DESC";
    const rows = await this.db.all(`SELECT ${THREAD_COLUMNS} FROM threads WHERE deleted_at IS NULL ORDER BY ${order}`);
    return rows.map(threadOf);
  }

  async renameThread(id: string, title: string): Promise<void> {
    await this.updateThread(id, "UPDATE threads SET title = ? WHERE id = ?", [normaliseTitle(title), id]);
  }

  async setFavorite(id: string, favorite: boolean): Promise<void> {
    await this.updateThread(id, "UPDATE threads SET favorite = ? WHERE id = ?", [favorite ? 1 : 0, id]);
  }

  async deleteThread(id: string): Promise<void> {
    // A second delete keeps the first deletion time.
    await this.updateThread(id, "UPDATE threads SET deleted_at = COALESCE(deleted_at, ?) WHERE id = ?", [
      this.clock.now(),
      id,
    ]);
  }

  async restoreThread(id: string): Promise<void> {
    await this.updateThread(id, "UPDATE threads SET deleted_at = NULL WHERE id = ?", [id]);
  }

  async purgeDeleted(cutoff: number): Promise<number> {
    return this.db.transaction(async (tx) => {
      // Children first: the database enforces the foreign keys.
      await tx.run(
        `DELETE FROM message_sources WHERE message_id IN (SELECT id FROM messages WHERE thread_id IN (${PURGED_THREADS}))`,
        [cutoff],
      );
      await tx.run(
        `DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE thread_id IN (${PURGED_THREADS}))`,
        [cutoff],
      );
      await tx.run(`DELETE FROM documents WHERE thread_id IN (${PURGED_THREADS})`, [cutoff]);
      await tx.run(`DELETE FROM messages WHERE thread_id IN (${PURGED_THREADS})`, [cutoff]);
      // Counted from the rows themselves: inside a transaction the change counter
      // also counts the full-text index flushing its pending writes.
      const removed = await tx.all("DELETE FROM threads WHERE deleted_at IS NOT NULL AND deleted_at < ? RETURNING id", [cutoff]);
      return removed.length;
    });
  }

  async appendMessage(threadId: string, m: NewMessage): Promise<Message> {
    const message = this.newMessage(threadId, m, this.clock.now());
    await this.inOrder(() => this.insertAppended(message));
    return message;
  }

  /**
   * Plain statements sent together may run in any order, so appends keep their
   * call order here: one made while none is pending goes out at once (keeping
   * its place before any transaction queued after it), others wait their turn.
   */
  private inOrder(write: () => Promise<void>): Promise<void> {
    const result = this.appendsPending === 0 ? write() : this.appendTail.then(write);
    this.appendsPending += 1;
    this.appendTail = result.then(settle, settle).then(() => {
      this.appendsPending -= 1;
    });
    return result;
  }

  private async insertAppended(message: Message): Promise<void> {
    if (!this.appendsReady) {
      await this.db.exec(APPEND_OBJECTS);
      this.appendsReady = true;
    }
    const { changes } = await this.db.run(
      `INSERT INTO temp.${APPEND_VIEW} (${INSERT_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      insertParams(message),
    );
    if (changes === 0) throw threadMissing(message.threadId);
  }

  async appendFirstMessage(thread: Thread, m: NewMessage): Promise<Message> {
    // At the thread's own time its updated_at already matches, so the insert is
    // the whole write and needs no transaction around it.
    const message = this.newMessage(thread.id, m, thread.updatedAt);
    await this.inOrder(async () => {
      if (!(await insertMessage(this.db, message))) throw threadMissing(thread.id);
    });
    return message;
  }

  private newMessage(threadId: string, m: NewMessage, at: number): Message {
    return {
      id: this.newId(),
      threadId,
      role: m.role,
      // What is stored, not the caller's array.
      parts: JSON.parse(JSON.stringify(m.parts)) as Message["parts"],
      reasoning: m.reasoning ?? "",
      status: m.status ?? "complete",
      modelLabel: m.modelLabel ?? null,
      modelId: m.modelId ?? null,
      createdAt: at,
      metricsId: null,
    };
  }

  async updateMessage(id: string, patch: MessagePatch): Promise<void> {
    const sets: string[] = [];
    const params: SqlParam[] = [];
    if (patch.parts !== undefined) {
      sets.push("parts = ?", "search_text = ?");
      params.push(JSON.stringify(patch.parts), searchTextOf(patch.parts));
    }
    if (patch.reasoning !== undefined) {
      sets.push("reasoning = ?");
      params.push(patch.reasoning);
    }
    if (patch.status !== undefined) {
      sets.push("status = ?");
      params.push(patch.status);
    }
    if (patch.metricsId !== undefined) {
      sets.push("metrics_id = ?");
      params.push(patch.metricsId);
    }
    if (sets.length === 0) {
      if ((await this.db.get("SELECT 1 AS found FROM messages WHERE id = ?", [id])) === null) throw messageMissing(id);
      return;
    }
    const { changes } = await this.db.run(`UPDATE messages SET ${sets.join(", ")} WHERE id = ?`, [...params, id]);
    if (changes === 0) throw messageMissing(id);
  }

  async listMessages(threadId: string): Promise<Message[]> {
    const rows = await this.db.all(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE thread_id = ? ORDER BY seq`, [
      threadId,
    ]);
    return rows.map(messageOf);
  }

  async truncateFrom(messageId: string): Promise<void> {
    const now = this.clock.now();
    await this.db.transaction(async (tx) => {
      // The cut is found from the message itself inside each statement: no read first.
      await tx.run(`DELETE FROM message_sources WHERE message_id IN (${MESSAGES_FROM})`, [messageId]);
      const removed = await tx.all(`DELETE FROM messages WHERE id IN (${MESSAGES_FROM}) RETURNING thread_id`, [messageId]);
      const threadId = removed[0]?.thread_id;
      if (threadId === undefined) throw messageMissing(messageId);
      await tx.run("UPDATE threads SET updated_at = ? WHERE id = ?", [now, text(threadId)]);
    });
  }

  async searchMessages(query: string, limit?: number): Promise<SearchHit[]> {
    const match = buildFtsQuery(query);
    if (match === null) return [];
    const n = searchLimit(limit);
    const rows = await this.db.all(SEARCH, [match, n, n, match]);
    return rows.map((r) => ({ threadId: text(r.thread_id), messageId: text(r.message_id), snippet: text(r.snippet) }));
  }

  private async updateThread(id: string, sql: string, params: SqlParam[]): Promise<void> {
    const { changes } = await this.db.run(sql, params);
    if (changes === 0) throw threadMissing(id);
  }
}

