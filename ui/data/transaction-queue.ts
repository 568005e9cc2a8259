/**
 * Serialises the UI's database transactions: the host keeps one connection and
 * does not keep other calls out of a transaction, so the UI must.
 *
 * Order is first come, first served: a plain statement waits for the transactions
 * queued before it, and a transaction waits for the plain statements made before
 * it. So a plain statement never runs inside a transaction (it would be rolled back
 * with it), never waits for transactions queued after it, and a transaction may
 * await a plain statement made before it without deadlock.
 */
const settle = (): undefined => undefined;

export class TransactionQueue {
  private tail: Promise<void> = Promise.resolve();
  // Plain statements made and not yet answered.
  private readonly outside = new Set<Promise<void>>();

  /** Runs `task` after every earlier transaction and every earlier plain statement has settled. */
  exclusive<T>(task: () => Promise<T>): Promise<T> {
    const before = [...this.outside];
    const result = this.tail.then(async () => {
      await Promise.allSettled(before);
      return task();
    });
    this.tail = result.then(settle, settle);
    return result;
  }

  /** Resolves once the transactions queued so far have settled. */
  whenIdle(): Promise<void> {
    return this.tail;
  }

  /** Runs `task` outside any transaction, after the transactions queued before this call. */
  outsideTransaction<T>(task: () => Promise<T>): Promise<T> {
    const running = this.tail.then(task);
    const settled = running.then(settle, settle);
    this.outside.add(settled);
    void settled.then(() => this.outside.delete(settled));
    return running;
  }
}
