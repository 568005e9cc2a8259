// Send to first word of an answer checked against a file, against the same answer
// without files, through the app's own chat pipeline (real host, database, keyring;
// the stand-in engine streams a scripted answer at a model's pace, one piece every
// 30 ms). The check holds each piece until its sentence ends, so a grounded answer
// shows its first words with its first sentence: this prints how much later that is.
//   scripts/in-keyring.sh npx vite-node bench/grounded_first_word.ts
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startServices, type Services } from "../ui/app/start-services";
import { stopAllEngines, PROFILES } from "../ui/inference";
import { installWithStandIn } from "../e2e/support/engine-tools";
import { startHost } from "../e2e/support/host";
import { connectBridge } from "../e2e/support/node-transport";
import "../ui/documents/test-support/node-polyfills";

const RUNS = 9;
const TOKENS = ["The monthly ", "rent is ", "900 ", "EUR, ", "due on ", "the first ", "day of ", "each month. ", "The deposit ", "is 1,800 ", "EUR."];
const LEASE = "The monthly rent is 900 EUR, due on the first day of each month.\n\nThe deposit is 1,800 EUR.";
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

async function firstWordMs(services: Services, documentId: string | null): Promise<number> {
  const t = performance.now();
  const stream = services.chat.send({
    threadId: null,
    text: "What is the monthly rent?",
    images: [],
    documents: documentId ? [{ type: "document", documentId, name: "lease.txt", sizeBytes: LEASE.length, pages: 1 }] : [],
    modelId: "core",
    thinking: false,
    temporary: false,
  });
  let first: number | null = null;
  for await (const e of stream) {
    if (e.type === "token" && first === null) first = performance.now() - t;
    if (e.type === "error") throw new Error(e.error.message);
  }
  if (first === null) throw new Error("no words");
  return first;
}

async function main(): Promise<void> {
  const install = installWithStandIn("velmora-grounded-bench-");
  const host = await startHost({}, [], install.binary);
  const { bridge, transport } = connectBridge(host);
  const key = `bench-grounded-${process.pid}`;
  let services: Services | null = null;
  try {
    const models = join(host.appRoot, "models");
    mkdirSync(models, { recursive: true });
    writeFileSync(join(models, PROFILES.core.files.model), JSON.stringify({ tokens: TOKENS, tokenDelayMs: 30 }));
    writeFileSync(join(models, PROFILES.core.files.projector), "projector");
    writeFileSync(join(models, "velmora-embed-q8.gguf"), JSON.stringify({ embeddingSize: 16 }));
    const outcome = await startServices({ bridge, page: null, keyName: key });
    if (!outcome.ok) throw new Error(outcome.detail);
    services = outcome.services;
    mkdirSync(join(host.appRoot, "imports"), { recursive: true });
    const path = join(host.appRoot, "imports", "000000000001-lease.txt");
    writeFileSync(path, LEASE);

    const plain: number[] = [];
    const grounded: number[] = [];
    await firstWordMs(services, null); // the engine starts here
    for (let i = 0; i < RUNS; i++) {
      plain.push(await firstWordMs(services, null));
      // A fresh document each time: sending binds it to its chat.
      const read = await services.reader.read({ id: `a${i}`, name: "lease.txt", mimeType: "text/plain", path, kind: "document", sizeBytes: LEASE.length });
      if (!read.documentId) throw new Error(`the lease was not read: ${read.status}`);
      grounded.push(await firstWordMs(services, read.documentId));
    }
    console.log(`Send to first word through the chat pipeline, ${RUNS} runs (stand-in engine, a piece every 30 ms, first sentence 8 pieces):`);
    console.log(`  without files:                 ${median(plain).toFixed(1)} ms`);
    console.log(`  checked against a file:        ${median(grounded).toFixed(1)} ms`);
    console.log(`  later by:                      ${(median(grounded) - median(plain)).toFixed(1)} ms (retrieval, the file block, and the first sentence held until it ends)`);
  } finally {
    await services?.dispose();
    await bridge.secretDelete(key).catch(() => undefined);
    await stopAllEngines(bridge).catch(() => undefined);
    transport.close();
    await host.stop();
    rmSync(install.dir, { recursive: true, force: true });
  }
}

await main();
