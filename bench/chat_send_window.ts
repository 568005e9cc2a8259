// From pressing Send to the first word on screen in the real window (WebKitGTK
// under Xvfb, real database, keyring and engine with a generated model), against
// the engine's own time to first token. The page drives itself (--page send-bench)
// and prints its figures on the console. Prints medians; never fails on a number.
//   scripts/in-keyring.sh npx vite-node bench/chat_send_window.ts
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PROFILES } from "../ui/inference";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { markSetupDoneIn } from "../e2e/support/setup-done";
import { SEND_BENCH_OPTIONS, type SendBenchOptions } from "../ui/screens/start/send-bench";
import { engineFirstToken, engineStreamRate, median } from "./first-token";
import { windowFigures } from "./send-window";

const RUNS = 9;

/** CPU seconds so far of the processes the window run is made of, by kind. */
function cpuByProcess(): Map<string, number> {
  const kinds: Record<string, string> = { velmora: "host", WebKitWebProces: "web process", WebKitNetworkPr: "network process", "llama-server": "engine", Xvfb: "X server" };
  const out = new Map<string, number>();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let stat: string;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    } catch {
      continue;
    }
    const kind = kinds[stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"))];
    if (!kind) continue;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    out.set(kind, (out.get(kind) ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100);
  }
  return out;
}

/** Each moment's median in ms from the start, in the order they came. */
function printMoments(runs: Record<string, number>[], last: readonly [string, number]): void {
  const names = [...new Set(runs.flatMap((m) => Object.keys(m)))];
  const medians = names.map((name) => [name, median(runs.flatMap((m) => (m[name] === undefined ? [] : [m[name]!])))] as const);
  for (const [name, ms] of [...medians, last].sort((a, b) => a[1] - b[1])) {
    console.log(`    ${name.padEnd(36)} ${ms.toFixed(1)}`);
  }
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
    const tmp = join(root, "Velmora", "tmp");
    mkdirSync(tmp, { recursive: true });
    // HISTORY=chats,messages[,into] measures the same with that many chats already
    // stored; with "into" the sends go into the first of them instead of new chats.
    const [chats, messages, into] = (process.env.HISTORY ?? "").split(",");
    const history = chats ? { chats: Number(chats), messages: Number(messages ?? 0), into: into === "into" } : null;
    // A long chat leaves the small test model no room for a whole streamed answer.
    const options: SendBenchOptions = { stream: !history?.into, ...(history ? { history } : {}) };
    if (history) console.log(`(${history.chats} chats of ${history.messages} messages stored before the runs${history.into ? "; the sends go into the first" : ""})`);
    writeFileSync(join(tmp, SEND_BENCH_OPTIONS), JSON.stringify(options));
    // CPU of each kind of process while one answer streams to its end.
    const cpu: { start?: Map<string, number>; end?: Map<string, number> } = {};
    const figures = await windowFigures(root, (line) => {
      if (line.includes("velmora stream: start")) cpu.start = cpuByProcess();
      if (line.includes("velmora stream: end")) cpu.end = cpuByProcess();
    });
    const direct = await engineFirstToken(models.chat, RUNS);
    const directStream = await engineStreamRate(models.chat);
    const shown = median(figures.runsMs);
    console.log(`Send to first word on screen, ${figures.runsMs.length} runs (generated model, the window: WebKitGTK under Xvfb):`);
    console.log(`  first send (starts the engine):        ${figures.coldMs.toFixed(1)} ms`);
    console.log(`  app, Send to first word shown (median): ${shown.toFixed(1)} ms`);
    console.log(`  engine's own first word (median):       ${direct.toFixed(1)} ms`);
    console.log(`  added by page, pipeline, bus, proxy:    ${(shown - direct).toFixed(1)} ms (x${(shown / direct).toFixed(2)})`);
    console.log("  on the way (median ms from Enter, first time each moment came):");
    printMoments(figures.runsMoments, ["drawn (next frame)", shown]);
    const alone = median(figures.pipelineMs);
    console.log(`  the same send by the chat service alone, nothing drawn (median): ${alone.toFixed(1)} ms, engine + ${(alone - direct).toFixed(1)} ms`);
    printMoments(figures.pipelineMoments, ["first word", alone]);
    if (figures.stream) {
      const s = figures.stream;
      console.log(`  streaming, one whole answer: ${s.wordsPerSecond.toFixed(1)} words/s drawn (${s.words} words over ${(s.spanMs / 1000).toFixed(2)} s)`);
      console.log(`    engine's own rate for the same request: ${directStream.wordsPerSecond.toFixed(1)} words/s (${directStream.words} words); ratio ${(s.wordsPerSecond / directStream.wordsPerSecond).toFixed(2)}`);
      console.log(`    the engine's stream reached the page as ${s.chunks} events over ${(s.chunksSpanMs / 1000).toFixed(2)} s`);
      if (cpu.start && cpu.end) {
        const used = [...cpu.end].map(([name, sec]) => [name, sec - (cpu.start!.get(name) ?? 0)] as const).filter(([, sec]) => sec > 0.05);
        console.log(`    CPU while it streamed (${(s.spanMs / 1000).toFixed(2)} s, 2 cores): ${used.map(([n, sec]) => `${n} ${sec.toFixed(2)} s`).join(", ")}`);
      }
      if (s.engine) console.log(`    the engine inside the app while the window drew: ${s.engine.tokensPerSecond.toFixed(1)} tokens/s (${s.engine.generatedTokens} tokens)`);
    }
    console.log("  (the window's clock has millisecond steps)");
  } finally {
    rmSync(root, { recursive: true, force: true });
    models.cleanup();
  }
}

await main();
