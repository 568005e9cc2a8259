// Reading attachments through the app's own services: the real host, the real
// encrypted database and the real embedding engine running the generated embedder.
// A document is read, chunked, embedded and stored unattached; sending it binds it
// to the chat; retrieval finds it; a bad file leaves nothing behind.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { strToU8, zipSync } from "fflate";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { NativeBridge } from "../ui/bridge";
import { startServices, type Services } from "../ui/app/start-services";
import { stopAllEngines } from "../ui/inference";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";
import "../ui/documents/test-support/node-polyfills";

let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let models: TestModels;
let services: Services;


const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';

function importFile(name: string, bytes: Uint8Array | string) {
  const path = join(host.appRoot, "imports", `000000000001-${name}`);
  writeFileSync(path, bytes);
  return { id: name, name, mimeType: null, path, kind: "document" as const, sizeBytes: typeof bytes === "string" ? bytes.length : bytes.length };
}

beforeAll(async () => {
  requireRealEngine();
  models = makeTestModels({ seed: 5 });
  host = await startHost();
  ({ bridge, transport } = connectBridge(host));
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.embed, join(dir, "velmora-embed-q8.gguf"));
  const outcome = await startServices({ bridge, page: null, keyName: `e2e-documents-${process.pid}` });
  if (!outcome.ok) throw new Error(outcome.detail);
  services = outcome.services;
}, 60_000);

afterAll(async () => {
  await services?.dispose();
  await bridge?.secretDelete(`e2e-documents-${process.pid}`).catch(() => undefined);
  if (bridge) await stopAllEngines(bridge).catch(() => undefined);
  transport?.close();
  await host?.stop();
  models?.cleanup();
});

describe("reading attachments", () => {
  it("reads a Word file into an unattached, ready document, with progress to 100", async () => {
    const body = Array.from({ length: 12 }, (_, i) => `<w:p><w:r><w:t>Clause ${i + 1}: the tenant pays the rent of 900 EUR on day ${i + 1} of each month.</w:t></w:r></w:p>`).join("");
    const file = importFile("lease.docx", zipSync({ "word/document.xml": strToU8(`<w:document ${W}><w:body>${body}</w:body></w:document>`) }));
    const progress: number[] = [];
    const result = await services.reader.read(file, (p) => progress.push(p));
    expect(result).toMatchObject({ status: "ready", pages: 1 });
    expect(progress.at(-1)).toBe(100);
    const doc = await services.stores.documents.getDocument(result.documentId!);
    expect(doc).toMatchObject({ threadId: null, status: "ready", name: "lease.docx", format: "docx" });
    const rows = (await services.stores.documents.passagesOfDocument(doc!.id)).length;
    expect(rows).toBe(doc!.chunkCount);

    // Sending binds it to the chat; retrieval then finds it by its words.
    const chat = await services.stores.conversations.createThread("Lease");
    await services.documents.attach([doc!.id], chat.id);
    expect(await services.documents.has(chat.id)).toBe(true);
    const found = await services.documents.retrieve(chat.id, "How much is the rent?");
    expect(found.passages.length).toBeGreaterThan(0);
    expect(found.passages[0]!.file).toBe("lease.docx");
  }, 120_000);

  it.each<[string, string, string | Uint8Array, string | undefined]>([
    ["notes.doc", "unsupported", "old", undefined],
    ["photo.pdf", "failed", new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4]), undefined],
    ["empty.txt", "failed", "", "The file is empty."],
    ["binary.txt", "failed", "ab\u0000cd", "This looks like a binary file, not text."],
  ])("%s ends %s and leaves no document", async (name, status, bytes, message) => {
    const result = await services.reader.read(importFile(name, bytes));
    expect(result.status).toBe(status);
    if (message) expect(result.message).toBe(message);
    const left = await bridge.dbGet("SELECT count(*) AS n FROM documents WHERE name = ?", [name]);
    expect(left).toEqual({ n: 0 });
  });

  it("a file over 50 MB is refused before anything is read", async () => {
    const path = join(host.appRoot, "imports", "000000000002-huge.txt");
    writeFileSync(path, "");
    // A sparse file: its size is all that is looked at.
    const { truncateSync } = await import("node:fs");
    truncateSync(path, 50_000_001);
    expect(await services.reader.read({ id: "h", name: "huge.txt", mimeType: null, path, kind: "document", sizeBytes: 50_000_001 })).toEqual({
      status: "too_big",
      sizeBytes: 50_000_001,
    });
  });
});
