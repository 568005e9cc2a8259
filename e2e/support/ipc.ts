// Raw requests to a running host, as a page (or a hostile page) would send them.
// node:http rather than fetch: fetch would not send a Host header of our choosing.
import { request } from "node:http";
import type { RunningHost } from "./host";

export interface RawRequest {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

export function raw(origin: string, path: string, req: RawRequest, timeoutMs = 20_000): Promise<{ status: number; body: string }> {
  const url = new URL(origin);
  return new Promise((resolve, reject) => {
    const r = request(
      // A fresh connection each time: a pooled one to a host that was just killed can hang.
      { host: url.hostname, port: url.port, path, method: req.method ?? "GET", headers: req.headers ?? {}, agent: false },
      (res) => {
        let body = "";
        let ended = false;
        res.setEncoding("utf8");
        res.on("data", (d: string) => (body += d));
        res.on("end", () => {
          ended = true;
          resolve({ status: res.statusCode ?? 0, body });
        });
        // A host killed after its head was sent ends the response without "end".
        res.on("error", reject);
        res.on("close", () => {
          if (!ended) reject(new Error(`${path}: the connection closed inside the response`));
        });
      },
    );
    r.on("error", reject);
    r.setTimeout(timeoutMs, () => r.destroy(new Error(`${path}: timeout`)));
    r.end(req.body);
  });
}

export interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: string;
}

/** One command with the page's credentials; the answer's raw text. */
export async function postCommand(host: Pick<RunningHost, "origin" | "keyHeaders">, command: string, args: unknown = {}): Promise<{ status: number; text: string }> {
  const r = await raw(host.origin, `/ipc/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...host.keyHeaders },
    body: JSON.stringify(args),
  });
  return { status: r.status, text: r.body };
}

/** One command with the page's credentials; the answer's envelope. */
export async function invokeCommand(host: Pick<RunningHost, "origin" | "keyHeaders">, command: string, args: unknown = {}): Promise<Envelope> {
  const { text } = await postCommand(host, command, args);
  try {
    return JSON.parse(text) as Envelope;
  } catch {
    throw new Error(`${command}: ${text}`);
  }
}
