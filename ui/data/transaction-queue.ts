/**
 * Serialises the UI's database transactions: the host keeps one connection and
 * does not keep other calls out of a transaction, so the UI must.
 */
export class TransactionQueue {
  private tail: Promise<void> = Promise.resolve();
  // Plain statements already sent: a transaction must not begin while one is in
  // flight, or the host could run it inside the transaction (and roll it back).
  private readonly outside = new Set<Promise<unknown>>();

  /** Runs `task` after every earlier transaction and every statement already sent have settled. */
  exclusive<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(async () => {
      while (this.outside.size > 0) await Promise.allSettled([...this.outside]);
      return task();
    });
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  /** Resolves once no transaction is running or queued. */
  async whenIdle(): Promise<void> {
    let seen: Promise<void>;
    do {
      seen = this.tail;
      await seen;
    } while (seen !== this.tail);
  }

  /** Runs `task` outside any transaction: once idle, and ahead of transactions queued after it starts. */
  async outsideTransaction<T>(task: () => Promise<T>): Promise<T> {
    await this.whenIdle();
    const running = task();
    this.outside.add(running);
    try {
      return await running;
    } finally {
      this.outside.delete(running);
    }
  }
}
