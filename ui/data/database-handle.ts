import type { NativeBridge } from "../bridge";
import { toDatabaseError } from "./database-error";
import { fromWireRow, toWireParams, type Row, type SqlParam } from "./sql-values";
import { TransactionQueue } from "./transaction-queue";

export interface RunResult {
  changes: number;
}

/** Statement calls; inside a transaction, the handle passed to the transaction's function. */
export interface SqlStatements {
  /** One or more statements, no parameters. */
  exec(sql: string): Promise<void>;
  run(sql: string, params?: readonly SqlParam[]): Promise<RunResult>;
  all(sql: string, params?: readonly SqlParam[]): Promise<Row[]>;
  get(sql: string, params?: readonly SqlParam[]): Promise<Row | null>;
}

export interface DatabaseHandle extends SqlStatements {
  /**
   * Runs `fn` in one transaction, after every earlier one. Statements inside
   * `fn` must use the handle it receives: the outer handle waits for the queue,
   * which includes this very transaction.
   */
  transaction<T>(fn: (tx: SqlStatements) => Promise<T>): Promise<T>;
  /** Closes the database once; later calls do nothing. */
  close(): Promise<void>;
}

export type DatabaseBridge = Pick<
  NativeBridge,
  "dbExec" | "dbRun" | "dbAll" | "dbGet" | "dbBegin" | "dbCommit" | "dbRollback" | "dbClose"
>;

async function mapped<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (e) {
    throw toDatabaseError(e);
  }
}

function statements(bridge: DatabaseBridge): SqlStatements {
  return {
    exec: (sql) => mapped(() => bridge.dbExec(sql)),
    run: (sql, params = []) => mapped(() => bridge.dbRun(sql, toWireParams(params))),
    all: async (sql, params = []) => (await mapped(() => bridge.dbAll(sql, toWireParams(params)))).map(fromWireRow),
    get: async (sql, params = []) => {
      const row = await mapped(() => bridge.dbGet(sql, toWireParams(params)));
      return row === null ? null : fromWireRow(row);
    },
  };
}

export function createDatabaseHandle(bridge: DatabaseBridge): DatabaseHandle {
  const raw = statements(bridge);
  const queue = new TransactionQueue();
  let closing: Promise<void> | null = null;

  return {
    exec: (sql) => queue.outsideTransaction(() => raw.exec(sql)),
    run: (sql, params) => queue.outsideTransaction(() => raw.run(sql, params)),
    all: (sql, params) => queue.outsideTransaction(() => raw.all(sql, params)),
    get: (sql, params) => queue.outsideTransaction(() => raw.get(sql, params)),
    transaction: (fn) =>
      queue.exclusive(async () => {
        // A failed BEGIN opened nothing, so there is nothing to roll back.
        await mapped(() => bridge.dbBegin());
        try {
          const result = await fn(raw);
          await mapped(() => bridge.dbCommit());
          return result;
        } catch (e) {
          try {
            await bridge.dbRollback();
          } catch {
            // The first error is the one worth reporting.
          }
          throw e;
        }
      }),
    close: () => {
      closing ??= queue.outsideTransaction(() => mapped(() => bridge.dbClose()));
      return closing;
    },
  };
}
