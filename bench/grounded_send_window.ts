// From pressing Send to the first word on screen in the real window (WebKitGTK under
// Xvfb, real database, keyring, engine and generated chat and embedding models), for a
// question about an attached, indexed document (retrieval and the check between the
// stream and the screen) against the same question without it, and the engine's own
// time to first token. The page attaches the document through the composer before
// each grounded send; its reading is not counted. Prints medians; never fails on a number.
//   scripts/in-keyring.sh npx vite-node bench/grounded_send_window.ts
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { EMBEDDER_PROFILE, PROFILES } from "../ui/inference";
import { SEND_BENCH_OPTIONS, type EngineRecord, type SendBenchOptions } from "../ui/screens/start/send-bench";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { markSetupDoneIn } from "../e2e/support/setup-done";
import { WORDS } from "../tools/test-models.mjs";
import { engineFirstToken, median } from "./first-token";
import { windowFigures } from "./send-window";

const RUNS = 9;
const QUESTION = "What does the river do in the morning light?";
const DOCUMENT = "river-notes.md";

/**
 * Notes that hold every word the generated model can say, so the check keeps its
 * answers: they have no numbers, names or quotes, and every word is in the file.
 */
function riverNotes(): string {
  const sentences: string[] = [];
  for (let i = 0; i < WORDS.length; i += 9) {
    const s = WORDS.slice(i, i + 9).join(" ");
    sentences.push(`${s.charAt(0).toUpperCase()}${s.slice(1)}.`);
  }
  return `# River notes\n\n${sentences.join(" ")}\n`;
}

const ms = (x: number | null | undefined) => (x === null || x === undefined ? "n/a" : `${x.toFixed(1)} ms`);
const medianOf = (xs: (number | null)[]) => {
  const known = xs.filter((x): x is number => x !== null);
  return known.length > 0 ? median(known) : null;
};

async function main(): Promise<void> {
  requireRealEngine();
  const models = makeTestModels({ seed: 7, endBias: -50 });
  const root = mkdtempSync(join(tmpdir(), "velmora-grounded-window-"));
  try {
    const dir = join(root, "Velmora", "models");
    mkdirSync(dir, { recursive: true });
    copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
    writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
    copyFileSync(models.embed, join(dir, EMBEDDER_PROFILE.file));
    const tmp = join(root, "Velmora", "tmp");
    mkdirSync(tmp, { recursive: true });
    writeFileSync(join(tmp, DOCUMENT), riverNotes());
    const options: SendBenchOptions = { question: QUESTION, document: DOCUMENT };
    writeFileSync(join(tmp, SEND_BENCH_OPTIONS), JSON.stringify(options));
    await markSetupDoneIn(root);

    const loadBefore = loadavg()[0]!;
    const f = await windowFigures(root);
    if (!f.groundedMs || !f.groundedEngine || !f.readMs) throw new Error("the page measured no grounded sends");
    const direct = await engineFirstToken(models.chat, RUNS);
    const plain = median(f.runsMs);
    const grounded = median(f.groundedMs);
    const first = (rs: EngineRecord[]) => medianOf(rs.map((e) => e.timeToFirstTokenMs));
    // The engine's time to the end of what it wrote: its first token, then the rest at its own speed.
    const written = medianOf(f.groundedEngine.map((e) => (e.timeToFirstTokenMs === null || e.tokensPerSecond <= 0 ? null : e.timeToFirstTokenMs + ((e.generatedTokens - 1) / e.tokensPerSecond) * 1000)));
    const tokens = median(f.groundedEngine.map((e) => e.generatedTokens));
    const prompt = (rs: EngineRecord[]) => median(rs.map((e) => e.promptTokens));
    console.log(`Send to first word on screen, ${f.runsMs.length} runs each (generated models, the window: WebKitGTK under Xvfb)`);
    console.log(`question: "${f.question}"; load average ${loadBefore.toFixed(1)} before, ${loadavg()[0]!.toFixed(1)} after (shared machine: the engine's figures move with it)`);
    console.log(`grounded answers began: "${f.groundedFirstWords ?? ""}"`);
    console.log(`  first send (starts the engine):                  ${ms(f.coldMs)}`);
    console.log(`  without the document, Send to first word shown:  ${ms(plain)}`);
    console.log(`  with the document,    Send to first word shown:  ${ms(grounded)}`);
    console.log(`  later by:                                        ${ms(grounded - plain)} (x${(grounded / plain).toFixed(2)})`);
    console.log(`  engine's own first word, direct (median):        ${ms(direct)}`);
    console.log(`  engine's first token in the app (median):        ${ms(first(f.runsEngine))} without, ${ms(first(f.groundedEngine))} with the document`);
    console.log(`  prompt tokens:                                   ${prompt(f.runsEngine)} without, ${prompt(f.groundedEngine)} with the document`);
    console.log(`  grounded: tokens written when the words showed:  ${tokens}, the engine's time to write them ${ms(written)}`);
    if (written !== null) console.log(`  grounded: the rest (retrieval, prompt, check, screen): ${ms(grounded - written)}`);
    console.log(`  attach to document read and indexed (median):    ${ms(median(f.readMs))}`);
    console.log("  (the window's clock has millisecond steps. A checked answer shows a sentence once it ends;");
    console.log("   the generated model never ends one, so its words show when the whole answer is written)");
  } finally {
    rmSync(root, { recursive: true, force: true });
    models.cleanup();
  }
}

await main();
