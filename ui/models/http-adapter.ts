import { NativeError, type NetFetchArgs, type NetResponse } from "../bridge";

/** Most bytes fetchText collects: 8 MiB. */
export const TEXT_LIMIT_BYTES = 8_388_608;

/**
 * `offline`: the server could not be reached (worth trying again later);
 * `dropped`: a body stopped half-way (worth resuming);
 * `refused`: the answer itself is unacceptable (a certificate the system
 * rejects, a redirect off the allowed host or to plain http, a broken
 * response head): trying again gets the same answer, so callers do not retry.
 */
export type NetworkErrorKind = "offline" | "dropped" | "refused";

export class NetworkError extends Error {
  readonly kind: NetworkErrorKind;

  constructor(kind: NetworkErrorKind, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "NetworkError";
    this.kind = kind;
  }

  get retryable(): boolean {
    return this.kind !== "refused";
  }
}

export function abortError(): Error {
  const e = new Error("aborted");
  e.name = "AbortError";
  return e;
}

export function isAbortError(e: unknown): boolean {
  return e instanceof Error && e.name === "AbortError";
}

export interface RangeResponse {
  status: number;
  contentRange: string | null;
  contentLength: number | null;
  /** Read once; stopping early (break, throw) releases the native request. */
  body: AsyncIterable<Uint8Array>;
  /** Releases the native request without reading the body. */
  cancel(): Promise<void>;
}

export interface HttpAdapter {
  fetchRange(url: string, options: { start?: number; signal?: AbortSignal }): Promise<RangeResponse>;
  fetchText(url: string, signal?: AbortSignal): Promise<string>;
}

/** The part of the native bridge the adapter needs. */
export interface NetBridge {
  requestId(): string;
  netFetch(args: NetFetchArgs): Promise<NetResponse>;
  netCancel(requestId: string): Promise<void>;
}

// Host texts that describe an answer rather than a missing connection: TLS
// and certificate failures, redirect loops and response heads the client
// could not parse.
const REFUSED_TEXTS = [
  /^TLS (setup|handshake) failed/,
  /^too many redirects$/,
  /^not an HTTP response$/,
  /^bad status code$/,
  /^response head too large$/,
  /^bad header (line|name)$/,
  /^bad Content-Length$/,
  /^line too long$/,
];

/** The error for a net_fetch call that failed before a response. */
export function openError(e: unknown): Error {
  const n = NativeError.from(e);
  // eaccess: the URL or a redirect target is not https or not the allowed host.
  if (n.code === "eaccess" || n.code === "invalid_request") return new NetworkError("refused", n.detail, { cause: e });
  if (n.code === "offline" && REFUSED_TEXTS.some((r) => r.test(n.detail))) {
    return new NetworkError("refused", n.detail, { cause: e });
  }
  return new NetworkError("offline", n.detail, { cause: e });
}

export function createHttpAdapter(bridge: NetBridge): HttpAdapter {
  async function fetchRange(url: string, options: { start?: number; signal?: AbortSignal }): Promise<RangeResponse> {
    const { signal } = options;
    const start = options.start ?? 0;
    if (signal?.aborted) throw abortError();

    const requestId = bridge.requestId();
    // Until the head arrives only the host can stop the request.
    const cancelOpening = (): void => {
      bridge.netCancel(requestId).catch(() => undefined);
    };
    signal?.addEventListener("abort", cancelOpening);
    let response: NetResponse;
    try {
      const args: NetFetchArgs = { requestId, url };
      if (start > 0) args.rangeStart = start;
      response = await bridge.netFetch(args);
    } catch (e) {
      if (signal?.aborted) throw abortError();
      throw openError(e);
    } finally {
      signal?.removeEventListener("abort", cancelOpening);
    }
    if (signal?.aborted) {
      await response.cancel();
      throw abortError();
    }

    const cancelBody = (): void => {
      void response.cancel();
    };
    signal?.addEventListener("abort", cancelBody);
    let released = false;
    const release = async (): Promise<void> => {
      if (released) return;
      released = true;
      signal?.removeEventListener("abort", cancelBody);
      await response.cancel();
    };

    async function* body(): AsyncGenerator<Uint8Array> {
      const it = response.body[Symbol.asyncIterator]();
      let ended = false; // the host closed the stream itself: nothing to cancel
      try {
        for (;;) {
          let step: IteratorResult<Uint8Array>;
          try {
            step = await it.next();
          } catch (e) {
            if (signal?.aborted) throw abortError();
            ended = true;
            if (e instanceof NativeError) throw new NetworkError("dropped", e.detail || e.message, { cause: e });
            throw e;
          }
          // A cancelled queue ends quietly; the reader must still learn why.
          if (step.done) {
            if (signal?.aborted) throw abortError();
            ended = true;
            return;
          }
          yield step.value;
        }
      } finally {
        if (ended) {
          released = true;
          signal?.removeEventListener("abort", cancelBody);
        } else {
          await release();
        }
      }
    }

    return {
      status: response.status,
      contentRange: response.contentRange,
      contentLength: response.contentLength,
      body: body(),
      cancel: release,
    };
  }

  async function fetchText(url: string, signal?: AbortSignal): Promise<string> {
    const response = await fetchRange(url, { start: 0, signal });
    if (response.status < 200 || response.status > 299) {
      await response.cancel();
      throw new Error(`HTTP ${response.status}`);
    }
    const parts: Uint8Array[] = [];
    let total = 0;
    for await (const chunk of response.body) {
      total += chunk.length;
      // Leaving the loop releases the native request.
      if (total > TEXT_LIMIT_BYTES) throw new Error("The response is too large.");
      parts.push(chunk);
    }
    const all = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    return new TextDecoder("utf-8").decode(all);
  }

  return { fetchRange, fetchText };
}
