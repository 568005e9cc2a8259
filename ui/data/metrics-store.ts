import type { ModelId } from "./conversation-types";
import type { DatabaseHandle, SqlStatements } from "./database-handle";
import type { Row } from "./sql-values";
import { StoreError } from "./store-error";

export type AnswerOutcome = "ok" | "failed" | "stopped" | "interrupted";

/** Figures of one answer attempt. */
export interface AnswerMetrics {
  /** Decimal text of the row id; absent before recording. */
  id?: string;
  at: number;
  modelId: ModelId;
  outcome: AnswerOutcome;
  loadMs: number | null;
  timeToFirstTokenMs: number | null;
  promptTokens: number;
  generatedTokens: number;
  tokensPerSecond: number;
  promptTokensPerSecond: number;
  totalMs: number;
  contextUsed: number;
  contextCap: number;
  peakMemoryBytes: number | null;
  usedSources: boolean;
  thinking: boolean;
}

const MODEL_CODES: readonly ModelId[] = ["core", "pro"];
const OUTCOME_CODES: readonly AnswerOutcome[] = ["ok", "failed", "stopped", "interrupted"];

const COLUMNS =
  "id, at, model_code, outcome_code, load_ms, time_to_first_token_ms, prompt_tokens, generated_tokens, " +
  "tokens_per_second, prompt_tokens_per_second, total_ms, context_used, context_cap, peak_memory_bytes, " +
  "used_sources, thinking";

const NEWEST_FIRST = "ORDER BY at DESC, id DESC";

// A message keeps a link only while the metrics row it names exists.
const CLEAR_DANGLING_LINKS =
  "UPDATE messages SET metrics_id = NULL WHERE metrics_id IS NOT NULL AND NOT EXISTS " +
  "(SELECT 1 FROM answer_metrics a WHERE a.id = CAST(messages.metrics_id AS INTEGER))";

function nullableNumber(v: unknown): number | null {
  return typeof v === "number" ? v : null;
}

function metricsOf(row: Row): AnswerMetrics {
  const id = String(row.id);
  const modelId = typeof row.model_code === "number" ? MODEL_CODES[row.model_code] : undefined;
  const outcome = typeof row.outcome_code === "number" ? OUTCOME_CODES[row.outcome_code] : undefined;
  if (modelId === undefined || outcome === undefined) {
    throw new StoreError("corrupt", `Metrics record ${id} has an unknown code.`);
  }
  return {
    id,
    at: Number(row.at),
    modelId,
    outcome,
    loadMs: nullableNumber(row.load_ms),
    timeToFirstTokenMs: nullableNumber(row.time_to_first_token_ms),
    promptTokens: Number(row.prompt_tokens),
    generatedTokens: Number(row.generated_tokens),
    tokensPerSecond: Number(row.tokens_per_second),
    promptTokensPerSecond: Number(row.prompt_tokens_per_second),
    totalMs: Number(row.total_ms),
    contextUsed: Number(row.context_used),
    contextCap: Number(row.context_cap),
    peakMemoryBytes: nullableNumber(row.peak_memory_bytes),
    usedSources: row.used_sources === 1,
    thinking: row.thinking === 1,
  };
}

/** floor(n), at least 0; a NaN counts as 0. Infinity stays (no limit). */
function count(n: number): number {
  const k = Math.floor(n);
  return Number.isNaN(k) ? 0 : Math.max(0, k);
}

/** Timing and size figures of every answer attempt. */
export class MetricsStore {
  private readonly db: DatabaseHandle;

  constructor(db: DatabaseHandle) {
    this.db = db;
  }

  async record(metrics: AnswerMetrics): Promise<AnswerMetrics> {
    const row = await this.db.get(
      "INSERT INTO answer_metrics (at, model_code, outcome_code, load_ms, time_to_first_token_ms, prompt_tokens, " +
        "generated_tokens, tokens_per_second, prompt_tokens_per_second, total_ms, context_used, context_cap, " +
        "peak_memory_bytes, used_sources, thinking) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      [
        metrics.at,
        MODEL_CODES.indexOf(metrics.modelId),
        OUTCOME_CODES.indexOf(metrics.outcome),
        metrics.loadMs,
        metrics.timeToFirstTokenMs,
        metrics.promptTokens,
        metrics.generatedTokens,
        metrics.tokensPerSecond,
        metrics.promptTokensPerSecond,
        metrics.totalMs,
        metrics.contextUsed,
        metrics.contextCap,
        metrics.peakMemoryBytes,
        metrics.usedSources ? 1 : 0,
        metrics.thinking ? 1 : 0,
      ],
    );
    if (row === null || typeof row.id !== "number") throw new StoreError("corrupt", "The metrics record was not stored.");
    return { ...metrics, id: String(row.id) };
  }

  /** The newest `n` records, newest first. */
  async recent(n: number): Promise<AnswerMetrics[]> {
    const k = count(n);
    if (k === 0) return [];
    const rows = await this.db.all(`SELECT ${COLUMNS} FROM answer_metrics ${NEWEST_FIRST} LIMIT ?`, [
      Number.isFinite(k) ? k : -1,
    ]);
    return rows.map(metricsOf);
  }

  /** The records with these ids, in no particular order; ids that are not positive integers are skipped. */
  async many(ids: readonly string[]): Promise<AnswerMetrics[]> {
    const wanted = [...new Set(ids.filter((id) => /^[1-9][0-9]*$/.test(id) && Number.isSafeInteger(Number(id))))];
    if (wanted.length === 0) return [];
    const rows = await this.db.all(
      `SELECT ${COLUMNS} FROM answer_metrics WHERE id IN (SELECT CAST(value AS INTEGER) FROM json_each(?))`,
      [JSON.stringify(wanted)],
    );
    return rows.map(metricsOf);
  }

  /** Keeps the newest `keep` rows; returns how many were deleted. */
  async prune(keep: number): Promise<number> {
    // Keeping "NaN" rows is a caller's bug; deleting everything for it would lose data.
    if (Number.isNaN(keep)) return 0;
    const k = count(keep);
    return this.db.transaction(async (tx) => {
      // Counted from the rows, not the change counter (see ConversationStore.purgeDeleted).
      const removed = await tx.all(
        `DELETE FROM answer_metrics WHERE id NOT IN (SELECT id FROM answer_metrics ${NEWEST_FIRST} LIMIT ?) RETURNING id`,
        [Number.isFinite(k) ? k : -1],
      );
      await clearLinks(tx);
      return removed.length;
    });
  }

  async clear(): Promise<void> {
    await this.db.transaction(async (tx) => {
      await tx.run("DELETE FROM answer_metrics");
      await clearLinks(tx);
    });
  }
}

async function clearLinks(tx: SqlStatements): Promise<void> {
  await tx.run(CLEAR_DANGLING_LINKS);
}
