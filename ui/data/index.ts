export { DatabaseError, toDatabaseError } from "./database-error";
export { createDatabaseHandle } from "./database-handle";
export type { DatabaseBridge, DatabaseHandle, RunResult, SqlStatements } from "./database-handle";
export type { Row, SqlParam } from "./sql-values";
export { TransactionQueue } from "./transaction-queue";
export { decodeEmbedding, encodeEmbedding } from "./embedding";
export { MIGRATIONS } from "./schema";
export type { Migration } from "./schema";
export { MigrationError, runMigrations } from "./migrations";
export type { MigrationOptions, MigrationResult } from "./migrations";
export { hexOf, randomId, systemRandom, takeRandomBytes, wallClock } from "./ids";
export type { Clock, RandomSource } from "./ids";
export { StoreError } from "./store-error";
export type { StoreErrorCode } from "./store-error";
export { isMessagePart, readParts, searchTextOf } from "./message-parts";
export type { ClauseFlag, ClauseItem, ClausesPart, DocumentPart, ImagePart, MessagePart, TextPart } from "./message-parts";
export { buildFtsQuery } from "./fts-query";
export type {
  ListThreadsOptions,
  Message,
  MessagePatch,
  MessageStatus,
  ModelId,
  NewMessage,
  Role,
  SearchHit,
  Thread,
  ThreadStore,
} from "./conversation-types";
export { ConversationStore, normaliseTitle } from "./conversation-store";
export type { ConversationStoreOptions } from "./conversation-store";
export { MemoryConversationStore } from "./memory-conversation-store";
export type { MemoryConversationStoreOptions } from "./memory-conversation-store";
export { StoreSelectionError, selectConversationStore } from "./store-selection";
export type { StoreChoice, StoreSelectionKind } from "./store-selection";
export { SettingsStore } from "./settings-store";
export type { Validator } from "./settings-store";
export * from "./setting-keys";
export { MetricsStore } from "./metrics-store";
export type { AnswerMetrics, AnswerOutcome } from "./metrics-store";
export { median, summarizeMetrics } from "./metrics-summary";
export type { MetricsSummary } from "./metrics-summary";
export { ChatExporter, exportSink } from "./chat-exporter";
export type { ExportFormat, ExportOutcome, ExportSink } from "./chat-exporter";
export { exportAllMessage, exportOneMessage } from "./export-messages";
export { DATABASE_KEY_NAME, DatabaseKeyLostError, KEY_STORE_UNAVAILABLE, isKeyStoreUnavailable, loadDatabaseKey, secretKeyStorage } from "./database-key";
export type { KeyLostReason, KeyStorage, LoadKeyOptions } from "./database-key";
export { DatabaseOpenError, openDatabase } from "./open-database";
export type { OpenDatabaseOptions } from "./open-database";
export { openStores } from "./open-stores";
export { DocumentStore, documentMatchExpression, normalise } from "./document-store";
export type { DocumentRecord, DocumentStatus, Passage as StoredPassage, SourceRecord as StoredSource, StoredChunk } from "./document-store";
export type { OpenStoresOptions, Stores } from "./open-stores";
export { ResetPreconditionError, ResetService } from "./reset-service";
export type { ResetConfig, ResetHooks, ResetLevel, ResetReport, ResetStep, ResetStepName } from "./reset-service";
export { emptyingStatements, planReset, quoteIdentifier } from "./reset-plan";
export type { FullTextTable, MasterRow, ResetPlan } from "./reset-plan";
