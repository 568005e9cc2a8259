// From pressing Send to the first word on screen, in the real app (headless
// Chromium, browser mode, real database and engine with a generated model), against
// the engine's own time to first token for the same prompt sent to it directly.
// The difference is what the page, the pipeline, the bus and the proxy add.
// Prints medians; never fails on a number. (No import of `performance`: the page
// functions use the page's own, and an import would be rewritten inside them.)
//   scripts/in-keyring.sh npx vite-node bench/chat_send_bench.ts
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "../e2e/support/browser";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { startHost } from "../e2e/support/host";
import { markSetupDone } from "../e2e/support/setup-done";
import { QUESTION, engineFirstToken, median } from "./first-token";

const RUNS = 9;

async function main(): Promise<void> {
  requireRealEngine();
  const models = makeTestModels({ seed: 7, endBias: -50 });
  const host = await startHost();
  await markSetupDone(host);
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  const browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 60_000 });
  const message = page.getByRole("textbox", { name: "Message" });
  const idle = () => page.getByRole("button", { name: "Send" }).waitFor({ timeout: 120_000 });

  // Times one send in the page: keydown of Enter to the first streamed text, then stops.
  // Also counts the bus commands the page started in that span (from its resource timings).
  type Marks = { benchStart: number; benchAt: number };
  const once = async (): Promise<{ ms: number; busCalls: number }> => {
    await message.fill(QUESTION);
    // Armed before the key goes down, so the keydown cannot be missed.
    await page.evaluate(() => {
      const w = window as unknown as Marks;
      w.benchStart = 0;
      performance.setResourceTimingBufferSize(10_000);
      performance.clearResourceTimings();
      window.addEventListener("keydown", () => (w.benchStart = performance.now()), { once: true, capture: true });
    });
    await message.press("Enter");
    await page.waitForFunction(
      () => {
        const text = document.querySelector(".msg.answer.streaming .md")?.textContent ?? "";
        if (text.trim().length === 0) return false;
        (window as unknown as Marks).benchAt = performance.now();
        document.querySelector<HTMLButtonElement>('button[aria-label="Stop answer"]')?.click();
        return true;
      },
      undefined,
      { timeout: 120_000, polling: "raf" },
    );
    await idle();
    // Read once the answer has stopped, so calls still open at the first word are listed too.
    return page.evaluate(() => {
      const w = window as unknown as Marks;
      const busCalls = performance
        .getEntriesByType("resource")
        .filter((e) => new URL(e.name).pathname.startsWith("/ipc/") && e.startTime >= w.benchStart && e.startTime <= w.benchAt).length;
      return { ms: w.benchAt - w.benchStart, busCalls };
    });
  };

  const cold = (await once()).ms; // includes starting the engine
  const screen: number[] = [];
  const busCalls: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    await page.keyboard.press("Control+n");
    const run = await once();
    screen.push(run.ms);
    busCalls.push(run.busCalls);
  }

  // The baseline runs alone: with the app's page, host and engine still running it
  // would share the two cores with them and come out slower than the app itself.
  await browser.close();
  await host.stop();
  const direct = await engineFirstToken(models.chat, RUNS);

  console.log(`Send to first word on screen, ${RUNS} runs (generated model, headless Chromium, browser mode):`);
  console.log(`  first send (starts the engine):        ${cold.toFixed(1)} ms`);
  console.log(`  app, Send to first word shown (median): ${median(screen).toFixed(1)} ms`);
  console.log(`  engine's own first word (median):       ${direct.toFixed(1)} ms`);
  console.log(`  added by page, pipeline, bus, proxy:    ${(median(screen) - direct).toFixed(1)} ms (x${(median(screen) / direct).toFixed(2)})`);
  console.log(`  bus calls started, Send to first word:  ${median(busCalls)} (median; page and pipeline together)`);

  models.cleanup();
}

await main();
