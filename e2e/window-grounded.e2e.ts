// A grounded answer in the real window: a lease picked through the real file
// dialog, and a model (the stand-in engine, scripted) that answers with one
// sentence the lease bears out and one with an amount it does not have. The
// window stores only the first, closed by the note, with the lease as its source;
// a question about risks is answered with the lease's clauses, the model not asked.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { installWithStandIn, readRecord, type FakeEngineScript } from "./support/engine-tools";
import { WindowDriver, sleep } from "./support/window-driver";

const LEASE = [
  "1. Rent",
  "The monthly rent is 900 EUR, due on the first day of each month. A late fee of 50 EUR applies to rent paid after the fifth day.",
  "",
  "2. Deposit",
  "The deposit is 1,800 EUR. The landlord may keep the deposit to cover unpaid rent or damage.",
  "",
  "3. Ending the lease",
  "Either party may terminate this lease with two months notice. The cleaning fee of 150 EUR is non-refundable.",
].join("\n");
const NOTE = "Some details were left out because they are not in your files.";

let install: { dir: string; binary: string };
let localAppData: string;
let work: string;
const win = new WindowDriver("window-grounded");
const chatRequests = () => readRecord(join(work, "requests.jsonl")).filter((e) => e.type === "request" && e.path === "/v1/chat/completions");

beforeAll(async () => {
  install = installWithStandIn("velmora-window-grounded-");
  work = mkdtempSync(join(tmpdir(), "velmora-window-grounded-"));
  writeFileSync(join(work, "lease.txt"), LEASE);
  localAppData = mkdtempSync(join(tmpdir(), "velmora-window-grounded-data-"));
  const models = join(localAppData, "Velmora", "models");
  mkdirSync(models, { recursive: true });
  const chat: FakeEngineScript = { tokens: ["The monthly rent is ", "900 EUR. ", "The deposit is ", "2,500 EUR."], record: join(work, "requests.jsonl") };
  writeFileSync(join(models, PROFILES.core.files.model), JSON.stringify(chat));
  writeFileSync(join(models, PROFILES.core.files.projector), "projector");
  writeFileSync(join(models, "velmora-embed-q8.gguf"), JSON.stringify({ embeddingSize: 16 }));
  mkdirSync("test-results", { recursive: true });
  await win.start(localAppData, install.binary);
}, 300_000);

afterAll(async () => {
  await win.stop();
  if (install) rmSync(install.dir, { recursive: true, force: true });
  if (work) rmSync(work, { recursive: true, force: true });
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

describe("a grounded answer in the window", () => {
  it("stores only the sentence the lease bears out, closed by the note, with the lease as its source", async () => {
    await win.attach(join(work, "lease.txt"));
    await win.ask("What is the monthly rent?");
    const [answer] = await win.until(
      "the answer",
      async () => {
        const found = await win.rows<{ id: string; parts: string; status: string }>("SELECT id, parts, status FROM messages WHERE role = 'assistant' AND status = 'complete'");
        return found.length > 0 ? found : null;
      },
      120_000,
    );
    expect(JSON.parse(answer!.parts)).toEqual([{ type: "text", text: `The monthly rent is 900 EUR.\n\n${NOTE}` }]);
    const sources = await win.rows<{ file: string }>("SELECT file FROM message_sources WHERE message_id = ?", [answer!.id]);
    expect(sources.map((s) => s.file)).toEqual(["lease.txt"]);
    await sleep(1000);
    win.shot("grounded");
  }, 300_000);

  it("answers a question about risks with the lease's clauses, and the model is not asked", async () => {
    const asked = chatRequests().length;
    await win.ask("What are the risks in this lease?");
    const answer = await win.until(
      "the clause answer",
      async () => (await win.rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'assistant' ORDER BY seq DESC LIMIT 1")).find((r) => r.parts.includes('"clauses"')),
      120_000,
    );
    const clauses = (JSON.parse(answer.parts) as { type: string; items?: { label: string; flags: { label: string }[] }[] }[]).find((p) => p.type === "clauses")!;
    expect(clauses.items!.map((i) => i.label)).toEqual(["Rent", "Deposit", "Ending the lease"]);
    expect(clauses.items!.flatMap((i) => i.flags.map((f) => f.label))).toEqual(expect.arrayContaining(["Late fee", "Deposit may be kept", "Non-refundable"]));
    expect(chatRequests().length).toBe(asked);
    await sleep(1000);
    win.shot("clauses");
  }, 300_000);
});
