import { describe, expect, it } from "vitest";
import { NativeBridge, encodeBase64 } from "../bridge";
import { FakeTransport } from "../bridge/test-support/fake-transport";
import { NetworkError, createHttpAdapter, isAbortError } from "./http-adapter";

const URL = "https://models.example.test/v1/manifest.json";
const utf8 = (s: string) => new TextEncoder().encode(s);

/** A real bridge over a scripted shell; `netFetch` answers each net_fetch call. */
function setup(netFetch: (args: Record<string, unknown>) => unknown) {
  const transport = new FakeTransport();
  transport.on("net_fetch", netFetch);
  transport.answer("net_cancel", null);
  const http = createHttpAdapter(new NativeBridge(transport));
  const chunk = (id: unknown, bytes: Uint8Array, done = false, error?: string) =>
    transport.emit("net-chunk", { requestId: id, base64: bytes.length ? encodeBase64(bytes) : "", done, ...(error ? { error } : {}) });
  return { transport, http, chunk };
}

async function caught(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error("expected a failure");
}

async function collect(body: AsyncIterable<Uint8Array>): Promise<string> {
  let text = "";
  for await (const c of body) text += new TextDecoder().decode(c);
  return text;
}

describe("fetchRange", () => {
  it.each([
    [0, undefined],
    [1000, 1000],
  ])("from offset %s sends rangeStart %s and streams the body", async (start, rangeStart) => {
    const { transport, http, chunk } = setup((args) => {
      queueMicrotask(() => {
        chunk(args.requestId, utf8("abc"));
        chunk(args.requestId, utf8("def"), true);
      });
      return { status: 206, contentRange: "bytes 1000-1005/1006", contentLength: 6 };
    });
    const r = await http.fetchRange(URL, { start });
    expect([r.status, r.contentRange, r.contentLength]).toEqual([206, "bytes 1000-1005/1006", 6]);
    expect(await collect(r.body)).toBe("abcdef");
    const sent = transport.callsOf("net_fetch")[0];
    expect(sent?.rangeStart).toBe(rangeStart);
    expect(sent?.url).toBe(URL);
    // A body that ended by itself needs no cancel.
    expect(transport.callsOf("net_cancel")).toEqual([]);
  });

  it.each([
    ["eaccess: host not allowed", "refused", "host not allowed"],
    ["eaccess: only https is allowed", "refused", "only https is allowed"],
    ["offline: TLS handshake failed: the certificate chain is not trusted", "refused", "TLS handshake failed: the certificate chain is not trusted"],
    ["offline: not an HTTP response", "refused", "not an HTTP response"],
    ["offline: bad Content-Length", "refused", "bad Content-Length"],
    ["offline: too many redirects", "refused", "too many redirects"],
    ["invalid_request: the URL is not valid", "refused", "the URL is not valid"],
    ["offline: No such host is known.", "offline", "No such host is known."],
    ["offline: connection closed before the response", "offline", "connection closed before the response"],
    ["cancelled: the request was cancelled", "offline", "the request was cancelled"],
    ["Command net_fetch not found", "offline", "Command net_fetch not found"],
  ])("a refused call %j becomes a %s error", async (rejection, kind, message) => {
    const { http } = setup(() => Promise.reject(rejection));
    const e = await caught(http.fetchRange(URL, {}));
    expect(e).toBeInstanceOf(NetworkError);
    expect([(e as NetworkError).kind, (e as NetworkError).message]).toEqual([kind, message]);
    expect((e as NetworkError).retryable).toBe(kind !== "refused");
  });

  it("fails at once for a signal that already fired", async () => {
    const { http, transport } = setup(() => ({ status: 200, contentRange: null, contentLength: 0 }));
    const c = new AbortController();
    c.abort();
    const e = await caught(http.fetchRange(URL, { signal: c.signal }));
    expect(isAbortError(e)).toBe(true);
    expect((e as Error).message).toBe("aborted");
    expect(transport.callsOf("net_fetch")).toEqual([]);
  });

  it.each([
    ["the host reports the cancel", "reject"],
    ["the head arrives anyway", "resolve"],
  ])("an abort while connecting cancels that request id (%s)", async (_label, outcome) => {
    let finish: (head: boolean) => void = () => undefined;
    const { http, transport } = setup(
      () =>
        new Promise((resolve, reject) => {
          finish = (ok) => (ok ? resolve({ status: 200, contentRange: null, contentLength: 5 }) : reject("cancelled: the request was cancelled"));
        }),
    );
    const c = new AbortController();
    const pending = caught(http.fetchRange(URL, { signal: c.signal }));
    await new Promise((r) => setTimeout(r, 0));
    c.abort();
    finish(outcome === "resolve");
    const e = await pending;
    expect(isAbortError(e)).toBe(true);
    const id = transport.callsOf("net_fetch")[0]?.requestId;
    expect(transport.callsOf("net_cancel").map((a) => a.requestId)).toContain(id);
  });

  it("turns a failed final event into a dropped error", async () => {
    const { http, chunk } = setup((args) => {
      queueMicrotask(() => {
        chunk(args.requestId, utf8("abc"));
        chunk(args.requestId, new Uint8Array(0), true, "dropped: the response ended early");
      });
      return { status: 200, contentRange: null, contentLength: 10 };
    });
    const r = await http.fetchRange(URL, {});
    const got: string[] = [];
    const e = await caught(
      (async () => {
        for await (const c of r.body) got.push(new TextDecoder().decode(c));
      })(),
    );
    expect(got).toEqual(["abc"]);
    expect(e).toBeInstanceOf(NetworkError);
    expect([(e as NetworkError).kind, (e as NetworkError).message]).toEqual(["dropped", "the response ended early"]);
  });

  it("an abort while reading cancels the request and ends the reader with an abort error", async () => {
    const { http, transport, chunk } = setup((args) => {
      queueMicrotask(() => chunk(args.requestId, utf8("abc")));
      return { status: 200, contentRange: null, contentLength: 100 };
    });
    const c = new AbortController();
    const r = await http.fetchRange(URL, { signal: c.signal });
    const e = await caught(
      (async () => {
        for await (const _ of r.body) c.abort();
      })(),
    );
    expect(isAbortError(e)).toBe(true);
    expect(transport.callsOf("net_cancel")).toHaveLength(1);
  });

  it("a reader that stops early releases the request", async () => {
    const { http, transport, chunk } = setup((args) => {
      queueMicrotask(() => chunk(args.requestId, utf8("abc")));
      return { status: 200, contentRange: null, contentLength: 100 };
    });
    const r = await http.fetchRange(URL, {});
    for await (const _ of r.body) break;
    expect(transport.callsOf("net_cancel")).toHaveLength(1);
  });
});

describe("fetchText", () => {
  it("joins the chunks and decodes UTF-8, a character split between chunks included, bad bytes replaced", async () => {
    const bytes = utf8("{\"name\":\"Zürich\"}");
    const { http, chunk } = setup((args) => {
      queueMicrotask(() => {
        chunk(args.requestId, bytes.subarray(0, 11)); // ends inside "ü"
        chunk(args.requestId, Uint8Array.from([...bytes.subarray(11), 0xff]), true);
      });
      return { status: 200, contentRange: null, contentLength: null };
    });
    expect(await http.fetchText(URL)).toBe('{"name":"Zürich"}\ufffd');
  });

  it("fails with the status of an error response and cancels it", async () => {
    const { http, transport } = setup(() => ({ status: 404, contentRange: null, contentLength: 9 }));
    const e = await caught(http.fetchText(URL));
    expect((e as Error).message).toBe("HTTP 404");
    expect(transport.callsOf("net_cancel")).toHaveLength(1);
  });

  it("stops a 9 MiB response past 8 MiB and cancels it", async () => {
    const { http, transport, chunk } = setup((args) => {
      queueMicrotask(() => {
        for (let i = 0; i < 9; i++) chunk(args.requestId, new Uint8Array(1 << 20).fill(0x20));
      });
      return { status: 200, contentRange: null, contentLength: 9 << 20 };
    });
    const e = await caught(http.fetchText(URL));
    expect((e as Error).message).toBe("The response is too large.");
    expect(transport.callsOf("net_cancel")).toHaveLength(1);
  });

  it("accepts exactly 8 MiB", async () => {
    const { http, chunk } = setup((args) => {
      queueMicrotask(() => {
        for (let i = 0; i < 8; i++) chunk(args.requestId, new Uint8Array(1 << 20).fill(0x61), i === 7);
      });
      return { status: 200, contentRange: null, contentLength: 8 << 20 };
    });
    expect((await http.fetchText(URL)).length).toBe(8 << 20);
  });
});
