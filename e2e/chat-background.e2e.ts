// Answers that take their time, in the real app with the scripted stand-in engine
// streaming slowly on cue: an answer written while another chat is open, Stop in a
// chat whose answer waits behind another's, and an earlier answer written again
// whose model then fails to start. The real engine is too quick to catch in between.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { installWithStandIn, type FakeEngineScript } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";

let install: string;
let host: RunningHost;
let browser: Browser;
let page: Page;
const errors: string[] = [];

const WORDS = Array.from({ length: 40 }, (_, i) => `word${i} `);
// About four seconds of writing: long enough to leave and come back, or to stop another chat's turn.
const SLOW: FakeEngineScript = { tokens: WORDS, tokenDelayMs: 100 };
const QUICK: FakeEngineScript = { tokens: ["Quick ", "answer."] };
const OUT_OF_MEMORY: FakeEngineScript = {
  stderr: ["llama_model_load: loading tensors", "ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9663676416"],
  exitCode: 1,
};

const models = () => join(host.appRoot, "models");
const script = (s: FakeEngineScript) => writeFileSync(join(models(), PROFILES.core.files.model), JSON.stringify(s));
const message = () => page.getByRole("textbox", { name: "Message" });
const answers = () => page.locator('.msg[data-role="assistant"]');
const questions = () => page.locator(".msg.user").allTextContents();
const sidebar = () => page.getByRole("navigation", { name: "Chats" });
const shot = (name: string) => page.screenshot({ path: join("test-results", `chat-background-${name}.png`) });

async function ask(text: string): Promise<void> {
  await message().fill(text);
  await message().press("Enter");
}

async function waitIdle(): Promise<void> {
  await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 60_000 });
}

/** A new script for the engine: a fresh page stops the running engine, so the next answer starts it anew. */
async function useScript(s: FakeEngineScript): Promise<void> {
  script(s);
  await page.reload();
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
}

async function openChat(title: string): Promise<void> {
  await sidebar().getByRole("button", { name: title, exact: true }).click();
  await page.locator(".msg.user").getByText(title).first().waitFor();
}

beforeAll(async () => {
  const installed = installWithStandIn("velmora-chat-background-");
  install = installed.dir;
  host = await startHost({}, [], installed.binary);
  await markSetupDone(host);
  mkdirSync(models(), { recursive: true });
  writeFileSync(join(models(), PROFILES.core.files.projector), "projector");
  script(QUICK);
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
  // A first chat to go to, and the model started.
  await ask("First chat");
  await waitIdle();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
});

describe("answers that take their time", () => {
  it("keeps writing an answer while another chat is open and shows it being written on return", async () => {
    await useScript(SLOW);
    await page.keyboard.press("Control+n");
    await ask("Background story");
    await page.locator(".msg.answer.streaming .caret").waitFor({ timeout: 30_000 });
    await openChat("First chat");
    expect(await questions()).toEqual(["First chat"]);
    await openChat("Background story");
    // Still being written by the earlier stream: it shows as such, with Stop and no Write again.
    await page.locator('.msg.answer[aria-busy="true"]').waitFor({ timeout: 5_000 });
    expect(await page.getByRole("button", { name: "Stop answer" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Write the answer again" }).count()).toBe(0);
    await shot("writing-on-return");
    await answers().last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 30_000 });
    expect(await page.getByText("This answer was cut short.").count()).toBe(0);
    expect((await answers().last().locator(".md").textContent())?.trim()).toBe(WORDS.join("").trim());
  }, 90_000);

  it("Stop in a chat whose answer waits behind another's stops that one, and the other finishes", async () => {
    await page.keyboard.press("Control+n");
    await ask("Long one");
    await page.locator(".msg.answer.streaming .caret").waitFor({ timeout: 30_000 });
    await openChat("First chat");
    await ask("Queued behind");
    await page.getByText("Finishing the previous answer…").waitFor();
    await page.getByRole("button", { name: "Stop answer" }).click();
    await waitIdle();
    await page.getByText("You stopped this answer.").waitFor();
    expect(await questions()).toEqual(["First chat", "Queued behind"]);
    // The other chat's answer was not cut: it finishes in full.
    await openChat("Long one");
    await answers().last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 30_000 });
    expect((await answers().last().locator(".md").textContent())?.trim()).toBe(WORDS.join("").trim());
    expect(await page.getByText("This answer was cut short.").count()).toBe(0);
  }, 90_000);

  it("writing an earlier answer again asks first, and a model that fails to start loses nothing", async () => {
    await useScript(QUICK);
    await ask("Turn one");
    await waitIdle();
    await ask("Turn two");
    await waitIdle();
    expect(await answers().count()).toBe(2);

    await answers().first().getByRole("button", { name: "Write the answer again" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Write the answer again" });
    await confirm.getByText("Writing this answer again deletes the messages after it.").waitFor();
    await shot("rewrite-confirm");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    expect(await confirm.count()).toBe(0);

    // The model cannot start now.
    await useScript(OUT_OF_MEMORY);
    await openChat("Turn one");
    await answers().first().getByRole("button", { name: "Write the answer again" }).click();
    await confirm.getByRole("button", { name: "Delete and write again" }).click();
    await page.getByRole("alert").filter({ hasText: "Not enough free memory to start" }).waitFor({ timeout: 30_000 });
    await waitIdle();
    await shot("rewrite-failed");
    expect(await questions()).toEqual(["Turn one", "Turn two"]);
    expect(await answers().count()).toBe(2);
    // And in the store: a fresh page shows both turns.
    await page.reload();
    await openChat("Turn one");
    expect(await questions()).toEqual(["Turn one", "Turn two"]);
  }, 90_000);

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
