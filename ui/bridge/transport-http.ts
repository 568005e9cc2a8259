// Browser mode's transport: commands as POST /ipc/<name>, events from one
// server-sent event stream. The bridge key travels as a cookie the server set.
import type { Transport } from "./transport";

type Handler = (payload: unknown) => void;

export class HttpTransport implements Transport {
  private source: EventSource | null = null;
  private ready: Promise<void> | null = null;
  private readonly handlers = new Map<string, Set<Handler>>();

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      credentials: "same-origin",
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

  async listen(event: string, handler: Handler): Promise<() => void> {
    const source = this.connect();
    let set = this.handlers.get(event);
    if (!set) {
      const fresh = new Set<Handler>();
      this.handlers.set(event, fresh);
      set = fresh;
      source.addEventListener(event, (message) => {
        let payload: unknown;
        try {
          payload = JSON.parse((message as MessageEvent<string>).data);
        } catch {
          return;
        }
        for (const fn of [...fresh]) {
          try {
            fn(payload);
          } catch (error) {
            console.error(error);
          }
        }
      });
    }
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    await this.ready;
    return () => {
      set.delete(entry);
    };
  }

  private connect(): EventSource {
    if (this.source) return this.source;
    const source = new EventSource("/events", { withCredentials: true });
    this.source = source;
    // The server's first frame says the stream is live: only then can no event be missed.
    this.ready = new Promise<void>((resolve, reject) => {
      source.addEventListener("ready", () => resolve(), { once: true });
      source.addEventListener(
        "error",
        () => {
          if (source.readyState === EventSource.CLOSED) reject(new Error("the event stream could not be opened"));
        },
        { once: true },
      );
    });
    return source;
  }
}
