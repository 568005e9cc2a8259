// Attaching documents in the real page: the picker (scripted, as only a test can),
// chips that read and become ready, a file that cannot be read saying why, removal,
// and a question sent with its file: the answer is made from the file's passages.
// The stand-in engine answers and embeds, so the steps happen on cue.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openStandInApp, type StandInApp } from "./support/stand-in-app";

let app: StandInApp;
let work: string;
let page: Page;
const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const message = () => page.getByRole("textbox", { name: "Message" });
const shot = (name: string) => app.shot(name);
const pick = (...paths: string[]) => app.pick(...paths);

async function attach(...paths: string[]) {
  pick(...paths);
  await page.getByRole("button", { name: "Add photos and files" }).click();
  await page.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
}

beforeAll(async () => {
  app = await openStandInApp("chat-documents", {
    files: {
      "lease.txt": "The monthly rent is 900 EUR.\n\nThe deposit is two months of rent.\n\nThe tenant may leave with three months notice.",
      "old.doc": "not a docx",
      "binary.txt": "ab\u0000cd",
    },
    chat: (w) => ({ tokens: ["The rent is ", "\"900 EUR\"."], record: join(w, "requests.jsonl") }),
  });
  ({ work, page } = app);
}, 60_000);

afterAll(async () => {
  await app?.stop();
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
    expect(app.errors).toEqual([]);
  });
});
