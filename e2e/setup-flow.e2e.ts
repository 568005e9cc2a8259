// First-run setup as a newcomer meets it: the real host in browser mode, the real
// fetch commands over TLS to the development publisher's distribution host (its
// own test CA, trusted through SSL_CERT_FILE), real files in the models folder and
// the real engine answering at the end. What a test cannot make happen on this
// machine (little memory, a metered connection) is answered at the page's command
// bus; everything else is the real thing.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { downloadFilesFor, parseManifest, type DownloadFile } from "../ui/models";
import { launchBrowser } from "./support/browser";
import { holdPort, startDistHost, publisherOut, type DistHost } from "./support/dist-host";
import { requireRealEngine } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";

const GIB = 1024 ** 3;
const CA_BUNDLE = join(publisherOut, "tls", "ca-bundle.pem");
const publisher = JSON.parse(readFileSync(join(publisherOut, "publisher.json"), "utf8")) as { baseUrl: string; bundled: unknown };
const manifest = parseManifest(publisher.bundled, publisher.baseUrl);
const firstRun: DownloadFile[] = downloadFilesFor(manifest, "core");
const pathOf = (f: DownloadFile) => new URL(f.url).pathname;
const siteFile = (f: DownloadFile) => join(publisherOut, "site", pathOf(f));
const biggest = [...firstRun].sort((a, b) => b.sizeBytes - a.sizeBytes)[0]!;

let browser: Browser;
let dist: DistHost | null = null;
/** Held while a test needs nobody serving on the publisher's port. */
let quiet: (() => void) | null = null;
const open: { host: RunningHost; page: Page; dir: string }[] = [];

beforeAll(async () => {
  requireRealEngine();
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const o of open.splice(0)) {
    await o.page.close().catch(() => undefined);
    await o.host.stop();
    rmSync(o.dir, { recursive: true, force: true });
  }
  await dist?.stop();
  dist = null;
  quiet?.();
  quiet = null;
});

afterAll(async () => {
  await browser?.close();
});

type Routes = (page: Page) => Promise<void>;

/** Answers one bus command in place of the host, with `value` or with what `edit` makes of the host's answer. */
async function answer(page: Page, command: string, edit: (value: Record<string, unknown>) => unknown): Promise<void> {
  await page.route(`**/ipc/${command}`, async (route) => {
    const response = await route.fetch();
    const envelope = (await response.json()) as { ok: boolean; value: Record<string, unknown> };
    await route.fulfill({ response, json: { ok: true, value: edit(envelope.value) } });
  });
}

const metered: Routes = (page) => answer(page, "net_status", () => ({ online: true, metered: true }));

/** The app on a data folder of its own (or `dir`), opened at the setup's first screen. */
async function openApp(prefix: string, options: { dir?: string; routes?: Routes; picks?: string[] } = {}) {
  const dir = options.dir ?? mkdtempSync(join(tmpdir(), `velmora-setup-${prefix}-`));
  const dialogs = join(dir, "dialogs.json");
  writeFileSync(dialogs, JSON.stringify(options.picks ? { open: options.picks } : {}));
  const host = await startHost({ LOCALAPPDATA: dir, SSL_CERT_FILE: CA_BUNDLE }, ["--dialog-script", dialogs]);
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await options.routes?.(page);
  open.push({ host, page, dir });
  await page.goto(host.url);
  await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 30_000 });
  const shot = (name: string) => page.screenshot({ path: join("test-results", `setup-${prefix}-${name}.png`) });
  const models = join(dir, "Velmora", "models");
  return { host, page, dir, models, errors, shot };
}

/** Welcome, then the device check, by keyboard: each step's main button has the focus. */
async function toDownload(page: Page): Promise<void> {
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Your computer is ready" }).waitFor({ timeout: 30_000 });
  await page.keyboard.press("Enter");
}

const ready = (page: Page, timeout = 60_000) => page.getByRole("heading", { name: "Velmora is ready." }).waitFor({ timeout });
const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

/** Every first-run file is in the folder, whole, with its marker, and nothing partial is left. */
function expectVerified(models: string): void {
  for (const f of firstRun) {
    expect(sha256(join(models, f.name)), f.name).toBe(f.sha256);
    expect(JSON.parse(readFileSync(join(models, `${f.name}.verified.json`), "utf8"))).toEqual({ size: f.sizeBytes, sha256: f.sha256 });
  }
  expect(readdirSync(models).filter((n) => n.endsWith(".part") || n.endsWith(".part.json"))).toEqual([]);
}

/** The file requests the distribution host answered (the manifest left out). */
const fileRequests = () => dist!.log().filter((e) => e.path !== "/v1/manifest.json");

describe("first-run setup", () => {
  it("takes a newcomer from the welcome to a chat that answers, with every file downloaded and verified", async () => {
    dist = await startDistHost();
    // The largest file drips, so the progress card can be seen.
    dist.faults([{ path: pathOf(biggest), fault: "drip", bytesPerSecond: Math.ceil(biggest.sizeBytes / 4), first: 1 }]);
    const app = await openApp("newcomer");
    await app.shot("1-welcome");
    expect(await app.page.getByText("Step 1 of 4").count()).toBe(1);
    await app.page.keyboard.press("Enter");
    await app.page.getByRole("heading", { name: "Your computer is ready" }).waitFor({ timeout: 30_000 });
    const rows = app.page.getByRole("list", { name: "This computer" }).getByRole("listitem");
    expect(await rows.count()).toBe(3);
    expect(await rows.nth(0).textContent()).toMatch(/Memory: \d+ GB/);
    await app.shot("2-device-check");
    await app.page.keyboard.press("Enter");

    await app.page.getByRole("heading", { name: "Downloading Velmora" }).waitFor({ timeout: 30_000 });
    const bar = app.page.getByRole("progressbar", { name: "Download progress" });
    await expect.poll(async () => Number(await bar.getAttribute("aria-valuenow")), { timeout: 30_000 }).toBeGreaterThan(0);
    expect(await app.page.getByText(/^One download of about \d+(\.\d)? MB\. After this, no internet needed\.$/).count()).toBe(1);
    await app.shot("3-downloading");

    await ready(app.page);
    await app.shot("4-ready");
    expectVerified(app.models);
    // One request a file: nothing was fetched twice.
    expect(fileRequests().map((e) => e.path).sort()).toEqual(firstRun.map(pathOf).sort());

    await app.page.keyboard.press("Enter");
    await app.page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    const field = app.page.getByRole("textbox", { name: "Message" });
    await field.fill("Say hello to the river");
    await field.press("Enter");
    const answerRow = app.page.locator('.msg[data-role="assistant"]').last();
    await answerRow.getByRole("button", { name: "Copy answer" }).waitFor({ timeout: 120_000 });
    expect((await answerRow.locator(".md").textContent())?.trim().length).toBeGreaterThan(0);
    await app.shot("5-first-chat");
    expect(app.errors).toEqual([]);
  }, 240_000);

  it.each([
    {
      name: "blocked",
      routes: ((page) => answer(page, "sys_info", (v) => ({ ...v, totalMemoryBytes: Math.round(6.4 * GIB) }))) as Routes,
      title: "This computer is not supported",
      row: "Memory: 8 GB",
      button: "Check again",
      notice: "Still 8 GB of memory. Velmora cannot run on this computer.",
    },
    {
      name: "storage-short",
      routes: ((page) => answer(page, "sys_free_bytes", () => 1000)) as Routes,
      title: "Free up some storage",
      row: "Storage: 1 KB free",
      button: "Check again",
      notice: "Checked again",
    },
    {
      name: "almost-ready",
      routes: ((page) => answer(page, "sys_info", (v) => ({ ...v, availableMemoryBytes: Math.round(1.9 * GIB) }))) as Routes,
      title: "Almost ready",
      row: "Free right now: 2.0 GB",
      button: "Continue anyway",
      notice: null,
    },
  ])("device check: $name", async ({ name, routes, title, row, button, notice }) => {
    dist = await startDistHost();
    const app = await openApp(`check-${name}`, { routes });
    await app.page.keyboard.press("Enter");
    await app.page.getByRole("heading", { name: title }).waitFor({ timeout: 30_000 });
    expect(await app.page.getByRole("list", { name: "This computer" }).textContent()).toContain(row);
    await app.shot("check");
    if (notice) {
      await app.page.getByRole("button", { name: button }).click();
      await app.page.getByRole("status").filter({ hasText: notice }).waitFor({ timeout: 10_000 });
      // It cannot be passed: still the device check, nothing downloaded.
      expect(await app.page.getByText("Step 2 of 4").count()).toBe(1);
      expect(dist.log()).toEqual([]);
    } else {
      await app.page.getByRole("button", { name: button }).click();
      await ready(app.page);
    }
  }, 120_000);

  it("asks before a metered download, waits for another connection, and starts on its own when one comes", async () => {
    dist = await startDistHost();
    let isMetered = true;
    const app = await openApp("metered", {
      routes: (page) => answer(page, "net_status", () => ({ online: true, metered: isMetered })),
    });
    await toDownload(app.page);
    await app.page.getByRole("heading", { name: "Download on a metered connection?" }).waitFor({ timeout: 30_000 });
    expect(await app.page.getByText(/^The download is about \d+(\.\d)? MB\. Your provider may charge for it\.$/).count()).toBe(1);
    await app.shot("1-prompt");
    expect(fileRequests()).toEqual([]);

    await app.page.getByRole("button", { name: "Wait for another connection" }).click();
    await app.page.getByRole("status").filter({ hasText: "The download starts when an unmetered connection is available" }).waitFor();
    await app.page.getByText("Waiting for an unmetered connection. The download starts on its own.").waitFor({ timeout: 10_000 });
    await app.shot("2-waiting");
    expect(fileRequests()).toEqual([]);

    isMetered = false;
    await ready(app.page, 30_000);
    expectVerified(app.models);
  }, 120_000);

  it("uses a metered connection when the user says so", async () => {
    dist = await startDistHost();
    const app = await openApp("metered-use", { routes: metered });
    await toDownload(app.page);
    await app.page.getByRole("button", { name: "Use this connection" }).click();
    await ready(app.page);
    expectVerified(app.models);
  }, 120_000);

  it("says there is no connection when the host cannot be reached, and goes on after Try again", async () => {
    quiet = await holdPort();
    const app = await openApp("offline");
    await toDownload(app.page);
    await app.page.getByRole("heading", { name: "Connect to download" }).waitFor({ timeout: 60_000 });
    expect(await app.page.getByRole("alert").textContent()).toContain("No connection");
    await app.shot("1-offline");
    quiet();
    quiet = null;
    dist = await startDistHost();
    await app.page.getByRole("button", { name: "Try again" }).click();
    await ready(app.page);
    expectVerified(app.models);
  }, 150_000);

  it("removes a file whose bytes are not the published ones, says so, and fetches it again on Try again", async () => {
    dist = await startDistHost();
    const damaged = firstRun[firstRun.length - 1]!;
    dist.faults([{ path: pathOf(damaged), fault: "changed", from: Math.floor(damaged.sizeBytes / 2) }]);
    const app = await openApp("damaged");
    await toDownload(app.page);
    const alert = app.page.getByRole("alert");
    await alert.filter({ hasText: "A downloaded file did not pass its check and was removed. Click Try again to download it once more." }).waitFor({ timeout: 60_000 });
    await app.shot("1-failed");
    // Never kept: no finished file, no marker for the damaged one.
    expect(existsSync(join(app.models, damaged.name))).toBe(false);
    expect(existsSync(join(app.models, `${damaged.name}.verified.json`))).toBe(false);

    dist.faults([]);
    await app.page.getByRole("button", { name: "Try again" }).click();
    await ready(app.page);
    expectVerified(app.models);
  }, 150_000);

  it("pauses and resumes at the user's word", async () => {
    dist = await startDistHost();
    dist.faults([{ path: pathOf(biggest), fault: "drip", bytesPerSecond: Math.ceil(biggest.sizeBytes / 8) }]);
    const app = await openApp("pause");
    await toDownload(app.page);
    await app.page.getByRole("button", { name: "Pause" }).click();
    await app.page.getByText("Paused. Click Resume to continue.").waitFor({ timeout: 10_000 });
    await app.shot("1-paused");
    dist.faults([]);
    await app.page.getByRole("button", { name: "Resume" }).click();
    await ready(app.page);
    expectVerified(app.models);
  }, 120_000);

  it("resumes from the partial file after the app was killed in the middle of a download", async () => {
    dist = await startDistHost();
    dist.faults([{ path: pathOf(biggest), fault: "drip", bytesPerSecond: Math.ceil(biggest.sizeBytes / 10) }]);
    const first = await openApp("killed");
    await toDownload(first.page);
    const part = join(first.models, `${biggest.name}.part`);
    await expect.poll(() => (existsSync(part) ? statSync(part).size : 0), { timeout: 30_000 }).toBeGreaterThan(biggest.sizeBytes / 4);
    const exited = new Promise((r) => first.host.process.once("exit", r));
    first.host.process.kill("SIGKILL");
    await exited;
    await first.page.close();
    const kept = statSync(part).size;
    expect(kept).toBeLessThan(biggest.sizeBytes);

    dist.faults([]);
    const before = dist.log().length;
    // The same data folder, a new run: setup was not finished, so it opens again.
    const again = await openApp("killed-again", { dir: first.dir });
    // The killed run is gone; the new one (on the same folder) is stopped after the test.
    open.splice(open.findIndex((o) => o.host === first.host), 1);
    await toDownload(again.page);
    await ready(again.page);
    expectVerified(again.models);
    const resumed = dist.log().slice(before).filter((e) => e.path === pathOf(biggest));
    expect(resumed).toHaveLength(1);
    // It went on from what the killed run had kept on disk (at most the last unsaved stretch is fetched again).
    expect(resumed[0]!.start).toBeGreaterThan(0);
    expect(resumed[0]!.start).toBeLessThanOrEqual(kept);
  }, 180_000);

  it("imports model files the user already has, without the network", async () => {
    const picks = firstRun.map(siteFile);
    quiet = await holdPort();
    const app = await openApp("import", { picks });
    await toDownload(app.page);
    // No host runs: the download step says so first.
    await app.page.getByRole("heading", { name: "Connect to download" }).waitFor({ timeout: 60_000 });
    await app.page.getByRole("button", { name: "Already have the model files? Import them" }).click();
    await ready(app.page);
    expectVerified(app.models);
  }, 120_000);

  it("says which files are missing when only some were imported", async () => {
    const picks = firstRun.slice(0, 2).map(siteFile);
    quiet = await holdPort();
    const app = await openApp("import-some", { picks });
    await toDownload(app.page);
    await app.page.getByRole("heading", { name: "Connect to download" }).waitFor({ timeout: 60_000 });
    await app.page.getByRole("button", { name: "Already have the model files? Import them" }).click();
    await app.page.getByRole("alert").filter({ hasText: "Some of the model files are still missing. Choose all of them and try again." }).waitFor({ timeout: 30_000 });
    await app.shot("1-missing");
  }, 120_000);
});
