/** Reads queued ahead of the consumer are merged up to this many bytes. */
export const JOIN_LIMIT = 4_194_304;

/**
 * The body of a streamed command: bytes pushed by the event router, read by one
 * consumer through async iteration. Pushing never waits, so the router stays
 * synchronous; small chunks that piled up are joined to save reads.
 */
export class ChunkQueue implements AsyncIterable<Uint8Array> {
  private chunks: Uint8Array[] = [];
  private head = 0;
  private finishedFlag = false;
  private failure: unknown = undefined;
  private wake: (() => void) | null = null;
  private reads: Promise<unknown> = Promise.resolve();

  /** Called when the consumer closes the iterator before the queue finished. */
  onReturn: (() => void | Promise<void>) | null = null;

  get finished(): boolean {
    return this.finishedFlag;
  }

  push(chunk: Uint8Array): void {
    if (this.finishedFlag || chunk.length === 0) return;
    this.chunks.push(chunk);
    this.signal();
  }

  finish(error?: unknown): void {
    if (this.finishedFlag) return;
    this.finishedFlag = true;
    this.failure = error;
    this.signal();
  }

  abort(error?: unknown): void {
    this.chunks = [];
    this.head = 0;
    this.failure = error;
    this.finishedFlag = true;
    this.signal();
  }

  /** Removes and returns the next read's bytes, or null when nothing is queued. */
  take(): Uint8Array | null {
    if (this.head >= this.chunks.length) return null;
    const first = this.chunks[this.head++] as Uint8Array;
    let end = this.head;
    let total = first.length;
    if (first.length < JOIN_LIMIT) {
      while (end < this.chunks.length) {
        const next = (this.chunks[end] as Uint8Array).length;
        if (total + next > JOIN_LIMIT) break;
        total += next;
        end++;
      }
    }
    let result = first;
    if (end > this.head) {
      result = new Uint8Array(total);
      result.set(first, 0);
      let at = first.length;
      for (let i = this.head; i < end; i++) {
        const c = this.chunks[i] as Uint8Array;
        result.set(c, at);
        at += c.length;
      }
      this.head = end;
    }
    this.compact();
    return result;
  }

  [Symbol.asyncIterator](): AsyncIterator<Uint8Array> {
    return {
      // Reads are chained so that overlapping next() calls still see one reader.
      next: () => {
        const read = this.reads.then(() => this.read());
        this.reads = read.catch(() => undefined);
        return read;
      },
      return: async (): Promise<IteratorResult<Uint8Array>> => {
        if (!this.finishedFlag && this.onReturn) await this.onReturn();
        this.abort();
        return { done: true, value: undefined };
      },
    };
  }

  private async read(): Promise<IteratorResult<Uint8Array>> {
    for (;;) {
      const chunk = this.take();
      if (chunk) return { done: false, value: chunk };
      if (this.failure !== undefined) throw this.failure;
      if (this.finishedFlag) return { done: true, value: undefined };
      await new Promise<void>((resolve) => {
        this.wake = resolve;
      });
    }
  }

  private signal(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  private compact(): void {
    if (this.head === this.chunks.length) {
      this.chunks = [];
      this.head = 0;
    } else if (this.head > 1024 && this.head * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }
}
