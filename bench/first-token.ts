// The engine's own time to the first word for one question, asked of a llama-server
// directly over loopback with the request body and thread count the app would use,
// and counted the way the screen counts it (the first text that shows): the floor
// the app's figures compare against.
import { request } from "node:http";
import { cpus } from "node:os";
import { CHAT_PROFILES } from "../ui/answering/chat-profiles";
import { systemPromptText } from "../ui/answering/build-request";
import { buildChatBody } from "../ui/inference/chat-request";
import { SseParser } from "../ui/bridge/sse";
import { planThreads } from "../ui/inference/threads";
import { visibleAnswer } from "../ui/screens/chat/markdown";
import { countWords } from "../ui/screens/start/send-bench";
import { requireRealEngine, spawnEngine, waitForHealth } from "../e2e/support/engine-tools";

export const QUESTION = "Tell me about the lighthouse by the sea.";

export const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
};

async function appBody(): Promise<string> {
  const profile = CHAT_PROFILES.core;
  const body = await buildChatBody(
    {
      messages: [
        { role: "system", content: systemPromptText(null) },
        { role: "user", content: QUESTION },
      ],
      thinking: { enabled: false },
      sampling: profile.sampling,
      maxTokens: profile.answerReserveTokens,
    },
    { stat: async () => null, read: async () => new Uint8Array() },
  );
  return JSON.stringify(body);
}

function directFirstWord(port: number, apiKey: string, body: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const sse = new SseParser();
    let content = "";
    const r = request(
      { host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false, headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" } },
      (res) => {
        res.on("data", (d: Buffer) => {
          for (const data of sse.push(d)) {
            if (data === "[DONE]") continue;
            const delta = (JSON.parse(data) as { choices?: { delta?: { content?: string } }[] }).choices?.[0]?.delta?.content;
            if (typeof delta === "string") content += delta;
            if (visibleAnswer(content, true).trim() !== "") {
              resolve(performance.now() - start);
              r.destroy();
              return;
            }
          }
        });
        res.on("end", () => reject(new Error("the answer ended without a word")));
      },
    );
    r.on("error", (e) => {
      if (!r.destroyed) reject(e);
    });
    r.end(body);
  });
}

/** Words per second of one whole answer, counted as the screen counts them, from its first words to its end. */
function directStreamRate(port: number, apiKey: string, body: string): Promise<{ words: number; wordsPerSecond: number }> {
  return new Promise((resolve, reject) => {
    const sse = new SseParser();
    let content = "";
    let first: [number, number] | null = null;
    let last: [number, number] | null = null;
    const r = request(
      { host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false, headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" } },
      (res) => {
        res.on("data", (d: Buffer) => {
          const now = performance.now();
          for (const data of sse.push(d)) {
            if (data === "[DONE]") continue;
            const delta = (JSON.parse(data) as { choices?: { delta?: { content?: string } }[] }).choices?.[0]?.delta?.content;
            if (typeof delta === "string") content += delta;
          }
          const words = countWords(visibleAnswer(content, true));
          if (words > 0 && (last === null || words !== last[1])) {
            last = [now, words];
            first ??= last;
          }
        });
        res.on("end", () => {
          if (first === null || last === null || last[0] === first[0]) return reject(new Error("the answer showed no stream of words"));
          resolve({ words: last[1], wordsPerSecond: ((last[1] - first[1]) * 1000) / (last[0] - first[0]) });
        });
      },
    );
    r.on("error", reject);
    r.end(body);
  });
}

/** Runs `measure` against a fresh engine on `model` with the app's thread count, after one warm-up answer. */
async function withWarmEngine<T>(model: string, measure: (port: number, apiKey: string, body: string) => Promise<T>): Promise<T> {
  const threads = planThreads({ physicalCores: 0, logicalCores: cpus().length }).threads;
  const engine = await spawnEngine({ binary: requireRealEngine(), model, contextTokens: 4096, threads });
  try {
    await waitForHealth(engine);
    const body = await appBody();
    await directFirstWord(engine.port, engine.apiKey, body);
    return await measure(engine.port, engine.apiKey, body);
  } finally {
    await engine.stop();
  }
}

/** The engine's own words per second for the app's request, one whole answer from a fresh engine (after one warm-up). */
export function engineStreamRate(model: string): Promise<{ words: number; wordsPerSecond: number }> {
  return withWarmEngine(model, directStreamRate);
}

/** Median of `runs` direct first words from a fresh engine on `model` (after one warm-up). */
export function engineFirstToken(model: string, runs: number): Promise<number> {
  return withWarmEngine(model, async (port, apiKey, body) => {
    const times: number[] = [];
    for (let i = 0; i < runs; i++) times.push(await directFirstWord(port, apiKey, body));
    return median(times);
  });
}
