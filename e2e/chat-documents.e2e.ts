// Attaching documents in the real page: the picker (scripted, as only a test can),
// chips that read and become ready, a file that cannot be read saying why, removal,
// and a question sent with its file: the answer is made from the file's passages.
// The stand-in engine answers and embeds, so the steps happen on cue.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { installWithStandIn, type FakeEngineScript } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";

let install: string;
let work: string;
let host: RunningHost;
let browser: Browser;
let page: Page;
const errors: string[] = [];

const models = () => join(host.appRoot, "models");
const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const message = () => page.getByRole("textbox", { name: "Message" });
const shot = (name: string) => page.screenshot({ path: join("test-results", `chat-documents-${name}.png`) });

function pick(...paths: string[]) {
  writeFileSync(join(work, "dialogs.json"), JSON.stringify({ open: paths }));
}

async function attach(...paths: string[]) {
  pick(...paths);
  await page.getByRole("button", { name: "Add photos and files" }).click();
  await page.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
}

beforeAll(async () => {
  const installed = installWithStandIn("velmora-chat-documents-");
  install = installed.dir;
  work = mkdtempSync(join(tmpdir(), "velmora-chat-documents-"));
  writeFileSync(join(work, "lease.txt"), "The monthly rent is 900 EUR.\n\nThe deposit is two months of rent.\n\nThe tenant may leave with three months notice.");
  writeFileSync(join(work, "old.doc"), "not a docx");
  writeFileSync(join(work, "binary.txt"), "ab\u0000cd");
  writeFileSync(join(work, "dialogs.json"), "{}");
  host = await startHost({}, ["--dialog-script", join(work, "dialogs.json")], installed.binary);
  mkdirSync(models(), { recursive: true });
  const record = join(work, "requests.jsonl");
  const chatScript: FakeEngineScript = { tokens: ["The rent is ", "\"900 EUR\"."], record };
  writeFileSync(join(models(), PROFILES.core.files.model), JSON.stringify(chatScript));
  writeFileSync(join(models(), PROFILES.core.files.projector), "projector");
  writeFileSync(join(models(), "velmora-embed-q8.gguf"), JSON.stringify({ embeddingSize: 16 }));
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("documents in the composer", () => {
  it("reads a picked file into a ready chip, says why others cannot be read, and removes one", async () => {
    await attach(join(work, "lease.txt"), join(work, "old.doc"), join(work, "binary.txt"));
    await expect.poll(() => chips().count()).toBe(3);
    await chips().filter({ hasText: "lease.txt" }).getByText("Ready, 1 page").waitFor({ timeout: 60_000 });
    await chips().filter({ hasText: "old.doc" }).getByText("Velmora cannot read this kind of file.").waitFor();
    await chips().filter({ hasText: "binary.txt" }).getByText("This file could not be read. Try adding it again.").waitFor();
    await shot("chips");
    await page.getByRole("button", { name: "Remove old.doc" }).click();
    await page.getByRole("button", { name: "Remove binary.txt" }).click();
    expect(await chips().count()).toBe(1);
    // The same file again keeps one chip.
    await attach(join(work, "lease.txt"));
    await page.locator(".toast", { hasText: "lease.txt is already added" }).waitFor();
    expect(await chips().count()).toBe(1);
  }, 90_000);

  it("sends the question with its file: the answer is made from the file's passages", async () => {
    await message().fill("What is the monthly rent?");
    await message().press("Enter");
    await page.getByText("The rent is").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 60_000 });
    expect(await chips().count()).toBe(0);
    await shot("answered");
    // The question carries its file, and the request held the file block.
    expect(await page.locator(".msg.user .attachment").first().textContent()).toContain("lease.txt");
    const requests = readFileSync(join(work, "requests.jsonl"), "utf8");
    expect(requests).toContain("=== lease.txt, part 1 ===");
    expect(requests).toContain("The monthly rent is 900 EUR.");
  }, 90_000);

  it("the Summarize a document suggestion opens the picker and fills the question", async () => {
    await page.keyboard.press("Control+n");
    pick(join(work, "lease.txt"));
    await page.getByRole("button", { name: /Summarize a document/ }).click();
    await chips().filter({ hasText: "lease.txt" }).getByText("Ready, 1 page").waitFor({ timeout: 60_000 });
    expect(await message().inputValue()).toBe("Summarize this document.");
    await page.getByRole("button", { name: "Remove lease.txt" }).click();
  }, 90_000);

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
