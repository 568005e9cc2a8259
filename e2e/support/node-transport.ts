// The bus from Node: the page's HTTP transport without a browser. Commands are
// POST /ipc/<name> with the page's key header and origin; events come from one
// server-sent event stream, parsed here (Node has no EventSource).
import { Agent, request, type ClientRequest, type IncomingMessage } from "node:http";
import { NativeBridge } from "../../ui/bridge";
import type { Transport } from "../../ui/bridge/transport";

type Handler = (payload: unknown) => void;

export interface BusAddress {
  origin: string;
  keyHeaders: Record<string, string>;
}

export class NodeTransport implements Transport {
  private readonly url: URL;
  private readonly keyHeaders: Record<string, string>;
  // Kept-alive connections: a new one per call would cost more than most calls.
  private readonly agent = new Agent({ keepAlive: true, maxSockets: 4 });
  private readonly handlers = new Map<string, Set<Handler>>();
  private events: ClientRequest | null = null;
  private ready: Promise<void> | null = null;

  constructor(host: BusAddress, private readonly timeoutMs = 120_000) {
    this.url = new URL(host.origin);
    this.keyHeaders = host.keyHeaders;
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const body = JSON.stringify(args ?? {});
    return new Promise((resolve, reject) => {
      const r = request(
        {
          agent: this.agent,
          host: this.url.hostname,
          port: this.url.port,
          path: `/ipc/${encodeURIComponent(command)}`,
          method: "POST",
          headers: {
            "Content-Type": "application/json",
            "Content-Length": Buffer.byteLength(body),
            ...this.keyHeaders,
            Origin: this.url.origin,
          },
        },
        (res) => {
          const chunks: Buffer[] = [];
          let ended = false;
          res.on("data", (d: Buffer) => chunks.push(d));
          res.on("error", reject);
          // A host killed after its head was sent ends the response without "end".
          res.on("close", () => {
            if (!ended) reject(new Error(`${command}: the connection closed inside the response`));
          });
          res.on("end", () => {
            ended = true;
            const text = Buffer.concat(chunks).toString("utf8");
            // A refusal by the shell is its bare text; a command's answer is an envelope.
            if (res.statusCode !== 200) return reject(text);
            let envelope: { ok: boolean; value?: unknown; error?: string };
            try {
              envelope = JSON.parse(text) as typeof envelope;
            } catch {
              return reject(`badresult: the host's answer is not JSON: ${text.slice(0, 200)}`);
            }
            if (!envelope.ok) reject(envelope.error ?? "");
            else resolve(envelope.value ?? null);
          });
        },
      );
      r.setTimeout(this.timeoutMs, () => r.destroy(new Error(`${command}: no answer within ${this.timeoutMs} ms`)));
      r.on("error", reject);
      r.end(body);
    });
  }

  async listen(event: string, handler: Handler): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    try {
      await this.connect();
    } catch (e) {
      set.delete(entry);
      throw e;
    }
    return () => {
      set.delete(entry);
    };
  }

  /** Ends the event stream and the kept-alive connections. */
  close(): void {
    this.events?.destroy();
    this.events = null;
    this.ready = null;
    this.agent.destroy();
  }

  private connect(): Promise<void> {
    this.ready ??= new Promise<void>((resolve, reject) => {
      const r = request(
        {
          host: this.url.hostname,
          port: this.url.port,
          path: "/events",
          method: "GET",
          headers: { Accept: "text/event-stream", ...this.keyHeaders },
        },
        (res) => {
          if (res.statusCode !== 200) {
            res.resume();
            this.ready = null;
            reject(`the event stream was refused (${res.statusCode})`);
            return;
          }
          this.read(res, resolve);
        },
      );
      r.on("error", (e) => {
        this.ready = null;
        reject(e);
      });
      r.end();
      this.events = r;
    });
    return this.ready;
  }

  // Frames are "field: value" lines ended by a blank line; the server's first
  // frame, "ready", says the stream is live.
  private read(res: IncomingMessage, onReady: () => void): void {
    res.setEncoding("utf8");
    let buffer = "";
    res.on("data", (text: string) => {
      buffer += text.replace(/\r\n?/g, "\n");
      let end: number;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = "message";
        const data: string[] = [];
        for (const line of frame.split("\n")) {
          if (line.startsWith(":")) continue;
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
          if (field === "event") name = value;
          else if (field === "data") data.push(value);
        }
        if (data.length === 0) continue;
        if (name === "ready") {
          onReady();
          continue;
        }
        let payload: unknown;
        try {
          payload = JSON.parse(data.join("\n"));
        } catch {
          continue;
        }
        for (const fn of [...(this.handlers.get(name) ?? [])]) fn(payload);
      }
    });
  }
}

/** A bridge over the bus of a running host, and the transport to close when done. */
export function connectBridge(host: BusAddress): { bridge: NativeBridge; transport: NodeTransport } {
  const transport = new NodeTransport(host);
  return { bridge: new NativeBridge(transport), transport };
}
