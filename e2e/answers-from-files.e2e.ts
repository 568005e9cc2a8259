// Answers from an attached lease in the real page: a sentence the lease does not
// bear out never reaches the screen or the database, the answer's source opens
// beside the chat, and a question about risks is answered with the lease's own
// clauses and their risk markers, without asking the model. The stand-in engine
// answers and embeds, so its answer is known before it is written.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readRecord } from "./support/engine-tools";
import { installPageBridge } from "./support/page-bridge";
import { openStandInApp, type StandInApp } from "./support/stand-in-app";

let app: StandInApp;
let work: string;
let page: Page;

const LEASE = [
  "1. Rent",
  "The monthly rent is 900 EUR, due on the first day of each month. A late fee of 50 EUR applies to rent paid after the fifth day.",
  "",
  "2. Deposit",
  "The deposit is 1,800 EUR. The landlord may keep the deposit to cover unpaid rent or damage.",
  "",
  "3. Pets",
  "The tenant may keep pets with written permission.",
  "",
  "4. Ending the lease",
  "Either party may terminate this lease with two months notice. The cleaning fee of 150 EUR is non-refundable.",
].join("\n");
const NOTE = "Some details were left out because they are not in your files.";

const record = () => join(work, "requests.jsonl");
const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const message = () => page.getByRole("textbox", { name: "Message" });
const answers = () => page.locator('.msg[data-role="assistant"]');
const panel = () => page.getByRole("complementary", { name: "Source: lease.txt" });
const shot = (name: string) => app.shot(name);

/** What the chat model was asked to do; health checks are not questions. */
const modelRequests = () => readRecord(record()).filter((e) => e.type === "request" && e.path !== "/health");

async function ask(text: string): Promise<void> {
  await message().fill(text);
  await message().press("Enter");
  await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 90_000 });
}

/** Rows of the app's own database, read through the page's bridge. */
async function rows(sql: string, params: unknown[] = []): Promise<Record<string, unknown>[]> {
  await installPageBridge(page);
  return page.evaluate(
    async ([q, p]) => {
      const t = (globalThis as any).velmoraTest;
      return new t.NativeBridge(new t.HttpTransport()).dbAll(q, p);
    },
    [sql, params] as const,
  );
}

beforeAll(async () => {
  app = await openStandInApp("answers-from-files", {
    files: { "lease.txt": LEASE },
    // One sentence the lease bears out and one with an amount it does not have.
    chat: (w) => ({ tokens: ["The monthly rent is ", "900 EUR. ", "The deposit is ", "2,500 EUR."], record: join(w, "requests.jsonl") }),
  });
  ({ work, page } = app);
  app.pick("lease.txt");
}, 60_000);

afterAll(async () => {
  await app?.stop();
});

describe("answers from an attached lease", () => {
  it("shows and stores only the sentence the lease bears out, closed by the note", async () => {
    await page.getByRole("button", { name: "Add photos and files" }).click();
    await page.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
    await chips().filter({ hasText: "lease.txt" }).getByText("Ready, 1 page").waitFor({ timeout: 60_000 });
    await ask("What is the monthly rent?");

    const answer = answers().last();
    await answer.getByText(NOTE).waitFor();
    expect(await answer.locator(".md").innerText()).toBe("The monthly rent is 900 EUR.");
    expect(await answer.innerText()).not.toContain("2,500");
    await shot("grounded");

    const [stored] = await rows("SELECT id, parts, status FROM messages WHERE role = 'assistant'");
    expect(stored?.status).toBe("complete");
    expect(JSON.parse(String(stored?.parts))).toEqual([{ type: "text", text: `The monthly rent is 900 EUR.\n\n${NOTE}` }]);
    // The model was asked with the lease in front of it.
    expect(modelRequests().some((r) => r.type === "request" && r.body.includes("The monthly rent is 900 EUR"))).toBe(true);
    // The answer keeps as sources only the parts of the lease it used.
    const sources = await rows("SELECT file, place, quote FROM message_sources WHERE message_id = ?", [stored?.id]);
    expect(sources.map((s) => [s.file, s.place])).toEqual([["lease.txt", "part 1"]]);
    expect(String(sources[0]?.quote)).toContain("The monthly rent is 900 EUR");
  }, 120_000);

  it("the answer's source chip opens the panel with the passage, and Escape closes it", async () => {
    const chip = answers().last().getByRole("list", { name: "Sources" }).getByRole("button");
    expect(await chip.allInnerTexts()).toEqual(["lease.txt, part 1"]);
    await chip.click();
    await panel().waitFor();
    expect(await panel().getByRole("heading").innerText()).toBe("lease.txt");
    await panel().getByText("Parts of this file the answer used. Select one to read it.").waitFor();
    const place = panel().getByRole("button", { name: "part 1" });
    expect(await place.getAttribute("aria-pressed")).toBe("true");
    expect(await panel().locator("blockquote").innerText()).toContain("The monthly rent is 900 EUR, due on the first day of each month.");
    await shot("source-panel");
    await page.keyboard.press("Escape");
    await panel().waitFor({ state: "detached" });
    // And its close button closes it too.
    await chip.click();
    await panel().getByRole("button", { name: "Close source" }).click();
    await panel().waitFor({ state: "detached" });
  }, 60_000);

  it("a question about risks gets the lease's clauses with risk markers, and the model is never asked", async () => {
    const before = modelRequests().length;
    await ask("What are the risks in this lease?");
    const answer = answers().last();
    await answer.getByRole("heading", { name: "What your files say" }).waitFor();
    const cards = answer.locator(".clause-card");
    expect(await cards.locator("strong").allInnerTexts()).toEqual(["Rent", "Deposit", "Ending the lease"]);
    for (const label of ["Late fee", "Deposit may be kept", "Termination", "Non-refundable"]) {
      await answer.getByRole("img", { name: `Risk marker: ${label}` }).waitFor();
    }
    expect(await cards.first().locator(".clause-quote").innerText()).toBe(
      "“The monthly rent is 900 EUR, due on the first day of each month. A late fee of 50 EUR applies to rent paid after the fifth day.”",
    );
    // Clause answers carry no chips: each card names its place.
    expect(await answer.getByRole("list", { name: "Sources" }).count()).toBe(0);
    await shot("clauses");

    // The place button opens the source on that clause.
    await cards.nth(2).getByRole("button", { name: "lease.txt, part 1" }).click();
    await panel().waitFor();
    expect(await panel().locator("blockquote").innerText()).toContain("Either party may terminate this lease");
    await shot("clause-source");
    await panel().getByRole("button", { name: "Close source" }).click();

    expect(modelRequests().length).toBe(before);
    const [stored] = await rows("SELECT parts FROM messages WHERE role = 'assistant' ORDER BY seq DESC LIMIT 1");
    const parts = JSON.parse(String(stored?.parts)) as Array<{ type: string; items?: Array<{ label: string; flags: unknown[] }> }>;
    expect(parts.map((p) => p.type)).toEqual(["text", "clauses"]);
    expect(parts[1]?.items?.map((i) => i.label)).toEqual(["Rent", "Deposit", "Ending the lease"]);
  }, 120_000);

  it("a summary question gets key points from the file, and the model is never asked", async () => {
    const before = modelRequests().length;
    await ask("Summarize this document.");
    const answer = answers().last();
    await answer.getByRole("heading", { name: "Key points" }).waitFor();
    expect(await answer.locator(".clause-card").count()).toBeGreaterThan(0);
    expect(await answer.locator(".clause-quote").first().innerText()).toMatch(/^“.+”$/s);
    expect(modelRequests().length).toBe(before);
    await shot("key-points");
  }, 120_000);

  it("after the app is reloaded, the chat shows its answers with their sources and cards again", async () => {
    await page.reload();
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    await page.getByText("What is the monthly rent", { exact: false }).first().click();
    const first = answers().first();
    await first.getByRole("list", { name: "Sources" }).getByRole("button", { name: "lease.txt, part 1" }).waitFor({ timeout: 30_000 });
    await first.getByText(NOTE).waitFor();
    await answers().nth(1).getByRole("heading", { name: "What your files say" }).waitFor();
    await answers().nth(1).getByRole("img", { name: "Risk marker: Late fee" }).waitFor();
    await answers().nth(2).getByRole("heading", { name: "Key points" }).waitFor();
    await shot("reloaded");
  }, 120_000);

  it("raised no page errors", () => {
    expect(app.errors).toEqual([]);
  });
});
