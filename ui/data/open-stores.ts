import { ConversationStore } from "./conversation-store";
import type { DatabaseHandle } from "./database-handle";
import { DocumentStore } from "./document-store";
import type { Clock, RandomSource } from "./ids";
import { MetricsStore } from "./metrics-store";
import { runMigrations, type MigrationResult } from "./migrations";
import { SettingsStore } from "./settings-store";

export interface Stores {
  conversations: ConversationStore;
  metrics: MetricsStore;
  settings: SettingsStore;
  documents: DocumentStore;
  migration: MigrationResult;
}

export interface OpenStoresOptions {
  random?: RandomSource;
  clock?: Clock;
}

/** Brings the schema up to date, then builds the stores over the same handle. */
export async function openStores(db: DatabaseHandle, options: OpenStoresOptions = {}): Promise<Stores> {
  const migration = await runMigrations(db, options.clock ? { clock: options.clock } : {});
  return {
    conversations: new ConversationStore(db, {
      ...(options.random ? { random: options.random } : {}),
      ...(options.clock ? { clock: options.clock } : {}),
    }),
    metrics: new MetricsStore(db),
    settings: new SettingsStore(db, options.clock),
    documents: new DocumentStore(db),
    migration,
  };
}
