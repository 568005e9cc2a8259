// The road of a question with files in the real window (WebKitGTK under Xvfb),
// driven the way a person drives it: keys and clicks from the X server (xdotool),
// files chosen in the real GTK file dialog. A PDF, a Word file, a spreadsheet and
// a CSV made by real programs are attached, read and indexed by the real embedding
// engine, and a question is sent. What the window did is then read back through a
// second host on the same data (browser mode, no page): the documents, the question
// with its four files, the answer, and the sources saved from the passages.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { EMBEDDER_PROFILE, PROFILES } from "../ui/inference";
import { RealFiles, requireTools } from "../ui/documents/test-support/real-files";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { WindowDriver, sleep } from "./support/window-driver";

const NAMES = ["lease.pdf", "contract.docx", "budget.xlsx", "guests.csv"];
const QUESTION = "How much is the monthly rent and the deposit?";

let files: RealFiles;
let models: TestModels;
let localAppData: string;
const win = new WindowDriver("window-documents");
const rows = <T>(sql: string, params: unknown[] = []) => win.rows<T>(sql, params);

beforeAll(async () => {
  requireRealEngine();
  requireTools("groff", "ps2pdf", "pandoc", "soffice");
  files = new RealFiles();
  files.write("lease.tr", ".LP\nResidential lease of the flat at Lindenweg 4.\n.LP\nThe monthly rent is 940 EUR, due on the third working day of each month.\n.LP\nThe deposit is 2820 EUR and is kept in a separate savings account.\n");
  await files.troffPdf("lease.tr", "lease.pdf");
  files.write("contract.md", "# Employment contract\n\nThe employee works 38 hours a week.\n\n## Holidays\n\nThe employee has 27 days of paid holiday each year.\n");
  await files.pandocDocx("contract.md", "contract.docx");
  files.write("budget.csv", "Item,Cost\nHeating,1180\nInsurance,415.5\n");
  await files.officeConvert("xlsx", ["budget.csv"]);
  files.write("guests.csv", "\uFEFFName;Room\nAda Brandt;12\nOmar Celik;14\n");

  models = makeTestModels({ seed: 5, endBias: -50 });
  localAppData = mkdtempSync(join(tmpdir(), "velmora-window-documents-"));
  const dir = join(localAppData, "Velmora", "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  copyFileSync(models.embed, join(dir, EMBEDDER_PROFILE.file));
  mkdirSync("test-results", { recursive: true });

  await win.start(localAppData);
}, 300_000);

afterAll(async () => {
  await win.stop();
  models?.cleanup();
  files?.remove();
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

describe("the window", () => {
  it("attaches four files made by real programs through the file dialog and sends a question about them", async () => {
    for (const name of NAMES) await win.attach(files.path(name));
    win.shot("attached");
    await win.ask(QUESTION);
    const answered = await win.until(
      "the answer",
      async () => (await rows<{ status: string }>("SELECT status FROM messages WHERE role = 'assistant' AND status != 'interrupted'")).length > 0,
      300_000,
    );
    expect(answered).toBe(true);
    win.shot("answered");

    const documents = await rows<{ name: string; status: string; thread_id: string | null }>("SELECT name, status, thread_id FROM documents ORDER BY name");
    expect(documents.map((d) => d.name)).toEqual([...NAMES].sort());
    expect(documents.every((d) => d.status === "ready" && d.thread_id !== null)).toBe(true);
    const [question] = await rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'user'");
    const parts = JSON.parse(question!.parts) as { type: string; text?: string; name?: string }[];
    expect(parts.find((p) => p.type === "text")?.text).toBe(QUESTION);
    expect(parts.filter((p) => p.type === "document").map((p) => p.name)).toEqual(NAMES);
  }, 900_000);

  it("answers a summary question about the chat's files with key points quoted from them", async () => {
    await win.ask("Summarize this document.");
    const answer = await win.until(
      "the key points",
      async () => (await rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'assistant' ORDER BY seq DESC LIMIT 1 OFFSET 0")).find((r) => r.parts.includes('"clauses"')),
      120_000,
    );
    const parts = JSON.parse(answer.parts) as { type: string; heading?: string; items?: { file: string; quote: string }[] }[];
    const clauses = parts.find((p) => p.type === "clauses")!;
    expect(clauses.heading).toBe("Key points");
    expect(clauses.items!.length).toBeGreaterThan(0);
    // Every point quotes one of the chat's files.
    for (const item of clauses.items!) expect(NAMES).toContain(item.file);
    await sleep(1000);
    win.shot("key-points");
  }, 300_000);
});
