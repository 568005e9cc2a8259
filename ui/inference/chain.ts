/** Runs tasks one after another; a failed task does not stop the next. */
export class Chain {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const next = this.tail.then(task, task);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

/** Merges concurrent calls with the same key into the first one's promise. */
export class Pending<T> {
  private entry: { key: string; promise: Promise<T> } | null = null;

  share(key: string, start: () => Promise<T>): Promise<T> {
    if (this.entry && this.entry.key === key) return this.entry.promise;
    const promise = start();
    const entry = { key, promise };
    this.entry = entry;
    const clear = (): void => {
      if (this.entry === entry) this.entry = null;
    };
    promise.then(clear, clear);
    return promise;
  }
}
