// The database schema, as the two migrations create it. Never edit a migration
// that has shipped: add a new one.

export interface Migration {
  version: number;
  name: string;
  sql: string;
}

const conversationsMetricsSettings = `
CREATE TABLE threads (
  id TEXT NOT NULL PRIMARY KEY,
  title TEXT NOT NULL,
  favorite INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE INDEX threads_order ON threads (deleted_at, updated_at DESC);
CREATE TABLE messages (
  rid INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  thread_id TEXT NOT NULL REFERENCES threads (id),
  seq INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  parts TEXT NOT NULL,
  search_text TEXT NOT NULL DEFAULT '',
  reasoning TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('complete', 'interrupted', 'failed')),
  model_label TEXT,
  model_id TEXT,
  created_at INTEGER NOT NULL,
  metrics_id TEXT,
  UNIQUE (thread_id, seq)
);
CREATE VIRTUAL TABLE messages_fts USING fts5(
  search_text,
  content = 'messages',
  content_rowid = 'rid',
  tokenize = "unicode61 remove_diacritics 2"
);
CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts (rowid, search_text) VALUES (new.rid, new.search_text);
END;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, search_text) VALUES ('delete', old.rid, old.search_text);
END;
CREATE TRIGGER messages_fts_update AFTER UPDATE OF search_text ON messages BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, search_text) VALUES ('delete', old.rid, old.search_text);
  INSERT INTO messages_fts (rowid, search_text) VALUES (new.rid, new.search_text);
END;
CREATE TABLE answer_metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  model_code INTEGER NOT NULL,
  outcome_code INTEGER NOT NULL,
  load_ms REAL,
  time_to_first_token_ms REAL,
  prompt_tokens INTEGER NOT NULL,
  generated_tokens INTEGER NOT NULL,
  tokens_per_second REAL NOT NULL,
  prompt_tokens_per_second REAL NOT NULL,
  total_ms REAL NOT NULL,
  context_used INTEGER NOT NULL,
  context_cap INTEGER NOT NULL,
  peak_memory_bytes INTEGER,
  used_sources INTEGER NOT NULL,
  thinking INTEGER NOT NULL
);
CREATE TABLE settings (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
`;

const documents = `
CREATE TABLE documents (
  id TEXT NOT NULL PRIMARY KEY,
  thread_id TEXT REFERENCES threads (id),
  name TEXT NOT NULL,
  format TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  pages INTEGER,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL CHECK (status IN ('indexing', 'ready', 'failed')),
  created_at INTEGER NOT NULL
);
CREATE INDEX documents_thread ON documents (thread_id);
CREATE TABLE chunks (
  rid INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  document_id TEXT NOT NULL REFERENCES documents (id),
  ordinal INTEGER NOT NULL,
  label TEXT NOT NULL,
  text TEXT NOT NULL,
  embedding BLOB,
  UNIQUE (document_id, ordinal)
);
CREATE VIRTUAL TABLE chunks_fts USING fts5(
  text,
  content = 'chunks',
  content_rowid = 'rid',
  tokenize = "unicode61 remove_diacritics 2"
);
CREATE TRIGGER chunks_fts_insert AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts (rowid, text) VALUES (new.rid, new.text);
END;
CREATE TRIGGER chunks_fts_delete AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', old.rid, old.text);
END;
CREATE TABLE message_sources (
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  document_id TEXT NOT NULL,
  file TEXT NOT NULL,
  place TEXT NOT NULL,
  quote TEXT NOT NULL,
  PRIMARY KEY (message_id, position)
);
`;

export const MIGRATIONS: readonly Migration[] = Object.freeze([
  { version: 1, name: "conversations-metrics-settings", sql: conversationsMetricsSettings },
  { version: 2, name: "documents", sql: documents },
]);
