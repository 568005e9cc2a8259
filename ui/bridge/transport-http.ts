// Browser mode's transport: commands as POST /ipc/<name>, events from one
// server-sent event stream read through fetch. The bridge key comes from the
// opening address once, leaves the address bar and the history at once, and
// travels only in a header of this page's own requests: a header no page of
// another origin can send without a preflight, which the server never grants.
// (A cookie would reach every other service on 127.0.0.1: cookies ignore ports.)
import { SseParser } from "./sse";
import type { Transport } from "./transport";

type Handler = (payload: unknown) => void;

export const KEY_HEADER = "X-Velmora-Key";
const KEY_STORAGE = "velmora.bridgeKey";
const RECONNECT_MS = 1000;

/** The key as it travels in the header: hex of its UTF-8 bytes (Z85 text holds characters headers mangle). */
export function keyHeaderValue(key: string): string {
  return [...new TextEncoder().encode(key)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * The bridge key of this page: taken from the opening address and removed from it,
 * or, after a reload of the same tab, from the tab's session storage (this origin
 * only; the key dies with the app run that made it).
 */
export function takePageKey(): string {
  const g = globalThis as { location?: Location; history?: History; sessionStorage?: Storage };
  if (!g.location) return "";
  const url = new URL(g.location.href);
  const fromAddress = url.searchParams.get("key");
  if (fromAddress !== null) {
    url.searchParams.delete("key");
    g.history?.replaceState(g.history.state, "", `${url.pathname}${url.search}${url.hash}`);
    try {
      g.sessionStorage?.setItem(KEY_STORAGE, fromAddress);
    } catch {
      // Storage refused: a reload will need the address again.
    }
    return fromAddress;
  }
  try {
    return g.sessionStorage?.getItem(KEY_STORAGE) ?? "";
  } catch {
    return "";
  }
}

export class HttpTransport implements Transport {
  private readonly keyHeader: string;
  private stream: AbortController | null = null;
  private ready: Promise<void> | null = null;
  private readonly handlers = new Map<string, Set<Handler>>();

  constructor(key: string = takePageKey()) {
    this.keyHeader = keyHeaderValue(key);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", [KEY_HEADER]: this.keyHeader },
      body: JSON.stringify(args ?? {}),
      credentials: "omit",
      cache: "no-store",
    });
    const text = await response.text();
    // A refusal by the shell (key, size, format) is its bare text.
    if (!response.ok) throw text;
    // A command's answer: the value, or its rejection text as the window shell would give it.
    const envelope = JSON.parse(text) as { ok: boolean; value?: unknown; error?: string };
    if (!envelope.ok) throw envelope.error ?? "";
    return envelope.value ?? null;
  }

  // An image element cannot send the key header: the file comes through this
  // page's own request and is shown from a blob address.
  async fileUrl(path: string, mimeType: string): Promise<{ url: string; release(): void }> {
    const response = await fetch(`/asset/${encodeURIComponent(path)}`, {
      headers: { [KEY_HEADER]: this.keyHeader },
      credentials: "omit",
      cache: "no-store",
    });
    if (!response.ok) throw new Error(`the file could not be shown (${response.status})`);
    const url = URL.createObjectURL(new Blob([await response.arrayBuffer()], { type: mimeType }));
    return { url, release: () => URL.revokeObjectURL(url) };
  }

  async listen(event: string, handler: Handler): Promise<() => void> {
    this.connect();
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set<Handler>();
      this.handlers.set(event, set);
    }
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    await this.ready;
    return () => {
      set.delete(entry);
    };
  }

  private deliver(event: string, data: string): void {
    const set = this.handlers.get(event);
    if (!set) return;
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  private connect(): void {
    if (this.stream) return;
    let readyNow!: () => void;
    let failed!: (e: Error) => void;
    this.ready = new Promise<void>((resolve, reject) => {
      readyNow = resolve;
      failed = reject;
    });
    // The first start's failure is reported; later ones reconnect quietly, as EventSource would.
    void this.read(readyNow, failed);
  }

  private async read(readyNow: () => void, failed: (e: Error) => void): Promise<void> {
    let everReady = false;
    for (;;) {
      const controller = new AbortController();
      this.stream = controller;
      try {
        const response = await fetch("/events", {
          headers: { Accept: "text/event-stream", [KEY_HEADER]: this.keyHeader },
          credentials: "omit",
          cache: "no-store",
          signal: controller.signal,
        });
        if (!response.ok || !response.body) throw new Error(`the event stream could not be opened (${response.status})`);
        const parser = new SseParser();
        const reader = response.body.getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          for (const frame of parser.pushFrames(value)) {
            // The server's first frame says the stream is live: only then can no event be missed.
            if (frame.event === "ready") {
              everReady = true;
              readyNow();
            } else {
              this.deliver(frame.event, frame.data);
            }
          }
        }
      } catch (e) {
        if (!everReady) {
          failed(e instanceof Error ? e : new Error(String(e)));
          this.stream = null;
          return;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
    }
  }
}
