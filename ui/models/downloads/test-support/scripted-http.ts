import { abortError, type HttpAdapter, type RangeResponse } from "../../http-adapter";

/**
 * One step of a scripted body: bytes, a silence that lasts until the request
 * is aborted, a failure, or a pause until `wait` resolves.
 */
export type Step = Uint8Array | { stall: true } | { fail: unknown } | { wait: () => Promise<void> };

export interface Reply {
  status: number;
  contentRange?: string | null;
  contentLength?: number | null;
  /** Pulled lazily, so bytes never read are never counted as sent. */
  body?: Iterable<Step>;
}

export type Answer = Reply | { stallHead: true } | { reject: unknown };

export interface RequestRecord {
  url: string;
  start: number;
  /** When it arrived, by the clock given to the server. */
  at: number;
  bytesSent: number;
  cancelled: boolean;
}

export type AnswerFn = (req: { url: string; start: number; index: number }) => Answer | Promise<Answer>;

function untilAborted(signal: AbortSignal | undefined): Promise<never> {
  return new Promise((_, reject) => {
    if (signal?.aborted) reject(abortError());
    signal?.addEventListener("abort", () => reject(abortError()), { once: true });
  });
}

/** `p`, or an abort error as soon as the signal fires; the listener goes when either ends. */
function orAborted(p: Promise<void>, signal: AbortSignal | undefined): Promise<void> {
  if (!signal) return p;
  return new Promise((resolve, reject) => {
    const onAbort = (): void => reject(abortError());
    if (signal.aborted) onAbort();
    signal.addEventListener("abort", onAbort, { once: true });
    p.then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
  });
}

/** A server whose every answer the test writes, logging what it was asked and what it sent. */
export class ScriptedHttp implements HttpAdapter {
  readonly requests: RequestRecord[] = [];

  constructor(
    public answer: AnswerFn,
    private readonly now: () => number = () => 0,
  ) {}

  get bytesSent(): number {
    return this.requests.reduce((n, r) => n + r.bytesSent, 0);
  }

  async fetchRange(url: string, options: { start?: number; signal?: AbortSignal }): Promise<RangeResponse> {
    const { signal } = options;
    const start = options.start ?? 0;
    if (signal?.aborted) throw abortError();
    const rec: RequestRecord = { url, start, at: this.now(), bytesSent: 0, cancelled: false };
    this.requests.push(rec);
    const a = await this.answer({ url, start, index: this.requests.length - 1 });
    if ("reject" in a) throw a.reject;
    if ("stallHead" in a) return untilAborted(signal);
    if (signal?.aborted) throw abortError();
    const steps = (a.body ?? [])[Symbol.iterator]();
    let stopped = false;
    const next = async (): Promise<IteratorResult<Uint8Array>> => {
      if (stopped || signal?.aborted) throw abortError();
      const s = steps.next();
      if (s.done) return { done: true, value: undefined };
      const v = s.value;
      if (v instanceof Uint8Array) {
        rec.bytesSent += v.length;
        return { done: false, value: v };
      }
      if ("stall" in v) return untilAborted(signal);
      if ("wait" in v) {
        await orAborted(v.wait(), signal);
        return next();
      }
      throw v.fail;
    };
    const body: AsyncIterable<Uint8Array> = {
      [Symbol.asyncIterator]: () => ({
        next,
        return: async (): Promise<IteratorResult<Uint8Array>> => {
          stopped = true;
          return { done: true, value: undefined };
        },
      }),
    };
    return {
      status: a.status,
      contentRange: a.contentRange ?? null,
      contentLength: a.contentLength ?? null,
      body,
      cancel: async () => {
        rec.cancelled = true;
        stopped = true;
      },
    };
  }

  async fetchText(): Promise<string> {
    throw new Error("not used by downloads");
  }
}

export function* pieces(bytes: Uint8Array, from: number, to: number, pieceBytes: number): Generator<Uint8Array> {
  for (let p = from; p < to; p += pieceBytes) yield bytes.slice(p, Math.min(p + pieceBytes, to));
}

/** What a well-behaved server answers for `bytes` from `start`. */
export function rangeReply(bytes: Uint8Array, start: number, pieceBytes = 256): Reply {
  const size = bytes.length;
  if (start === 0) return { status: 200, contentLength: size, body: pieces(bytes, 0, size, pieceBytes) };
  return {
    status: 206,
    contentRange: `bytes ${start}-${size - 1}/${size}`,
    contentLength: size - start,
    body: pieces(bytes, start, size, pieceBytes),
  };
}
