// The engine under the real host in browser mode: started through the bus with a
// generated model, an answer streamed to the page and cancelled there, and no engine
// left behind when the host is killed.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./support/browser";
import { alive, enginesOf } from "./support/engine-processes";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { hostPath, startHost, underWine, type RunningHost } from "./support/host";
import { invokeCommand } from "./support/ipc";
import { installPageBridge } from "./support/page-bridge";

let host: RunningHost;
let browser: Browser;
let page: Page;
let models: TestModels;

async function waitGone(pid: number, ms = 5000): Promise<boolean> {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (!alive(pid)) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return !alive(pid);
}

async function waitAllGone(h: RunningHost, ms = 5000): Promise<boolean> {
  const until = Date.now() + ms;
  while (Date.now() < until && enginesOf(h.appRoot).length > 0) await new Promise((r) => setTimeout(r, 25));
  return enginesOf(h.appRoot).length === 0;
}

beforeAll(async () => {
  requireRealEngine();
  // Answers never end on their own, so a cancel always lands mid-stream.
  models = makeTestModels({ seed: 7, endBias: -50 });
  host = await startHost();
  mkdirSync(join(host.appRoot, "models"), { recursive: true });
  copyFileSync(models.chat, join(host.appRoot, "models", "chat.gguf"));
  browser = await launchBrowser();
  page = await browser.newPage();
  // The system page, not the app: the app's start-up stops every engine it finds,
  // which would race the engines these tests start.
  await page.goto(`${host.url}#system`);
  await installPageBridge(page);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  models?.cleanup();
});

describe("engine under the host", () => {
  it("reports the engine build in app_info", async () => {
    const info = await invokeCommand(host, "app_info");
    expect(info.ok).toBe(true);
    expect((info.value as { engine?: string }).engine).toMatch(/^llama\.cpp .+ \(own build\)$/);
  });

  it("starts, streams an answer to the page, cancels one mid-stream and stops", async () => {
    const result = await page.evaluate(async () => {
      const t = (globalThis as any).velmoraTest;
      const bridge = new t.NativeBridge(new t.HttpTransport());
      const logs: { id: string; line: string }[] = [];
      bridge.onEngineLog((l: { id: string; line: string }) => logs.push(l));
      await bridge.engineLogReady();
      const started = await bridge.engineStart({
        role: "chat",
        modelPath: "models/chat.gguf",
        contextTokens: 512,
        threads: 1,
      });
      const status = await bridge.engineStatus();

      const decoder = new TextDecoder();
      const body = (max: number) =>
        JSON.stringify({ messages: [{ role: "user", content: "Hello there" }], stream: true, max_tokens: max });

      // A whole answer: every server-sent event arrives, the last with timings.
      const whole = await bridge.engineFetch({ id: started.id, method: "POST", path: "/v1/chat/completions", bodyJson: body(8) });
      let text = "";
      let chunks = 0;
      for await (const piece of whole.body) {
        chunks++;
        text += decoder.decode(piece, { stream: true });
      }

      // A long answer cancelled after its first piece.
      const long = await bridge.engineFetch({ id: started.id, method: "POST", path: "/v1/chat/completions", bodyJson: body(4000) });
      let afterCancel = 0;
      let cancelled = false;
      let streamError: string | null = null;
      try {
        for await (const piece of long.body) {
          void piece;
          if (!cancelled) {
            cancelled = true;
            await long.cancel();
          } else {
            afterCancel++;
          }
        }
      } catch (e) {
        streamError = String(e);
      }
      const props = await bridge.engineFetch({ id: started.id, method: "GET", path: "/props" });
      let propsText = "";
      for await (const piece of props.body) propsText += decoder.decode(piece, { stream: true });
      const refused = await bridge
        .engineFetch({ id: started.id, method: "GET", path: "/metrics" })
        .then(() => null, (e: { code: string; detail: string }) => `${e.code}: ${e.detail}`);
      return { started, status, text, chunks, afterCancel, streamError, propsStatus: props.status, propsText, refused, logs };
    });

    expect(result.started.id).toBe("chat-1");
    expect(result.status).toEqual([
      { id: "chat-1", role: "chat", pid: result.started.pid, variant: result.started.variant, state: "ready" },
    ]);
    expect(result.chunks).toBeGreaterThan(0);
    const events = result.text.split("\n\n").filter((e: string) => e.startsWith("data: "));
    expect(events.length).toBe(1 + 8 + 1 + 1); // role, eight tokens, the last with timings, [DONE]
    expect(events.at(-1)).toBe("data: [DONE]");
    const last = JSON.parse(events.at(-2)!.slice(6));
    expect(last.choices[0].finish_reason).toBe("length");
    expect(last.timings.predicted_n).toBe(8);
    expect(result.streamError).toBeNull();
    expect(result.afterCancel).toBeLessThan(3);
    expect(result.propsStatus).toBe(200);
    expect(JSON.parse(result.propsText)).toHaveProperty("default_generation_settings");
    expect(result.refused).toBe("eaccess: path not allowed");
    expect(result.logs.length).toBeGreaterThan(0);
    if (underWine) {
      // A Windows program's environment is not in /proc: no key-shaped text may show instead.
      const [engine] = enginesOf(host.appRoot);
      expect(engine).toBeDefined();
      expect(engine!.cmdline).not.toMatch(/[0-9a-f]{64}/);
      for (const l of result.logs) {
        expect(l.id).toBe("chat-1");
        expect(l.line).not.toMatch(/[0-9a-f]{64}/);
      }
    } else {
      const environ = readFileSync(`/proc/${result.started.pid}/environ`, "utf8");
      const key = /LLAMA_API_KEY=([0-9a-f]{64})/.exec(environ)![1]!;
      for (const l of result.logs) {
        expect(l.id).toBe("chat-1");
        expect(l.line).not.toContain(key);
      }
      expect(readFileSync(`/proc/${result.started.pid}/cmdline`, "utf8")).not.toContain(key);
    }

    // The engine is counted in the app's memory.
    const memory = await invokeCommand(host, "sys_process_memory");
    expect(memory.ok).toBe(true);

    const stopped = await page.evaluate(async (id) => {
      const t = (globalThis as any).velmoraTest;
      const bridge = new t.NativeBridge(new t.HttpTransport());
      await bridge.engineStop(id);
      return bridge.engineStatus();
    }, result.started.id);
    expect(stopped).toEqual([]);
    expect(await (underWine ? waitAllGone(host) : waitGone(result.started.pid))).toBe(true);
  });

  it("takes every engine with it when the host is killed", async () => {
    const separate = await startHost();
    try {
      mkdirSync(join(separate.appRoot, "models"), { recursive: true });
      copyFileSync(models.chat, join(separate.appRoot, "models", "chat.gguf"));
      const pids: number[] = [];
      for (const role of ["chat", "embed"]) {
        const r = await invokeCommand(separate, "engine_start", {
          role,
          modelPath: "models/chat.gguf",
          contextTokens: 512,
          threads: 1,
        });
        expect(r.ok, r.error).toBe(true);
        pids.push((r.value as { pid: number }).pid);
      }
      if (underWine) expect(enginesOf(separate.appRoot)).toHaveLength(2);
      else expect(pids.every(alive)).toBe(true);
      separate.process.kill("SIGKILL");
      if (underWine) expect(await waitAllGone(separate)).toBe(true);
      else for (const pid of pids) expect(await waitGone(pid)).toBe(true);
      // Nothing else of ours keeps listening either.
      const left = execFileSync("ps", ["-eo", "pid,args"], { encoding: "utf8" })
        .split("\n")
        .filter((l) => l.includes(hostPath(separate.appRoot)));
      expect(left).toEqual([]);
    } finally {
      await separate.stop();
    }
  });
});
