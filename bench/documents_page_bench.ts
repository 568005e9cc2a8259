// Reading a 300-page text PDF in the pages users have: the window (WebKitGTK under
// Xvfb) and headless Chromium (browser mode), with the real host, database, keyring
// and embedding engine on a generated model. Prints pages per second for extraction
// and chunking (embedding excluded) and for indexing end to end, the share of
// indexing spent embedding, and the longest stretch the page could not answer.
//   scripts/in-keyring.sh npx vite-node bench/documents_page_bench.ts [--profile]
// (--profile: Chromium only, with the page's longest busy stretches and what ran in them)
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { EMBEDDER_PROFILE, PROFILES } from "../ui/inference";
import { DOCUMENTS_BENCH_FILE, type DocumentsFigures } from "../ui/screens/start/documents-bench";
import { textPdf } from "../ui/documents/test-support/text-pdf";
import { launchBrowser } from "../e2e/support/browser";
import { makeTestModels, requireRealEngine } from "../e2e/support/engine-tools";
import { startHost } from "../e2e/support/host";
import { windowPageFigures } from "./send-window";

const PAGES = 300;
const WORDS = "the tenant shall pay the monthly rent of nine hundred euro on the first day of each month to the landlord".split(" ");
const LINE = /velmora documents-bench: (.*)/;
const PROFILE = process.argv.includes("--profile");

interface CpuProfile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; parent?: number; children?: number[] }[];
  samples: number[];
  timeDeltas: number[];
}

/** The five longest runs of samples without idle, each with the functions seen most in it. */
function reportBusyStretches(profile: CpuProfile): void {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map<number, number>();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (id: number) => {
    const f = byId.get(id)!.callFrame;
    return `${f.functionName || "(anonymous)"}@${f.url.split("/").pop()}:${f.lineNumber}`;
  };
  const idle = (id: number) => ["(idle)", "(program)", "(garbage collector)"].includes(byId.get(id)!.callFrame.functionName);
  const runs: { ms: number; samples: number[] }[] = [];
  let current: { ms: number; samples: number[] } | null = null;
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i] ?? 0) / 1000;
    if (byId.get(id)!.callFrame.functionName === "(idle)") {
      if (current) runs.push(current);
      current = null;
      return;
    }
    current ??= { ms: 0, samples: [] };
    current.ms += dt;
    current.samples.push(id);
  });
  if (current) runs.push(current);
  runs.sort((a, b) => b.ms - a.ms);
  for (const run of runs.slice(0, 5)) {
    const seen = new Map<string, number>();
    for (const id of run.samples) {
      const stack = new Set<string>();
      for (let n: number | undefined = id; n !== undefined; n = parent.get(n)) if (!idle(n)) stack.add(name(n));
      for (const s of stack) seen.set(s, (seen.get(s) ?? 0) + 1);
    }
    const top = [...seen].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([s, k]) => `${s} ${Math.round((k / run.samples.length) * 100)}%`);
    console.log(`  busy ${run.ms.toFixed(0)} ms: ${top.join(", ")}`);
  }
}

function benchPdf(): Uint8Array {
  return textPdf(
    Array.from({ length: PAGES }, (_, p) =>
      Array.from({ length: 40 }, (_, l) => {
        const text = Array.from({ length: 12 }, (_, i) => WORDS[(p * 7 + l * 3 + i) % WORDS.length]).join(" ");
        return `Line ${l + 1} of page ${p + 1}: ${text}.`;
      }),
    ),
  );
}

/** Puts the models and the PDF into an app data root. */
function prepare(appRoot: string, models: { chat: string; embed: string }, pdf: Uint8Array): void {
  const dir = join(appRoot, "models");
  mkdirSync(dir, { recursive: true });
  mkdirSync(join(appRoot, "tmp"), { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  copyFileSync(models.embed, join(dir, EMBEDDER_PROFILE.file));
  writeFileSync(join(appRoot, "tmp", DOCUMENTS_BENCH_FILE), pdf);
}

function parse(line: string): DocumentsFigures {
  if (!line.startsWith("{")) throw new Error(`the page said: ${line}`);
  return JSON.parse(line) as DocumentsFigures;
}

function windowFigures(localAppData: string): Promise<DocumentsFigures> {
  return windowPageFigures<DocumentsFigures>("documents-bench", localAppData, { timeoutMs: 600_000 });
}

async function chromiumFigures(models: { chat: string; embed: string }, pdf: Uint8Array): Promise<DocumentsFigures> {
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    prepare(host.appRoot, models, pdf);
    const page = await browser.newPage();
    // --profile: a CPU profile of the page, and the longest busy stretches with what ran in them.
    const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      await cdp.send("Profiler.start");
    }
    const said = new Promise<string>((resolve) => {
      page.on("console", (m) => {
        const found = LINE.exec(m.text());
        if (found) resolve(found[1]!);
      });
    });
    await page.goto(`${host.url}#documents-bench`);
    const figures = parse(await said);
    if (cdp) reportBusyStretches((await cdp.send("Profiler.stop")).profile as CpuProfile);
    return figures;
  } finally {
    await browser.close();
    await host.stop();
  }
}

function report(where: string, f: DocumentsFigures): void {
  const perSecond = (ms: number) => ((f.pages / ms) * 1000).toFixed(0);
  console.log(`${where}: ${f.pages} pages, ${(f.sizeBytes / 1e6).toFixed(1)} MB, ${f.chunks} chunks, PDF parsed ${f.pdfWorker ? "in a worker" : "in the page's thread"}`);
  console.log(`  read, extracted and chunked (no embedding): ${f.extractMs.toFixed(0)} ms, ${perSecond(f.extractMs)} pages/s; longest main-thread task ${f.extractLongestTaskMs.toFixed(0)} ms`);
  console.log(`  indexed end to end (read, extract, chunk, embed, store): ${f.indexMs.toFixed(0)} ms, ${perSecond(f.indexMs)} pages/s; longest main-thread task ${f.indexLongestTaskMs.toFixed(0)} ms`);
  console.log(`  embedding the same chunks: ${f.embedMs.toFixed(0)} ms, ${((f.embedMs / f.indexMs) * 100).toFixed(0)}% of indexing`);
}

async function main(): Promise<void> {
  requireRealEngine();
  const models = makeTestModels({ seed: 3 });
  const pdf = benchPdf();
  const root = mkdtempSync(join(tmpdir(), "velmora-documents-window-"));
  try {
    report("headless Chromium (browser mode)", await chromiumFigures(models, pdf));
    if (PROFILE) return;
    prepare(join(root, "Velmora"), models, pdf);
    report("the window (WebKitGTK under Xvfb)", await windowFigures(root));
  } finally {
    rmSync(root, { recursive: true, force: true });
    models.cleanup();
  }
}

await main();
