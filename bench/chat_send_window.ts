// From pressing Send to the first word on screen in the real window (WebKitGTK
// under Xvfb, real database, keyring and engine with a generated model), against
// the engine's own time to first token. The page drives itself (--page send-bench)
// and prints its figures on the console. Prints medians; never fails on a number.
//   scripts/in-keyring.sh npx vite-node bench/chat_send_window.ts
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PROFILES } from "../ui/inference";
import type { SendFigures } from "../ui/screens/start/send-bench";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { velmoraBinary } from "../e2e/support/host";
import { markSetupDoneIn } from "../e2e/support/setup-done";
import { engineFirstToken, median } from "./first-token";

const RUNS = 9;

function windowFigures(root: string): Promise<SendFigures> {
  return new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x860x24", velmoraBinary, "--page", "send-bench"], {
      env: { ...process.env, LOCALAPPDATA: root, VELMORA_WEB_CONSOLE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let out = "";
    const timer = setTimeout(() => finish(new Error(`no figures after 5 minutes:\n${out.slice(-4000)}`)), 300_000);
    const finish = (result: SendFigures | Error) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid!); // xvfb-run, Xvfb and velmora alike
      } catch {
        // already gone
      }
      if (result instanceof Error) reject(result);
      else resolve(result);
    };
    const onData = (d: string) => {
      out += d;
      const m = /velmora send-bench: (.*)/.exec(out);
      if (!m) return;
      if (m[1]!.startsWith("{")) finish(JSON.parse(m[1]!) as SendFigures);
      else finish(new Error(`the page said: ${m[1]}\n${out.slice(-4000)}`));
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => finish(new Error(`the window exited with ${code}:\n${out.slice(-4000)}`)));
  });
}

async function main(): Promise<void> {
  requireRealEngine();
  const models = makeTestModels({ seed: 7, endBias: -50 });
  const root = mkdtempSync(join(tmpdir(), "velmora-send-window-"));
  try {
    const dir = join(root, "Velmora", "models");
    mkdirSync(dir, { recursive: true });
    copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
    writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
    await markSetupDoneIn(root);
    const figures = await windowFigures(root);
    const direct = await engineFirstToken(models.chat, RUNS);
    const shown = median(figures.runsMs);
    console.log(`Send to first word on screen, ${figures.runsMs.length} runs (generated model, the window: WebKitGTK under Xvfb):`);
    console.log(`  first send (starts the engine):        ${figures.coldMs.toFixed(1)} ms`);
    console.log(`  app, Send to first word shown (median): ${shown.toFixed(1)} ms`);
    console.log(`  engine's own first word (median):       ${direct.toFixed(1)} ms`);
    console.log(`  added by page, pipeline, bus, proxy:    ${(shown - direct).toFixed(1)} ms (x${(shown / direct).toFixed(2)})`);
    console.log("  (the window's clock has millisecond steps)");
  } finally {
    rmSync(root, { recursive: true, force: true });
    models.cleanup();
  }
}

await main();
