// The engine's own time to the first token for one question, asked of a
// llama-server directly over loopback with the prompt and thread count the app
// would use: the floor the app's figures compare against.
import { request } from "node:http";
import { cpus } from "node:os";
import { systemPromptText } from "../ui/answering/build-request";
import { planThreads } from "../ui/inference/threads";
import { requireRealEngine, spawnEngine, waitForHealth } from "../e2e/support/engine-tools";

export const QUESTION = "Tell me about the lighthouse by the sea.";

export const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
};

function directFirstToken(port: number, apiKey: string): Promise<number> {
  const messages = [
    { role: "system", content: systemPromptText(null) },
    { role: "user", content: QUESTION },
  ];
  const body = JSON.stringify({ messages, stream: true, max_tokens: 16 });
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let text = "";
    let first = 0;
    const r = request(
      { host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false, headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" } },
      (res) => {
        res.setEncoding("utf8");
        res.on("data", (d: string) => {
          text += d;
          if (first === 0 && /"content":"[^"]/.test(text)) first = performance.now();
        });
        res.on("end", () => resolve(first - start));
      },
    );
    r.on("error", reject);
    r.end(body);
  });
}

/** Median of `runs` direct first tokens from a fresh engine on `model` (after one warm-up). */
export async function engineFirstToken(model: string, runs: number): Promise<number> {
  const threads = planThreads({ physicalCores: 0, logicalCores: cpus().length }).threads;
  const engine = await spawnEngine({ binary: requireRealEngine(), model, contextTokens: 4096, threads });
  try {
    await waitForHealth(engine);
    await directFirstToken(engine.port, engine.apiKey);
    const times: number[] = [];
    for (let i = 0; i < runs; i++) times.push(await directFirstToken(engine.port, engine.apiKey));
    return median(times);
  } finally {
    await engine.stop();
  }
}
