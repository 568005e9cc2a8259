// Error cards and what their buttons do, in the real app with the scripted
// stand-in engine: a model that runs out of memory while starting, a damaged
// model file. The real engine cannot fail like this on cue.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SHORT_MEMORY_TOKENS } from "../ui/data";
import { PROFILES } from "../ui/inference";
import { launchBrowser } from "./support/browser";
import { titlesShown, watchCardTitles } from "./support/card-titles";
import { installWithStandIn, type FakeEngineScript } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";

let install: string;
let host: RunningHost;
let browser: Browser;
let page: Page;
const errors: string[] = [];

const models = () => join(host.appRoot, "models");
const script = (id: "core" | "pro", s: FakeEngineScript) => writeFileSync(join(models(), PROFILES[id].files.model), JSON.stringify(s));
const message = () => page.getByRole("textbox", { name: "Message" });
const answers = () => page.locator('.msg[data-role="assistant"]');
const card = () => page.getByRole("alert");
const shot = (name: string) => page.screenshot({ path: join("test-results", `chat-error-${name}.png`) });
const CORE: FakeEngineScript = { tokens: ["Core ", "answers ", "here."] };
const OUT_OF_MEMORY: FakeEngineScript = { stderr: ["llama_model_load: loading tensors", "ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9663676416"], exitCode: 1 };

async function ask(text: string): Promise<void> {
  await message().fill(text);
  await message().press("Enter");
}

async function chooseModel(label: string): Promise<void> {
  await page.getByRole("button", { name: "Choose model" }).click();
  await page.getByRole("dialog", { name: "Model" }).getByRole("menuitemradio", { name: new RegExp(label) }).click();
  await page.locator(".toast", { hasText: `Using ${label}` }).waitFor();
}

beforeAll(async () => {
  const installed = installWithStandIn("velmora-chat-errors-");
  install = installed.dir;
  host = await startHost({}, [], installed.binary);
  await markSetupDone(host);
  mkdirSync(models(), { recursive: true });
  for (const id of ["core", "pro"] as const) writeFileSync(join(models(), PROFILES[id].files.projector), "projector");
  script("core", CORE);
  script("pro", OUT_OF_MEMORY);
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await watchCardTitles(page);
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
});

describe("error cards", () => {
  it("a damaged model file: the card offers a new download, and Check files finds the file damaged", async () => {
    script("core", { stderr: ["gguf_init_from_file: invalid magic characters 'xxxx', expected 'GGUF'"], exitCode: 1 });
    await titlesShown(page);
    await ask("Are you damaged?");
    await card().waitFor({ timeout: 60_000 });
    expect(await titlesShown(page)).toEqual(["Model file damaged"]);
    await card().getByRole("button", { name: "Details" }).click();
    expect(await card().textContent()).toContain("invalid magic characters");
    expect(await card().getByRole("heading").textContent()).toBe("Model file damaged");
    expect(await card().getByRole("button").allTextContents()).toEqual(expect.arrayContaining(["Download again", "Check files"]));
    await shot("file-damaged");
    await card().getByRole("button", { name: "Check files" }).click();
    await page.getByRole("region", { name: "Models" }).waitFor();
    // The files exist, but they are not what the catalog lists.
    await page.locator(".toast", { hasText: "Some model files are damaged. Download the model again." }).waitFor();
    await page.getByRole("button", { name: "Back to chat" }).click();
    // The card is still there; a new download starts over from the start-up gate, in setup.
    await card().getByRole("button", { name: "Download again" }).click();
    await page.locator(".toast", { hasText: "Setup opens the next time you start Velmora" }).waitFor();
    await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 30_000 });
    // The rest of this file goes on in the chat, as after a finished setup.
    await markSetupDone(host);
    await page.reload();
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    expect(await card().count()).toBe(0);
  }, 120_000);

  it("Core out of memory: Use shorter memory starts Core with the shorter context and answers the same question", async () => {
    await page.keyboard.press("Control+n");
    script("core", OUT_OF_MEMORY);
    await titlesShown(page);
    await ask("Short memory please");
    await card().waitFor({ timeout: 60_000 });
    expect(await titlesShown(page)).toEqual(["Not enough free memory to start"]);
    expect(await card().getByRole("heading").textContent()).toBe("Not enough free memory to start");
    expect(await card().getByRole("button").allTextContents()).toEqual(expect.arrayContaining(["Try again", "Use shorter memory"]));
    const log = join(install, "core-starts.jsonl");
    script("core", { ...CORE, record: log });
    await card().getByRole("button", { name: "Use shorter memory" }).click();
    await answers().last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 60_000 });
    const start = readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { type: string; argv?: string[] }).find((e) => e.type === "start");
    const argv = start?.argv ?? [];
    expect(Number(argv[argv.indexOf("-c") + 1])).toBe(SHORT_MEMORY_TOKENS);
    expect(await answers().last().locator(".md").textContent()).toBe("Core answers here.");
    expect(await page.locator(".msg.user").allTextContents()).toEqual(["Short memory please"]);
    expect(await card().count()).toBe(0);
  }, 120_000);

  it("Pro out of memory: the card offers Core, and choosing it answers the same question with Core", async () => {
    await page.keyboard.press("Control+n");
    await chooseModel("Velmora Pro");
    await titlesShown(page);
    await ask("Which model answers?");
    await card().waitFor({ timeout: 60_000 });
    expect(await titlesShown(page)).toEqual(["Not enough free memory to start"]);
    expect(await card().getByRole("heading").textContent()).toBe("Not enough free memory to start");
    expect(await card().locator("p").first().textContent()).toBe("Other apps are using the memory Velmora needs. Close a few apps, then try again.");
    expect(await card().getByRole("button").allTextContents()).toEqual(expect.arrayContaining(["Use Velmora Core", "Try again", "Details"]));
    await card().getByRole("button", { name: "Details" }).click();
    expect(await card().textContent()).toContain("Velmora Pro needs about");
    expect(await card().textContent()).toContain("failed to allocate buffer");
    await shot("pro-out-of-memory");

    await card().getByRole("button", { name: "Use Velmora Core" }).click();
    await answers().last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 60_000 });
    expect(await answers().last().locator(".md").textContent()).toBe("Core answers here.");
    expect(await page.getByRole("button", { name: "Choose model" }).textContent()).toContain("Velmora Core");
    expect(await card().count()).toBe(0);
    expect(await page.locator(".msg.user").allTextContents()).toEqual(["Which model answers?"]);
  }, 120_000);

  it("raised no page errors", () => {
    expect(errors).toEqual([]);
  });
});
