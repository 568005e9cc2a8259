// The app in a real page, with the stand-in engine behind it and scripted file
// dialogs: what the chat-screen tests share. Files the test needs go into `work`;
// a pick is answered with `pick(...)`; the engine scripts name files under `work`.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { PROFILES } from "../../ui/inference";
import { launchBrowser } from "./browser";
import { installWithStandIn, type FakeEngineScript } from "./engine-tools";
import { startHost, type RunningHost } from "./host";
import { markSetupDone } from "./setup-done";

export interface StandInApp {
  /** A private folder for the test's files and the dialog script. */
  work: string;
  host: RunningHost;
  browser: Browser;
  page: Page;
  /** Errors the page raised. */
  errors: string[];
  /** The next open dialog answers with these paths (names under `work`, or absolute). */
  pick(...names: string[]): void;
  /** Screenshot into test-results/<prefix>-<name>.png */
  shot(name: string): Promise<Buffer>;
  stop(): Promise<void>;
}

export interface StandInOptions {
  /** The chat model's script, given the work folder (for `record`). */
  chat?: (work: string) => FakeEngineScript;
  /** Files written into the work folder before the host starts. */
  files?: Record<string, string | Uint8Array>;
  /** Runs once the page exists, before it opens the app. */
  beforeOpen?: (page: Page) => Promise<void>;
}

export async function openStandInApp(prefix: string, options: StandInOptions = {}): Promise<StandInApp> {
  const installed = installWithStandIn(`velmora-${prefix}-`);
  const work = mkdtempSync(join(tmpdir(), `velmora-${prefix}-`));
  for (const [name, content] of Object.entries(options.files ?? {})) writeFileSync(join(work, name), content);
  const dialogs = join(work, "dialogs.json");
  writeFileSync(dialogs, "{}");
  const host = await startHost({}, ["--dialog-script", dialogs], installed.binary);
  await markSetupDone(host);
  const models = join(host.appRoot, "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, PROFILES.core.files.model), JSON.stringify(options.chat?.(work) ?? {}));
  writeFileSync(join(models, PROFILES.core.files.projector), "projector");
  writeFileSync(join(models, "velmora-embed-q8.gguf"), JSON.stringify({ embeddingSize: 16 }));
  const browser = await launchBrowser();
  mkdirSync("test-results", { recursive: true });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await options.beforeOpen?.(page);
  await page.goto(host.url);
  await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
  return {
    work,
    host,
    browser,
    page,
    errors,
    pick: (...names) => writeFileSync(dialogs, JSON.stringify({ open: names.map((n) => (n.startsWith("/") ? n : join(work, n))) })),
    shot: (name) => page.screenshot({ path: join("test-results", `${prefix}-${name}.png`) }),
    stop: async () => {
      await browser.close();
      await host.stop();
      rmSync(installed.dir, { recursive: true, force: true });
      rmSync(work, { recursive: true, force: true });
    },
  };
}
