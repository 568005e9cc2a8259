// Files that must not break the app, attached in the real page: each gets its own
// words on its chip, the page keeps answering while they are read, and what fails
// or is taken off leaves nothing behind (no documents or chunks rows, no copy).
// The stand-in engine embeds, so the reads run to the end on cue.
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { zipSync } from "fflate";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { NativeBridge } from "../ui/bridge";
import { textPdf } from "../ui/documents/test-support/text-pdf";
import type { RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";
import { openStandInApp, type StandInApp } from "./support/stand-in-app";

let app: StandInApp;
let host: RunningHost;
let page: Page;
let bridge: NativeBridge;
let transport: NodeTransport;

const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const chip = (name: string) => chips().filter({ hasText: name });
const message = () => page.getByRole("textbox", { name: "Message" });
const shot = (name: string) => app.shot(name);

async function attach(...names: string[]) {
  app.pick(...names);
  await page.getByRole("button", { name: "Add photos and files" }).click();
  await page.getByRole("menuitem", { name: "Document (PDF, Word, Excel, text)" }).click();
}

async function count(table: "documents" | "chunks"): Promise<number> {
  const row = await bridge.dbGet(`SELECT count(*) AS n FROM ${table}`, []);
  return Number(row?.n ?? -1);
}

/** Imported copies of a file still in the imports folder. */
const copies = (name: string) => readdirSync(join(host.appRoot, "imports")).filter((f) => f.endsWith(`-${name}`));

/** The page answers: a field takes typing and gives it back. */
async function answers(): Promise<void> {
  await message().fill("still here");
  expect(await message().inputValue()).toBe("still here");
  await message().fill("");
}

beforeAll(async () => {
  // A Word file whose text part inflates past the 40 MiB a part may have, from a few KB.
  const paragraph = new TextEncoder().encode("<w:p><w:r><w:t>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</w:t></w:r></w:p>");
  const xml = new Uint8Array(41 * 1024 * 1024);
  for (let at = 0; at + paragraph.length <= xml.length; at += paragraph.length) xml.set(paragraph, at);
  app = await openStandInApp("documents-bad-input", {
    files: {
      "bomb.docx": zipSync({ "word/document.xml": xml }, { level: 9 }),
      // One line of 49 MB: read in full, as text is.
      "one-line.txt": Buffer.alloc(49_000_000, "lorem ipsum dolor sit amet "),
      "empty-pages.pdf": textPdf(Array.from({ length: 10_000 }, () => [])),
      "deep.json": `${"[".repeat(200_000)}1${"]".repeat(200_000)}`,
      "picture.pdf": Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"),
      "cut.xlsx": zipSync({ "xl/workbook.xml": new TextEncoder().encode("<workbook/>".repeat(500)) }).slice(0, 300),
      "huge.csv": Buffer.alloc(51_000_000, "a,b\n"),
      "plain.pdf": textPdf([["The deposit is kept in a separate account of the bank."]]),
    },
    chat: () => ({ tokens: ["Fine."] }),
  });
  ({ host, page } = app);
  const work = app.work;
  execFileSync("qpdf", ["--encrypt", "user-secret", "owner-secret", "256", "--", join(work, "plain.pdf"), join(work, "locked.pdf")]);
  ({ bridge, transport } = connectBridge(host));
}, 120_000);

afterAll(async () => {
  transport?.close();
  await app?.stop();
});

describe("files that cannot be read", () => {
  it.each([
    // A text part that would inflate past 40 MiB is not read at all.
    ["bomb.docx", "Velmora cannot read this kind of file."],
    ["empty-pages.pdf", "This PDF has no text to read. Add the pages as photos instead."],
    ["picture.pdf", "This file could not be read. Try adding it again."],
    ["cut.xlsx", "This file could not be read. Try adding it again."],
    ["locked.pdf", "Password protected. Unlock it and add it again."],
    ["huge.csv", "Over 50 MB. Split it into smaller files."],
  ])("%s says: %s", async (name, text) => {
    await attach(name);
    await chip(name).getByText(text).waitFor({ timeout: 240_000 }).catch(async (e: unknown) => {
      await shot(`${name.replace(/\W/g, "-")}-failed`);
      throw e;
    });
    await answers();
    // Nothing of it was stored, and a message with only this file cannot be sent.
    expect(await count("documents")).toBe(0);
    expect(await count("chunks")).toBe(0);
    expect(await page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    await shot(name.replace(/\W/g, "-"));
    await page.getByRole("button", { name: `Remove ${name}` }).click();
    await expect.poll(() => copies(name)).toEqual([]);
  }, 300_000);
});

describe("files that are read, however odd", () => {
  it("deeply nested JSON is read and becomes ready", async () => {
    await attach("deep.json");
    await chip("deep.json").getByText(/^Ready, \d+ pages?$/).waitFor({ timeout: 240_000 });
    expect(await count("documents")).toBe(1);
    await page.getByRole("button", { name: "Remove deep.json" }).click();
    await expect.poll(() => count("documents")).toBe(0);
    expect(await count("chunks")).toBe(0);
  }, 300_000);

  it("a 49 MB file of one line keeps the page answering, and taking it off mid-way leaves nothing", async () => {
    await attach("one-line.txt");
    await chip("one-line.txt").getByText(/^Reading \d+%$/).waitFor({ timeout: 120_000 });
    await answers();
    // Well into indexing: the store holds part of it.
    await expect.poll(() => count("chunks"), { timeout: 240_000 }).toBeGreaterThan(0);
    await answers();
    await shot("one-line-reading");
    await page.getByRole("button", { name: "Remove one-line.txt" }).click();
    await expect.poll(() => count("documents"), { timeout: 120_000 }).toBe(0);
    expect(await count("chunks")).toBe(0);
    await expect.poll(() => copies("one-line.txt")).toEqual([]);
    expect(readdirSync(join(host.appRoot, "attachments"))).toEqual([]);
  }, 400_000);

  it("raised no page errors", () => {
    expect(app.errors).toEqual([]);
  });
});
