// The Models page and the Settings dialog as a user who finished setup meets them:
// the real host in browser mode, its keyring and database, the real engine, and the
// development publisher's distribution host over TLS for Velmora Pro. Only what this
// machine cannot be on cue (a computer with 8 GB of memory) is answered at the page's
// command bus.
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { SETTING_SETUP_COMPLETE } from "../ui/data";
import { startServices } from "../ui/app/start-services";
import { downloadFilesFor, parseManifest, type DownloadFile } from "../ui/models";
import { launchBrowser } from "./support/browser";
import { publisherOut, startDistHost, type DistHost } from "./support/dist-host";
import { requireRealEngine } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge } from "./support/node-transport";

const GIB = 1024 ** 3;
const CA_BUNDLE = join(publisherOut, "tls", "ca-bundle.pem");
const publisher = JSON.parse(readFileSync(join(publisherOut, "publisher.json"), "utf8")) as { baseUrl: string; bundled: unknown };
const manifest = parseManifest(publisher.bundled, publisher.baseUrl);
const firstRun: DownloadFile[] = downloadFilesFor(manifest, "core");
const proOnly = downloadFilesFor(manifest, "pro").filter((f) => !firstRun.some((c) => c.name === f.name));
const siteFile = (f: DownloadFile) => join(publisherOut, "site", new URL(f.url).pathname);
const sizeOf = (files: DownloadFile[]) => files.reduce((n, f) => n + f.sizeBytes, 0);
const coreModel = firstRun.find((f) => f.name.includes("core-iq4xs"))!;
const proModel = proOnly.find((f) => f.name.includes("pro-iq4xs"))!;

let browser: Browser;
let dist: DistHost | null = null;
const open: { host: RunningHost; page: Page; dir: string }[] = [];

beforeAll(async () => {
  requireRealEngine();
  browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
});

afterEach(async () => {
  for (const o of open.splice(0)) {
    await o.page.close().catch(() => undefined);
    await o.host.stop();
    rmSync(o.dir, { recursive: true, force: true });
  }
  await dist?.stop();
  dist = null;
});

afterAll(async () => {
  await browser?.close();
});

/** Answers one bus command with what `edit` makes of the host's own answer. */
async function answer(page: Page, command: string, edit: (value: Record<string, unknown>) => unknown): Promise<void> {
  await page.route(`**/ipc/${command}`, async (route) => {
    const response = await route.fetch();
    const envelope = (await response.json()) as { ok: boolean; value: Record<string, unknown> };
    await route.fulfill({ response, json: { ok: true, value: edit(envelope.value) } });
  });
}

/** Where setup would have left a user: the first-run files verified, setup complete, and two saved chats. */
async function finishedSetup(host: RunningHost, models: string): Promise<void> {
  mkdirSync(models, { recursive: true });
  for (const f of firstRun) {
    copyFileSync(siteFile(f), join(models, f.name));
    writeFileSync(join(models, `${f.name}.verified.json`), JSON.stringify({ size: f.sizeBytes, sha256: f.sha256 }));
  }
  const { bridge, transport } = connectBridge(host);
  try {
    const outcome = await startServices({ bridge, page: null });
    if (!outcome.ok) throw new Error(`the app's data could not be opened: ${outcome.reason}`);
    const { stores } = outcome.services;
    try {
      await stores.settings.set(SETTING_SETUP_COMPLETE, true);
      for (const [title, text] of [
        ["River trip", "Plan a day by the river"],
        ["Budget, \"Q3\"", "=SUM(A1:A3) and a comma, here"],
      ]) {
        const thread = await stores.conversations.createThread(title!);
        await stores.conversations.appendMessage(thread.id, { role: "user", parts: [{ type: "text", text: text! }] });
        await stores.conversations.appendMessage(thread.id, {
          role: "assistant",
          parts: [{ type: "text", text: `About: ${text}` }],
          status: "complete",
          modelId: "core",
          modelLabel: "Velmora Core",
        });
      }
    } finally {
      await outcome.services.dispose();
    }
  } finally {
    transport.close();
  }
}

interface App {
  host: RunningHost;
  page: Page;
  dir: string;
  models: string;
  dialogs: string;
  errors: string[];
  shot(name: string): Promise<unknown>;
  toasts(): Promise<string[]>;
  toast(text: string | RegExp): Promise<void>;
}

async function openApp(prefix: string, routes?: (page: Page) => Promise<void>): Promise<App> {
  const dir = mkdtempSync(join(tmpdir(), `velmora-ms-${prefix}-`));
  const dialogs = join(dir, "dialogs.json");
  writeFileSync(dialogs, "{}");
  const host = await startHost({ LOCALAPPDATA: dir, SSL_CERT_FILE: CA_BUNDLE }, ["--dialog-script", dialogs]);
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  open.push({ host, page, dir });
  // The host was given this LOCALAPPDATA: its app data root is the Velmora folder in it.
  const models = join(dir, "Velmora", "models");
  await finishedSetup(host, models);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // Every toast the page shows, in order, so a switch "without a toast" can be told.
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __toasts: string[] }).__toasts = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof HTMLElement && n.classList.contains("toast")) seen.push(n.querySelector("span")?.textContent ?? "");
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await routes?.(page);
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
  return {
    host,
    page,
    dir,
    models,
    dialogs,
    errors,
    shot: (name) => page.screenshot({ path: join("test-results", `models-settings-${prefix}-${name}.png`) }),
    toasts: () => page.evaluate(() => [...(window as unknown as { __toasts: string[] }).__toasts]),
    toast: (text) => page.locator(".toast", { hasText: text }).waitFor({ timeout: 30_000 }),
  };
}

const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");
const card = (page: Page, name: "Velmora Core" | "Velmora Pro") => page.getByRole("article", { name });
const settingsDialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

async function openModels(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Models", exact: true }).click();
  await page.getByRole("region", { name: "Models" }).waitFor();
}

async function openSettings(page: Page, tab?: string): Promise<void> {
  await page.keyboard.press("Control+,");
  await settingsDialog(page).waitFor();
  if (tab) await settingsDialog(page).getByRole("tab", { name: tab }).click();
}

describe("Models page", () => {
  it("installs Velmora Pro with its progress, uses it, and deletes it while in use, switching to Core without a word", async () => {
    dist = await startDistHost();
    // The pro model drips, so the progress can be seen.
    dist.faults([{ path: new URL(proModel.url).pathname, fault: "drip", bytesPerSecond: Math.ceil(proModel.sizeBytes / 5), first: 1 }]);
    const app = await openApp("pro");
    const { page } = app;
    await openModels(page);
    const core = card(page, "Velmora Core");
    const pro = card(page, "Velmora Pro");
    const proSize = `${Math.round(sizeOf(proOnly) / 1e3)} KB`;
    await pro.getByRole("button", { name: `Download Pro (${proSize})` }).waitFor();
    expect(await core.getByText("In use").count()).toBe(1);
    expect(await core.getByText(`Fast everyday answers. ${Math.round((coreModel.sizeBytes + 96_608) / 1e3)} KB.`).count()).toBe(1);
    expect(await pro.getByText(`More thorough. About half the speed. Can think longer. ${proSize}.`).count()).toBe(1);
    expect(await core.getByRole("button", { name: "Use Core" }).count()).toBe(0);
    await app.shot("1-download");

    await pro.getByRole("button", { name: /^Download Pro/ }).click();
    await app.toast("Velmora Pro is downloading");
    const bar = pro.getByRole("progressbar", { name: "Downloading Velmora Pro" });
    await bar.waitFor();
    await expect.poll(async () => Number(await bar.getAttribute("aria-valuenow")), { timeout: 30_000 }).toBeGreaterThan(0);
    expect(await pro.locator(".model-card-note").textContent()).toMatch(/^Downloading \d{1,3}%$/);
    await app.shot("2-downloading");

    await pro.getByRole("button", { name: "Use Pro" }).waitFor({ timeout: 60_000 });
    expect(await pro.getByRole("button", { name: "Delete Pro" }).count()).toBe(1);
    for (const f of proOnly) {
      expect(sha256(join(app.models, f.name)), f.name).toBe(f.sha256);
      expect(existsSync(join(app.models, `${f.name}.verified.json`))).toBe(true);
    }
    // Only the two pro files came over the network: the search model was already there.
    expect(dist.log().filter((e) => e.path !== "/v1/manifest.json").map((e) => e.path!.split("/").pop()).sort()).toEqual(
      expect.arrayContaining(proOnly.map((f) => f.name)),
    );
    expect(dist.log().some((e) => e.path?.endsWith(firstRun[firstRun.length - 1]!.name) ?? false)).toBe(false);
    await app.shot("3-ready");

    await pro.getByRole("button", { name: "Use Pro" }).click();
    await app.toast("Using Velmora Pro");
    await pro.getByText("In use").waitFor();
    await core.getByRole("button", { name: "Use Core" }).waitFor();
    expect(await pro.getByRole("button", { name: "Use Pro" }).count()).toBe(0);
    await app.shot("4-pro-in-use");

    const before = (await app.toasts()).length;
    await pro.getByRole("button", { name: "Delete Pro" }).click();
    await app.toast(`Deleted Velmora Pro. ${proSize} freed.`);
    // Core took over without its own "Using" toast: the deletion is the only thing said.
    expect((await app.toasts()).slice(before)).toEqual([`Deleted Velmora Pro. ${proSize} freed.`]);
    await core.getByText("In use").waitFor();
    await pro.getByRole("button", { name: /^Download Pro/ }).waitFor();
    for (const f of proOnly) {
      expect(existsSync(join(app.models, f.name))).toBe(false);
      expect(existsSync(join(app.models, `${f.name}.verified.json`))).toBe(false);
    }
    expect(firstRun.every((f) => existsSync(join(app.models, f.name)))).toBe(true);
    await app.shot("5-deleted");
    // The chat screen follows: its model chooser names Core.
    await page.getByRole("button", { name: "Back to chat" }).click();
    expect(await page.getByRole("button", { name: "Choose model" }).textContent()).toContain("Velmora Core");
    expect(app.errors).toEqual([]);
    // Long enough to wait for the distribution host's port while another test or benchmark holds it.
  }, 480_000);

  it("checks the Core files: intact, then a damaged file, with the button following the check", async () => {
    const app = await openApp("check", (page) =>
      // Each read of the check takes a moment, so its running state can be seen.
      page.route("**/ipc/fs_read_range", async (route) => {
        await new Promise((r) => setTimeout(r, 400));
        await route.continue();
      }),
    );
    const { page } = app;
    await openModels(page);
    const core = card(page, "Velmora Core");
    await core.getByRole("button", { name: "Check files" }).click();
    const running = core.getByRole("button", { name: "Checking files…" });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    await app.shot("1-running");
    await app.toast("All model files are intact");
    await core.getByRole("button", { name: "Files verified" }).waitFor();
    await app.shot("2-verified");
    // No network was needed to check: no distribution host runs in this test.

    const path = join(app.models, coreModel.name);
    const bytes = readFileSync(path);
    bytes[Math.floor(bytes.length / 2)] ^= 0xff;
    writeFileSync(path, bytes);
    await core.getByRole("button", { name: "Files verified" }).click();
    await app.toast("Some model files are damaged. Download the model again.");
    await core.getByRole("button", { name: "Check files again" }).waitFor();
    await app.shot("3-damaged");
    // The damaged file lost its marker, so the next download checks and repairs it; the sound one kept its own.
    expect(existsSync(`${path}.verified.json`)).toBe(false);
    const projector = firstRun.find((f) => f.name.includes("core-vision"))!;
    expect(existsSync(join(app.models, `${projector.name}.verified.json`))).toBe(true);
    expect(statSync(path).size).toBe(coreModel.sizeBytes);
    expect(app.errors).toEqual([]);
  }, 120_000);

  it("on a computer with 8 GB of memory Pro is locked, with no download", async () => {
    const app = await openApp("locked", (page) => answer(page, "sys_info", (v) => ({ ...v, totalMemoryBytes: 8 * GIB })));
    const { page } = app;
    await openModels(page);
    const pro = card(page, "Velmora Pro");
    await pro.getByText("Needs 12 GB of memory. This computer has 8 GB.").waitFor();
    expect(await pro.getByRole("button").count()).toBe(0);
    expect(await card(page, "Velmora Core").getByRole("button", { name: "Check files" }).count()).toBe(1);
    await app.shot("locked");
  }, 60_000);
});

describe("Settings dialog", () => {
  it("General: conversation memory is stored and the next engine start follows it; performance figures from real answers", async () => {
    const starts: { role: string; contextTokens: number }[] = [];
    const app = await openApp("general");
    const { page } = app;
    page.on("request", (r) => {
      if (r.url().endsWith("/ipc/engine_start")) starts.push(r.postDataJSON() as { role: string; contextTokens: number });
    });
    await page.getByRole("navigation", { name: "Chats" }).getByRole("button", { name: /^Settings/ }).click();
    const dialog = settingsDialog(page);
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    expect([Math.round(box!.width), Math.round(box!.height)]).toEqual([820, 620]);
    expect(await dialog.getByRole("tab").allTextContents()).toEqual(["General", "Privacy", "Your data", "About"]);
    expect(await dialog.getByRole("tab", { name: "General" }).getAttribute("aria-selected")).toBe("true");
    const figures = dialog.getByRole("definition");
    expect(await figures.allTextContents()).toEqual(["–", "–", "0"]);
    expect(await dialog.getByText("Ctrl+N new chat. Ctrl+K search. Ctrl+, settings. Enter sends, Shift+Enter adds a line. Esc closes panels.").count()).toBe(1);
    expect(await dialog.getByRole("radio", { name: "Standard" }).getAttribute("aria-checked")).toBe("true");
    await app.shot("1-general-empty");

    await dialog.getByRole("radio", { name: "Short" }).click();
    await app.toast("Conversation memory set to Short");
    expect(await dialog.getByRole("radio", { name: "Short" }).getAttribute("aria-checked")).toBe("true");
    await app.shot("2-general-short");
    // The scrim closes it.
    await page.mouse.click(20, 20);
    await dialog.waitFor({ state: "detached" });

    const field = page.getByRole("textbox", { name: "Message" });
    await field.fill("Say hello to the river");
    await field.press("Enter");
    await page.locator('.msg[data-role="assistant"]').last().getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 120_000 });
    expect(starts.filter((s) => s.role === "chat").map((s) => s.contextTokens)).toEqual([2048]);

    await openSettings(page);
    await expect.poll(() => figures.nth(2).textContent(), { timeout: 10_000 }).toBe("1");
    expect(await figures.nth(0).textContent()).toMatch(/^\d+\.\d$/);
    expect(await figures.nth(1).textContent()).toMatch(/^\d+\.\d s$/);
    await app.shot("3-general-measured");

    // Stored: a fresh start of the page reads Short again.
    await page.reload();
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    await openSettings(page);
    await expect.poll(() => settingsDialog(page).getByRole("radio", { name: "Short" }).getAttribute("aria-checked")).toBe("true");
    expect(app.errors).toEqual([]);
  }, 240_000);

  it("Privacy and About: the statements, the version, the licence list and Run setup again", async () => {
    const app = await openApp("about");
    const { page } = app;
    await openSettings(page, "Privacy");
    const dialog = settingsDialog(page);
    const statements = await dialog.getByRole("listitem").allTextContents();
    expect(statements.map((s) => s.replace(/^✓/, ""))).toEqual([
      "Chats are encrypted on this computer.",
      "Files are read where they are and never uploaded.",
      "No account, no analytics, no tracking.",
      "The internet is used only to download models: when you set up Velmora, when you add Velmora Pro, and when you ask it to download or check its files again.",
    ]);
    expect(await dialog.getByTestId("key-store").textContent()).toMatch(/^The key that encrypts your chats is kept in .+, never in a file beside them\.$/);
    await app.shot("1-privacy");

    await dialog.getByRole("tab", { name: "About" }).click();
    await dialog.getByRole("heading", { name: "Velmora for desktop" }).waitFor();
    expect(await dialog.getByRole("definition").first().textContent()).toBe("1.0.0");
    expect(await dialog.getByText("Velmora is built with these components. Click one to read its license.").count()).toBe(1);
    // The list comes from the build's own record of what it ships; one row is open at a time.
    const rows = dialog.getByRole("list", { name: "Open-source licenses" }).getByRole("button");
    // The list is read when About opens.
    await rows.nth(1).waitFor();
    expect(await rows.count()).toBeGreaterThan(1);
    expect(await rows.allTextContents()).toEqual(expect.arrayContaining([expect.stringMatching(/^react/)]));
    await rows.nth(0).click();
    expect(await rows.nth(0).getAttribute("aria-expanded")).toBe("true");
    await rows.nth(1).click();
    expect(await rows.nth(0).getAttribute("aria-expanded")).toBe("false");
    expect(await rows.nth(1).getAttribute("aria-expanded")).toBe("true");
    expect(await dialog.locator(".license-detail").count()).toBe(1);
    expect((await dialog.locator(".license-text").textContent())?.length).toBeGreaterThan(100);
    await app.shot("2-about");

    await dialog.getByRole("button", { name: "Run setup again" }).click();
    await app.toast("Setup opens the next time you start Velmora");
    await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 30_000 });
    await app.shot("3-setup-again");
    expect(app.errors).toEqual([]);
  }, 90_000);

  it("Your data: exports save real files through the save dialog", async () => {
    const app = await openApp("export");
    const { page } = app;
    await openSettings(page, "Your data");
    const dialog = settingsDialog(page);
    const out = join(app.dir, "saved");
    mkdirSync(out);

    writeFileSync(app.dialogs, JSON.stringify({ save: join(out, "chats.json") }));
    await dialog.getByRole("button", { name: "Export chats as JSON" }).click();
    await app.toast("Exported 2 chats as JSON");
    const json = JSON.parse(readFileSync(join(out, "chats.json"), "utf8")) as { schema: string; chats: { title: string; messages: unknown[] }[] };
    expect(json.schema).toBe("velmora-chats");
    expect(json.chats.map((c) => c.title).sort()).toEqual(['Budget, "Q3"', "River trip"]);
    expect(json.chats.every((c) => c.messages.length === 2)).toBe(true);

    writeFileSync(app.dialogs, JSON.stringify({ save: join(out, "chats.csv") }));
    await dialog.getByRole("button", { name: "Export chats as CSV" }).click();
    await app.toast("Exported 2 chats as CSV");
    const csv = readFileSync(join(out, "chats.csv"), "utf8");
    expect(csv.split("\r\n")[0]).toBe("chat_id,chat_title,message_number,role,time,status,model,text");
    expect(csv).toContain('"Budget, ""Q3"""');
    expect(csv).toContain(`"'=SUM(A1:A3) and a comma, here"`);
    // What the dialog was asked: the suggested names.
    const asked = readFileSync(`${app.dialogs}.log`, "utf8").trim().split("\n").map((l) => JSON.parse(l) as { suggestedName: string });
    expect(asked.map((a) => a.suggestedName)).toEqual([expect.stringMatching(/^velmora-chats-\d{4}-\d\d-\d\d\.json$/), expect.stringMatching(/\.csv$/)]);
    await app.shot("1-exported");

    // A closed dialog saves nothing and says so.
    writeFileSync(app.dialogs, "{}");
    await dialog.getByRole("button", { name: "Export chats as JSON" }).click();
    await app.toast("The chats could not be exported");
    expect(app.errors).toEqual([]);
  }, 90_000);

  it("Your data: the typed confirmation, Delete chats and files, then Delete everything back to setup", async () => {
    const app = await openApp("erase");
    const { page } = app;
    await openSettings(page, "Your data");
    const dialog = settingsDialog(page);

    await dialog.getByRole("button", { name: "Delete chats and files" }).click();
    const confirm = dialog.getByRole("group", { name: "Delete chats and files?" });
    await confirm.getByText("Removes every chat and file collection from this computer. Models stay installed.").waitFor();
    const word = confirm.getByRole("textbox", { name: "Type DELETE to confirm" });
    expect(await word.getAttribute("placeholder")).toBe("Type DELETE");
    const del = confirm.getByRole("button", { name: "Delete", exact: true });
    for (const typed of ["", "delete", "DELETE ", "DELET"]) {
      await word.fill(typed);
      expect(await del.isDisabled(), typed).toBe(true);
    }
    await app.shot("1-confirm-lower-case");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    expect(await page.getByRole("navigation", { name: "Chats" }).getByRole("button", { name: "River trip", exact: true }).count()).toBe(1);

    await dialog.getByRole("button", { name: "Delete chats and files" }).click();
    await word.fill("DELETE");
    expect(await del.isEnabled()).toBe(true);
    await app.shot("2-confirm-typed");
    await del.click();
    await app.toast("Chats and files deleted");
    await page.getByText("No saved chats yet.").waitFor();
    // The card closed, the dialog stayed; the models are still installed.
    await confirm.waitFor({ state: "detached" });
    expect(await dialog.isVisible()).toBe(true);
    expect(firstRun.every((f) => existsSync(join(app.models, f.name)))).toBe(true);
    await app.shot("3-chats-deleted");

    await dialog.getByRole("button", { name: "Delete everything, including models" }).click();
    const everything = dialog.getByRole("group", { name: "Delete everything?" });
    await everything
      .getByText("Removes every chat, file collection and downloaded model from this computer. Setup runs again next time.")
      .waitFor();
    await everything.getByRole("textbox", { name: "Type DELETE to confirm" }).fill("DELETE");
    await everything.getByRole("button", { name: "Delete", exact: true }).click();
    await app.toast("Everything deleted. Setup runs on next start.");
    await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 30_000 });
    expect(firstRun.some((f) => existsSync(join(app.models, f.name)))).toBe(false);
    await app.shot("4-everything-deleted");
    expect(app.errors).toEqual([]);
  }, 120_000);
});
