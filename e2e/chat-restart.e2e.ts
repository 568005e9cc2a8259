// A chat survives a restart of the app, and what is on disk is encrypted.
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";

let browser: Browser;
let models: TestModels;
let localAppData: string;

beforeAll(async () => {
  requireRealEngine();
  models = makeTestModels({ seed: 11 });
  localAppData = mkdtempSync(join(tmpdir(), "velmora-restart-"));
  const dir = join(localAppData, "Velmora", "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  browser = await launchBrowser();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  models?.cleanup();
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

async function withApp<T>(fn: (page: import("playwright-core").Page) => Promise<T>): Promise<T> {
  const host = await startHost({ LOCALAPPDATA: localAppData });
  await markSetupDone(host);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(host.url);
    return await fn(page);
  } finally {
    await page.close();
    await host.stop();
  }
}

describe("a restart", () => {
  it("keeps the chat, its messages and nothing readable on disk", async () => {
    const question = "Remember the blue lighthouse";
    const answer = await withApp(async (page) => {
      await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 60_000 });
      await page.getByRole("textbox", { name: "Message" }).fill(question);
      await page.getByRole("textbox", { name: "Message" }).press("Enter");
      await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 120_000 });
      await page.getByRole("navigation", { name: "Chats" }).getByRole("button", { name: question, exact: true }).waitFor();
      return ((await page.locator('.msg[data-role="assistant"] .md').last().textContent()) ?? "").trim();
    });
    expect(answer.length).toBeGreaterThan(0);

    const db = readFileSync(join(localAppData, "Velmora", "velmora.db"));
    expect(db.subarray(0, 15).toString("latin1")).not.toBe("SQLite format 3");
    expect(db.includes(Buffer.from("blue lighthouse"))).toBe(false);

    await withApp(async (page) => {
      const chat = page.getByRole("navigation", { name: "Chats" }).getByRole("button", { name: question, exact: true });
      await chat.waitFor({ timeout: 60_000 });
      await chat.click();
      await page.locator(".msg.user").getByText(question).waitFor();
      expect(((await page.locator('.msg[data-role="assistant"] .md').last().textContent()) ?? "").trim()).toBe(answer);
    });
  }, 240_000);
});
