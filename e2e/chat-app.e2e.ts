// The app a person uses, through the real host in browser mode with the real
// database, keyring and engine: first start, chatting, the history and its
// menus, search, export, temporary chats and a dead engine.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { titlesShown, watchCardTitles } from "./support/card-titles";
import { enginesOf } from "./support/engine-processes";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";
import { installPageBridge } from "./support/page-bridge";

let host: RunningHost;
let browser: Browser;
let page: Page;
let models: TestModels;
let work: string;
const errors: string[] = [];

const shot = (name: string) => page.screenshot({ path: join("test-results", `chat-${name}.png`) });
const message = () => page.getByRole("textbox", { name: "Message" });
const toast = () => page.getByRole("status").filter({ hasText: /./ }).locator("xpath=self::div[contains(@class,'toast')]");
const answers = () => page.locator('.msg[data-role="assistant"]');
const sidebar = () => page.getByRole("navigation", { name: "Chats" });

async function openApp(): Promise<void> {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await watchCardTitles(page);
  await page.goto(host.url);
}

async function waitIdle(): Promise<void> {
  await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 120_000 });
}

/** Presses Stop in the same frame the first streamed text shows, so a fast answer cannot finish first. */
async function stopOnceWriting(): Promise<void> {
  await page.waitForFunction(
    () => {
      const stop = document.querySelector<HTMLButtonElement>('button[aria-label="Stop answer"]');
      if (!stop || !document.querySelector(".msg.answer.streaming .caret")) return false;
      stop.click();
      return true;
    },
    undefined,
    { timeout: 60_000, polling: "raf" },
  );
}

async function ask(text: string): Promise<void> {
  await message().fill(text);
  await message().press("Enter");
}

/** The running engine of this host (the newest, should an earlier one still be exiting); no other process is touched. */
function enginePid(): number | null {
  return enginesOf(host.appRoot).at(-1)?.pid ?? null;
}

beforeAll(async () => {
  requireRealEngine();
  work = mkdtempSync(join(tmpdir(), "velmora-chat-app-"));
  writeFileSync(join(work, "dialogs.json"), JSON.stringify({ save: join(work, "export.md") }));
  // A negative end bias keeps the model writing until its token limit: long enough to stop.
  models = makeTestModels({ seed: 7, endBias: -50 });
  host = await startHost({}, ["--dialog-script", join(work, "dialogs.json")]);
  await markSetupDone(host);
  const dir = join(host.appRoot, "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  await openApp();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  models?.cleanup();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the chat app", () => {
  it("opens on an empty chat with an empty history on first start", async () => {
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    expect(await sidebar().getByText("No saved chats yet.").isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Choose model" }).textContent()).toContain("Velmora Core");
    await shot("first-start");
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Search chats" }).getByText("No chats yet.").waitFor();
    await shot("palette-empty");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Search chats" }).waitFor({ state: "detached" });
  });

  it("sends a message and streams the answer into a saved chat", async () => {
    await ask("Hello there");
    await page.locator(".msg.user").getByText("Hello there").waitFor();
    // The reading indicator first, then text with a caret while it streams.
    await page.getByRole("button", { name: "Stop answer" }).waitFor();
    await shot("loading");
    await page.locator(".msg.answer.streaming .caret").waitFor({ timeout: 60_000 });
    await shot("streaming");
    await waitIdle();
    const text = (await answers().last().textContent()) ?? "";
    expect(text.length).toBeGreaterThan(20);
    await sidebar().getByRole("button", { name: "Hello there", exact: true }).waitFor();
    expect(await sidebar().getByRole("region", { name: "Today" }).isVisible()).toBe(true);
    await page.getByRole("button", { name: "Answer details" }).click();
    const details = page.locator(".details-card");
    expect(await details.textContent()).toContain("ModelVelmora Core");
    expect(await details.textContent()).toMatch(/Writing speedabout \d+\.\d words per sec/);
    expect(await details.textContent()).toContain("Answered on this computer. Nothing was sent anywhere.");
    await shot("answered-details");
  }, 150_000);

  it("stops an answer and writes it again", async () => {
    await ask("Tell me more");
    await stopOnceWriting();
    await waitIdle();
    await page.getByText("You stopped this answer.").waitFor();
    await shot("stopped");
    const stoppedText = await answers().last().locator(".md").textContent();
    await answers().last().getByRole("button", { name: "Write the answer again" }).click();
    await page.getByRole("button", { name: "Stop answer" }).waitFor();
    await waitIdle();
    expect(await page.getByText("You stopped this answer.").count()).toBe(0);
    expect(await answers().count()).toBe(2);
    expect(await answers().last().locator(".md").textContent()).not.toBe(stoppedText);
  }, 240_000);

  it("renames and pins a chat from its menu", async () => {
    await sidebar().getByRole("button", { name: "Options for Hello there" }).click();
    await shot("row-menu");
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const field = sidebar().getByRole("textbox", { name: "Chat name" });
    await field.fill("  Greetings  ");
    await field.press("Enter");
    await sidebar().getByRole("button", { name: "Greetings", exact: true }).waitFor();
    expect(await page.locator(".toast").textContent()).toBe("Renamed");
    await sidebar().getByRole("button", { name: "Options for Greetings" }).click();
    await page.getByRole("menuitem", { name: "Pin to top" }).click();
    await sidebar().getByRole("region", { name: "Pinned" }).getByRole("button", { name: "Greetings", exact: true }).waitFor();
    expect(await page.locator(".toast").textContent()).toBe("Pinned to top");
    expect(await sidebar().getByRole("region", { name: "Today" }).count()).toBe(0);
    await shot("pinned");
  });

  it("cancels a rename with Escape without closing the panel that is open", async () => {
    await sidebar().getByRole("button", { name: "Options for Greetings" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const field = sidebar().getByRole("textbox", { name: "Chat name" });
    await field.fill("Not this name");
    // The model chooser opened without a press outside it (which would close it), then back to the field.
    await page.evaluate(() => document.querySelector<HTMLButtonElement>('button[aria-label="Choose model"]')?.click());
    const popover = page.getByRole("dialog", { name: "Model" });
    await popover.waitFor();
    await field.focus();
    await page.keyboard.press("Escape");
    await field.waitFor({ state: "detached" });
    expect(await popover.isVisible()).toBe(true);
    expect(await sidebar().getByRole("button", { name: "Greetings", exact: true }).count()).toBe(1);
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
  });

  it("opens settings with Ctrl+, and closes panels with Escape, the top one first", async () => {
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    expect(await settings.textContent()).toContain("Ctrl+K search.");
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Search chats" });
    const query = palette.getByRole("textbox", { name: "Search chats" });
    await query.fill("greet");
    await palette.getByRole("option", { name: /Greetings/ }).waitFor();
    // Ctrl+K again starts the search afresh.
    await page.keyboard.press("Control+k");
    await palette.getByText("Greetings").first().waitFor();
    expect(await query.inputValue()).toBe("");
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
    expect(await settings.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
  });

  it("finds a chat by its messages in the search palette and opens it", async () => {
    await page.keyboard.press("Control+n");
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor();
    await page.getByRole("button", { name: "Search" }).click();
    const dialog = page.getByRole("dialog", { name: "Search chats" });
    await dialog.getByRole("textbox", { name: "Search chats" }).fill("more");
    await dialog.getByRole("option").first().waitFor();
    expect(await dialog.locator(".palette-snippet").first().textContent()).toMatch(/more/i);
    await shot("palette-results");
    await dialog.getByRole("textbox", { name: "Search chats" }).fill("no such words anywhere");
    await dialog.getByText("No chats match.").waitFor();
    await dialog.getByRole("textbox", { name: "Search chats" }).fill("greet");
    await dialog.getByRole("option", { name: /Greetings/ }).waitFor();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.locator(".msg.user").getByText("Tell me more").waitFor();
  });

  it("exports a chat as Markdown through the save dialog", async () => {
    await sidebar().getByRole("button", { name: "Options for Greetings" }).click();
    await page.getByRole("menuitem", { name: "Export chat" }).click();
    await page.locator(".toast", { hasText: "Exported “Greetings”" }).waitFor();
    const saved = readFileSync(join(work, "export.md"), "utf8");
    expect(saved.startsWith("# Greetings\n")).toBe(true);
    expect(saved).toContain("## You\n\nHello there\n");
    expect(saved).toContain("## Velmora Core\n");
    await shot("exported");
  });

  it("offers the models in the chooser and notes why Pro is not offered", async () => {
    await page.getByRole("button", { name: "Choose model" }).click();
    const popover = page.getByRole("dialog", { name: "Model" });
    expect(await popover.getByText("Fast everyday answers").isVisible()).toBe(true);
    expect(await popover.locator(".model-note").textContent()).toMatch(/^Velmora Pro: (Download it in Models first\.|Needs 12 GB of memory\.)$/);
    await shot("model-popover");
    await popover.getByRole("menuitemradio", { name: /Velmora Core/ }).click();
    await popover.waitFor({ state: "detached" });
    await page.locator(".toast", { hasText: "Using Velmora Core" }).waitFor();
    // A press outside the popover closes it.
    await page.getByRole("button", { name: "Choose model" }).click();
    await page.getByRole("heading", { name: "What are we working on?" }).or(page.locator(".messages")).first().click();
    await popover.waitFor({ state: "detached" });
  });

  it("keeps a temporary chat out of the history and the database", async () => {
    const saved = await sidebar().locator(".history-open").allTextContents();
    await page.getByRole("switch").check();
    await page.getByText("Temporary chat. It will not be saved to your history.").waitFor();
    await ask("Secret pineapple question");
    await page.getByRole("button", { name: "Stop answer" }).waitFor();
    await waitIdle();
    await answers().last().getByRole("button", { name: "Copy answer" }).waitFor();
    await shot("temporary");
    expect(await sidebar().locator(".history-open").allTextContents()).toEqual(saved);
    // A fresh page reads the saved store only: nothing of the temporary chat is there.
    await page.close();
    await openApp();
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    await page.keyboard.press("Control+k");
    await page.getByRole("textbox", { name: "Search chats" }).fill("pineapple");
    await page.getByText("No chats match.").waitFor();
    await page.keyboard.press("Escape");
  }, 150_000);

  it("deletes a chat, brings it back with Undo, and purges it for good otherwise", async () => {
    await sidebar().getByRole("button", { name: "Greetings", exact: true }).waitFor();
    const before = await sidebar().locator(".history-open").allTextContents();
    await page.keyboard.press("Control+n");
    await ask("Short lived");
    await waitIdle();
    await sidebar().getByRole("button", { name: "Short lived", exact: true }).waitFor();
    await sidebar().getByRole("button", { name: "Options for Short lived" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor();
    await shot("deleted-undo");
    await page.locator(".toast").getByRole("button", { name: "Undo" }).click();
    await sidebar().getByRole("button", { name: "Short lived", exact: true }).click();
    await page.locator(".msg.user").getByText("Short lived").waitFor();

    await sidebar().getByRole("button", { name: "Options for Short lived" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    // The purge is the open page's own timer: the rows are gone from the database
    // before anything reopens the app (whose start purges every deleted chat).
    await installPageBridge(page);
    const rowsOf = () =>
      page.evaluate(async () => {
        const t = (globalThis as any).velmoraTest;
        const bridge = new t.NativeBridge(new t.HttpTransport());
        const row = await bridge.dbGet("SELECT count(*) AS n FROM threads WHERE title = ?", ["Short lived"]);
        return Number(row?.n);
      });
    expect(await rowsOf()).toBe(1);
    await page.waitForTimeout(10_600);
    expect(await rowsOf()).toBe(0);
    await page.close();
    await openApp();
    await sidebar().getByRole("button", { name: "Greetings", exact: true }).waitFor({ timeout: 30_000 });
    expect(await sidebar().locator(".history-open").allTextContents()).toEqual(before);
    await page.keyboard.press("Control+k");
    await page.getByRole("textbox", { name: "Search chats" }).fill("Short lived");
    await page.getByText("No chats match.").waitFor();
    await page.keyboard.press("Escape");
  }, 150_000);

  it("shows a killed engine as an error card with Try again", async () => {
    await page.keyboard.press("Control+n");
    // The engine must die while the answer runs. An answer can end between its first
    // words on screen and the kill, so the engine is frozen first and the question
    // asked again should its answer have ended already.
    let pid: number | null = null;
    for (let attempt = 0; attempt < 3 && pid === null; attempt++) {
      await ask("Keep talking please");
      // A cold start of the model on a busy machine can take most of a minute on its own.
      await page.locator(".msg.answer.streaming .caret").waitFor({ timeout: 120_000 });
      const running = enginePid();
      expect(running).not.toBeNull();
      process.kill(running!, "SIGSTOP");
      // What the engine wrote before it froze reaches the page; a stream still open then cannot end.
      await new Promise((r) => setTimeout(r, 500));
      if ((await page.locator(".msg.answer.streaming").count()) > 0) pid = running;
      else {
        process.kill(running!, "SIGCONT");
        await waitIdle();
      }
    }
    expect(pid).not.toBeNull();
    process.kill(pid!, "SIGKILL");
    const card = page.getByRole("alert").filter({ hasText: "The answer stopped" });
    await card.waitFor({ timeout: 60_000 });
    await waitIdle();
    // The failed answer keeps its own card; the current error's card comes last.
    expect(await page.getByRole("alert").allTextContents()).toEqual([
      expect.stringContaining("The answer did not finish"),
      expect.stringContaining("The answer stopped"),
    ]);
    expect(await card.getByRole("heading").textContent()).toBe("The answer stopped");
    expect(await card.locator("p").textContent()).toBe("The inference engine stopped unexpectedly.");
    expect(await card.getByRole("button", { name: "Try again" }).isEnabled()).toBe(true);
    // The text written before the engine died stays on screen, and the question is kept.
    expect(((await answers().last().locator(".md").textContent()) ?? "").trim().length).toBeGreaterThan(0);
    await page.locator(".msg.user").last().getByText("Keep talking please").waitFor();
    await shot("engine-killed");

    // Trying again starts the engine anew and answers, and no card shows meanwhile
    // (the failed answer's own card would, were it kept beside the new answer).
    await titlesShown(page);
    await card.getByRole("button", { name: "Try again" }).click();
    await card.waitFor({ state: "detached", timeout: 60_000 });
    await waitIdle();
    expect(await titlesShown(page)).toEqual([]);
    const again = enginePid();
    expect(again).not.toBeNull();
    expect(again).not.toBe(pid);
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(((await answers().last().locator(".md").textContent()) ?? "").trim().length).toBeGreaterThan(0);
  }, 300_000);

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
    expect(existsSync(join(host.appRoot, "velmora.db"))).toBe(true);
  });
});
