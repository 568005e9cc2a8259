// Time to first token and tokens per second of one streamed answer, through the
// whole UI stack (ChatEngine -> bridge -> host -> engine proxy -> llama-server)
// against the same request sent to a llama-server spawned directly. The ratio
// is what our stack adds. Prints figures; never fails on a number.
//   npx vite-node bench/inference_bench.ts     (VELMORA_BIN picks the executable)
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { makeTestModels, requireRealEngine, spawnEngine, waitForHealth, parseSse } from "../e2e/support/engine-tools";
import { startHost } from "../e2e/support/host";
import { connectBridge } from "../e2e/support/node-transport";
import { ChatEngine, EngineSidecar, buildChatBody, type ChatRequest } from "../ui/inference";
import { request } from "node:http";

const RUNS = 7;
const TOKENS = 64;
const CONTEXT = 2048;

const ask: ChatRequest = {
  messages: [{ role: "user", content: "Tell me about the lighthouse by the sea." }],
  thinking: { enabled: false },
  sampling: { temperature: 0, topP: 1, topK: 1, minP: 0, presencePenalty: 0, repetitionPenalty: 1, seed: 1 },
  maxTokens: TOKENS,
};

interface Run {
  ttftMs: number;
  tokensPerSecond: number;
}

const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? 0;
};

async function direct(port: number, apiKey: string, body: string): Promise<Run> {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let first = 0;
    let text = "";
    const r = request(
      { host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false, headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" } },
      (res) => {
        res.setEncoding("utf8");
        res.on("data", (d: string) => {
          text += d;
          if (first === 0 && /"content":"[^"]/.test(text)) first = performance.now();
        });
        res.on("end", () => {
          const end = performance.now();
          const events = parseSse(text).filter((e) => e !== "[DONE]").map((e) => JSON.parse(e) as { choices?: Array<{ delta?: { content?: string } }> });
          const n = events.filter((e) => e.choices?.[0]?.delta?.content).length;
          resolve({ ttftMs: first - start, tokensPerSecond: (n - 1) / ((end - first) / 1000) });
        });
      },
    );
    r.on("error", reject);
    r.end(body);
  });
}

async function throughStack(chat: ChatEngine): Promise<Run> {
  const start = performance.now();
  let first = 0;
  let n = 0;
  for await (const e of chat.chat(ask)) {
    if (e.type === "token") {
      if (first === 0) first = performance.now();
      n++;
    }
  }
  const end = performance.now();
  return { ttftMs: first - start, tokensPerSecond: (n - 1) / ((end - first) / 1000) };
}

async function main(): Promise<void> {
  requireRealEngine();
  const models = makeTestModels({ seed: 7, endBias: -50 });
  const host = await startHost();
  const { bridge, transport } = connectBridge(host);
  const engine = await spawnEngine({ binary: requireRealEngine(), model: models.chat, contextTokens: CONTEXT, threads: 1, batchTokens: 512, extra: ["-np", "1", "-cram", "256"] });
  try {
    mkdirSync(join(host.appRoot, "models"), { recursive: true });
    copyFileSync(models.chat, join(host.appRoot, "models", "chat.gguf"));
    await waitForHealth(engine);
    const chat = new ChatEngine(new EngineSidecar(bridge), { images: { stat: async () => null, read: async () => new Uint8Array() }, defaultThreads: 1 });
    await chat.load({ modelPath: "models/chat.gguf", contextTokens: CONTEXT });
    const body = JSON.stringify(await buildChatBody(ask, { stat: async () => null, read: async () => new Uint8Array() }));

    const ours: Run[] = [];
    const theirs: Run[] = [];
    // One warm-up each, then alternate so drift hits both sides alike.
    await throughStack(chat);
    await direct(engine.port, engine.apiKey, body);
    for (let i = 0; i < RUNS; i++) {
      ours.push(await throughStack(chat));
      theirs.push(await direct(engine.port, engine.apiKey, body));
    }
    const row = (name: string, runs: Run[]) =>
      `${name.padEnd(30)} ttft ${median(runs.map((r) => r.ttftMs)).toFixed(1).padStart(7)} ms   ${median(runs.map((r) => r.tokensPerSecond)).toFixed(1).padStart(8)} tokens/s`;
    console.log(`streamed answer, ${TOKENS} tokens, context ${CONTEXT}, 1 thread, median of ${RUNS}`);
    console.log(row("llama-server directly", theirs));
    console.log(row("UI client -> bus -> host", ours));
    const ttftRatio = median(ours.map((r) => r.ttftMs)) / median(theirs.map((r) => r.ttftMs));
    const tpsRatio = median(ours.map((r) => r.tokensPerSecond)) / median(theirs.map((r) => r.tokensPerSecond));
    console.log(`ratio (ours / direct): time to first token ${ttftRatio.toFixed(2)}x, tokens per second ${tpsRatio.toFixed(2)}x`);
    await chat.unload();
  } finally {
    await engine.stop();
    transport.close();
    await host.stop();
    models.cleanup();
  }
}

await main();
