// The whole road of a question with files, as a person takes it in the page:
// a PDF, a Word file, a spreadsheet and a CSV made by real programs are attached,
// read and indexed (the real embedding engine on a generated model), a question
// is sent, and the request the page hands the real chat engine carries the
// passages that answer it. Real host, encrypted database, keyring and llama-server.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { EMBEDDER_PROFILE, PROFILES } from "../ui/inference";
import { RealFiles, requireTools } from "../ui/documents/test-support/real-files";
import { launchBrowser } from "./support/browser";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";

let files: RealFiles;
let models: TestModels;
let host: RunningHost;
let browser: Browser;
let page: Page;
const errors: string[] = [];
/** The bodies the page asked the engine proxy to send, in order. */
const engineRequests: { path: string; body: string }[] = [];
/** Paths of the served files the page asked for, in order. */
const served: string[] = [];

const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const shot = (name: string) => page.screenshot({ path: join("test-results", `documents-real-flow-${name}.png`) });

const LEASE = `.nr PS 11
.nr VS 14
.LP
Residential lease of the flat at Lindenweg 4.
.LP
The monthly rent is 940 EUR, due on the third working day of each month.
.LP
The deposit is 2820 EUR and is kept in a separate savings account.
`;

const CONTRACT = `# Employment contract

## Working time

The employee works 38 hours a week, Monday to Friday.

## Holidays

The employee has 27 days of paid holiday each year.
`;

const BUDGET = `Item,Cost,Paid on
Heating,1180,2024-11-02
Insurance,415.5,2024-12-01
`;

const GUESTS = "\uFEFFName;Room;Nights\nAda Brandt;12;3\nOmar Celik;14;2\n";

beforeAll(async () => {
  requireRealEngine();
  requireTools("groff", "ps2pdf", "pandoc", "soffice");
  files = new RealFiles();
  files.write("lease.tr", LEASE);
  await files.troffPdf("lease.tr", "lease.pdf");
  files.write("contract.md", CONTRACT);
  await files.pandocDocx("contract.md", "contract.docx");
  files.write("budget.csv", BUDGET);
  await files.officeConvert("xlsx", ["budget.csv"]);
  files.write("guests.csv", GUESTS);
  files.write("dialogs.json", "{}");

  models = makeTestModels({ seed: 5, endBias: -50 });
  host = await startHost({}, ["--dialog-script", files.path("dialogs.json")]);
  await markSetupDone(host);
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  copyFileSync(models.embed, join(dir, EMBEDDER_PROFILE.file));

  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("request", (r) => {
    served.push(new URL(r.url()).pathname);
    if (!r.url().endsWith("/ipc/engine_fetch")) return;
    const args = JSON.parse(r.postData() ?? "{}") as { path?: string; bodyJson?: string };
    engineRequests.push({ path: args.path ?? "", body: args.bodyJson ?? "" });
  });
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 60_000 });
}, 300_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  models?.cleanup();
  files?.remove();
});

describe("a question about files made by real programs", () => {
  it("reads and indexes a PDF, a Word file, a spreadsheet and a CSV", async () => {
    // pdf.js is fetched for the first PDF, not with the page.
    expect(served).toContain("/app.js");
    expect(served).not.toContain("/pdf.js");
    files.write("dialogs.json", JSON.stringify({ open: ["lease.pdf", "contract.docx", "budget.xlsx", "guests.csv"].map((n) => files.path(n)) }));
    await page.getByRole("button", { name: "Add photos and files" }).click();
    await page.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
    await expect.poll(() => chips().count()).toBe(4);
    for (const name of ["lease.pdf", "contract.docx", "budget.xlsx", "guests.csv"]) {
      await chips().filter({ hasText: name }).getByText(/^Ready, \d+ pages?$/).waitFor({ timeout: 180_000 });
    }
    await chips().filter({ hasText: "lease.pdf" }).getByText("Ready, 1 page").waitFor();
    expect(served).toContain("/pdf.js");
    await shot("ready");
  }, 400_000);

  it("sends the question, and the engine is asked with the passages that answer it", async () => {
    await page.getByRole("textbox", { name: "Message" }).fill("How much is the monthly rent and the deposit?");
    await page.getByRole("button", { name: "Send" }).click();
    // The answer ends (whatever the generated model says) and the composer is free again.
    await page.locator(".msg.answer").first().waitFor({ timeout: 240_000 });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 240_000 });
    await shot("answered");

    const chat = engineRequests.filter((r) => r.path === "/v1/chat/completions");
    expect(chat.length).toBeGreaterThan(0);
    const body = JSON.parse(chat.at(-1)!.body) as { messages: { role: string; content: string }[] };
    const all = body.messages.map((m) => (typeof m.content === "string" ? m.content : JSON.stringify(m.content))).join("\n");
    expect(all).toContain("=== lease.pdf, p. 1 ===");
    expect(all).toContain("The monthly rent is 940 EUR");
    expect(all).toContain("2820 EUR");
    expect(body.messages.at(-1)!.content).toContain("How much is the monthly rent and the deposit?");
    // The question lists its four files.
    const attached = await page.locator(".msg.user .attachment").allTextContents();
    expect(attached.join(" ")).toMatch(/lease\.pdf.*contract\.docx.*budget\.xlsx.*guests\.csv/);
  }, 400_000);

  it("a summary question is answered with key points from the files, without asking the engine", async () => {
    const asked = engineRequests.filter((r) => r.path === "/v1/chat/completions").length;
    await page.getByRole("textbox", { name: "Message" }).fill("Summarize this document.");
    await page.getByRole("button", { name: "Send" }).click();
    const answer = page.locator('.msg[data-role="assistant"]').last();
    await answer.getByRole("heading", { name: "Key points" }).waitFor({ timeout: 120_000 });
    expect(await answer.locator(".clause-card").count()).toBeGreaterThan(0);
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 120_000 });
    expect(engineRequests.filter((r) => r.path === "/v1/chat/completions").length).toBe(asked);
    await shot("key-points");
  }, 300_000);

  it("reads a PDF in the page's own thread where no worker can start", async () => {
    const own = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    own.on("pageerror", (e) => errors.push(e.message));
    await own.addInitScript(() => {
      delete (window as { Worker?: unknown }).Worker;
    });
    const asked: string[] = [];
    own.on("request", (r) => asked.push(new URL(r.url()).pathname));
    try {
      await own.goto(host.url);
      await own.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 60_000 });
      files.write("dialogs.json", JSON.stringify({ open: [files.path("lease.pdf")] }));
      await own.getByRole("button", { name: "Add photos and files" }).click();
      await own.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
      const chip = own.getByRole("list", { name: "Attachments" }).getByRole("listitem").filter({ hasText: "lease.pdf" });
      await chip.getByText("Ready, 1 page").waitFor({ timeout: 180_000 });
      // The worker's file, imported by the page itself.
      expect(asked).toEqual(expect.arrayContaining(["/pdf.js", "/pdf-worker.js"]));
    } finally {
      await own.close();
    }
  }, 300_000);

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
