// From pressing Send to the first word on screen in the real window (WebKitGTK
// under Xvfb, real database, keyring and engine with a generated model), against
// the engine's own time to first token. The page drives itself (--page send-bench)
// and prints its figures on the console. Prints medians; never fails on a number.
//   scripts/in-keyring.sh npx vite-node bench/chat_send_window.ts
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PROFILES } from "../ui/inference";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { markSetupDoneIn } from "../e2e/support/setup-done";
import { engineFirstToken, median } from "./first-token";
import { windowFigures } from "./send-window";

const RUNS = 9;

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
    console.log("  on the way (median ms from Enter, first time each moment came):");
    const names = [...new Set(figures.runsMoments.flatMap((m) => Object.keys(m)))];
    const medians = names.map((name) => [name, median(figures.runsMoments.flatMap((m) => (m[name] === undefined ? [] : [m[name]!])))] as const);
    for (const [name, ms] of [...medians, ["drawn (next frame)", shown] as const].sort((a, b) => a[1] - b[1])) {
      console.log(`    ${name.padEnd(36)} ${ms.toFixed(1)}`);
    }
    console.log("  (the window's clock has millisecond steps)");
  } finally {
    rmSync(root, { recursive: true, force: true });
    models.cleanup();
  }
}

await main();
