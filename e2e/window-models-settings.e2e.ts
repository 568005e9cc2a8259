// The Models page and the Settings dialog in the real window (WebKitGTK under Xvfb),
// after a first-run setup done by keyboard against the development publisher's host.
// Clicks land where the browser-mode screenshots of the same 1180x780 page put the
// buttons; what each one did is read from the disk, the keyring and the database.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DATABASE_KEY_NAME, SETTING_SETUP_COMPLETE, openDatabase } from "../ui/data";
import { downloadFilesFor, parseManifest } from "../ui/models";
import { publisherOut, startDistHost, type DistHost } from "./support/dist-host";
import { requireRealEngine } from "./support/engine-tools";
import { startHost } from "./support/host";
import { connectBridge } from "./support/node-transport";
import { WindowDriver, sleep } from "./support/window-driver";

const publisher = JSON.parse(readFileSync(join(publisherOut, "publisher.json"), "utf8")) as { baseUrl: string; bundled: unknown };
const manifest = parseManifest(publisher.bundled, publisher.baseUrl);
const firstRun = downloadFilesFor(manifest, "core");
const proOnly = downloadFilesFor(manifest, "pro").filter((f) => !firstRun.some((c) => c.name === f.name));

// Where the page puts what is clicked, in window coordinates.
const AT = {
  models: [45, 151],
  downloadPro: [854, 257],
  deletePro: [907, 257],
  yourDataTab: [237, 243],
  deleteEverything: [727, 292],
} as const;

let localAppData: string;
let models: string;
let dbFile: string;
let dist: DistHost;
const win = new WindowDriver("window-models-settings");
const sha256 = (path: string) => createHash("sha256").update(readFileSync(path)).digest("hex");

function click([x, y]: readonly [number, number]): void {
  win.xdo("mousemove", "--window", win.main, String(x), String(y), "click", "1");
}

/** What a second host on the same data finds: the database key, and the settings of the database it opens. */
async function readStored(): Promise<{ key: string | null; settings: string[] | null }> {
  const host = await startHost({ LOCALAPPDATA: localAppData }, []);
  const { bridge, transport } = connectBridge(host);
  try {
    const key = await bridge.secretGet(DATABASE_KEY_NAME);
    if (key === null || !existsSync(dbFile)) return { key, settings: null };
    const { db } = await openDatabase(bridge, { name: "velmora.db", keyHex: key, location: host.appRoot });
    const rows = (await db.all("SELECT key FROM settings", [])) as { key: string }[];
    return { key, settings: rows.map((r) => r.key) };
  } finally {
    transport.close();
    await host.stop();
  }
}

/** Why the database file there now does not open with `keyHex`; null when it opens. */
async function refusalOf(keyHex: string): Promise<string | null> {
  const host = await startHost({ LOCALAPPDATA: localAppData }, []);
  const { bridge, transport } = connectBridge(host);
  try {
    const { db } = await openDatabase(bridge, { name: "velmora.db", keyHex, location: host.appRoot });
    await db.all("SELECT count(*) FROM settings", []);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  } finally {
    transport.close();
    await host.stop();
  }
}

/** Waits as the driver does, with a screenshot of the window when the wait runs out. */
async function until<T>(what: string, test: () => Promise<T | null | undefined | false> | T | null | undefined | false, timeoutMs: number): Promise<T> {
  try {
    return await win.until(what, test, timeoutMs);
  } catch (e) {
    win.shot("stuck");
    throw e;
  }
}

beforeAll(async () => {
  requireRealEngine();
  dist = await startDistHost();
  localAppData = mkdtempSync(join(tmpdir(), "velmora-window-models-"));
  models = join(localAppData, "Velmora", "models");
  dbFile = join(localAppData, "Velmora", "velmora.db");
  await win.start(localAppData, undefined, { setupDone: false, env: { SSL_CERT_FILE: join(publisherOut, "tls", "ca-bundle.pem") } });
}, 480_000);

afterAll(async () => {
  await win.stop();
  await dist?.stop();
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

describe("the Models page and Settings in the window", () => {
  it("sets up by keyboard, installs and deletes Velmora Pro, then deletes everything back to setup", async () => {
    // First run: Enter on each step's button; the files really come from the publisher's host.
    win.shot("1-welcome");
    win.keys(win.main, "Return");
    await sleep(1500);
    win.keys(win.main, "Return");
    await until("the first-run files to be verified", () => firstRun.every((f) => existsSync(join(models, `${f.name}.verified.json`))), 120_000);
    await sleep(1000);
    win.keys(win.main, "Return");
    await until(
      "setup to be complete",
      async () => (await win.rows("SELECT key FROM settings WHERE key = ?", [SETTING_SETUP_COMPLETE])).length === 1,
      30_000,
    );
    await sleep(1000);
    win.shot("2-chat");

    // Models page: Velmora Pro downloads, verified against the manifest's digests.
    click(AT.models);
    await sleep(1500);
    win.shot("3-models");
    const asked = dist.log().length;
    click(AT.downloadPro);
    await until("Velmora Pro to be verified", () => proOnly.every((f) => existsSync(join(models, `${f.name}.verified.json`))), 120_000);
    for (const f of proOnly) {
      expect(sha256(join(models, f.name)), f.name).toBe(f.sha256);
      const marker = JSON.parse(readFileSync(join(models, `${f.name}.verified.json`), "utf8")) as { size: number; sha256: string };
      expect(marker, f.name).toMatchObject({ size: f.sizeBytes, sha256: f.sha256 });
    }
    // Both came over the network, after the click.
    const fetched = dist.log().slice(asked).map((e) => e.path?.split("/").pop());
    expect(fetched).toEqual(expect.arrayContaining(proOnly.map((f) => f.name)));
    await sleep(1500);
    win.shot("4-pro-installed");

    click(AT.deletePro);
    await until(
      "Velmora Pro's files to be gone",
      () => proOnly.every((f) => !existsSync(join(models, f.name)) && !existsSync(join(models, `${f.name}.verified.json`))),
      30_000,
    );
    // Core stays installed.
    expect(firstRun.every((f) => existsSync(join(models, f.name)))).toBe(true);
    await sleep(1000);
    win.shot("5-pro-deleted");

    // Settings, Your data: Delete everything, confirmed by typing DELETE.
    const before = await readStored();
    expect(before.key).toMatch(/^[0-9a-f]{64}$/);
    expect(before.settings).toContain(SETTING_SETUP_COMPLETE);
    win.keys(win.main, "ctrl+comma");
    await sleep(1000);
    click(AT.yourDataTab);
    await sleep(800);
    win.shot("6-your-data");
    click(AT.deleteEverything);
    await sleep(800);
    // The confirmation's field takes the focus when it opens.
    win.type(win.main, "DELETE");
    await sleep(500);
    win.shot("7-confirm-typed");
    win.keys(win.main, "Return");

    // The models go; the window starts again with a new key and a new, empty database.
    await until("the models to be gone", () => !existsSync(models) || readdirSync(models).length === 0, 60_000);
    const after = await until(
      "the window to start again with a new key and database",
      async () => {
        const s = await readStored().catch(() => null);
        return s && s.key !== null && s.key !== before.key && s.settings !== null ? s : null;
      },
      60_000,
    );
    expect(after.settings).not.toContain(SETTING_SETUP_COMPLETE);
    // The file there now is a new database: the old key no longer opens it.
    expect(await refusalOf(before.key!)).toMatch(/not a database|with this key/);
    expect(!existsSync(models) || readdirSync(models).length === 0).toBe(true);
    await sleep(1500);
    win.shot("8-setup-again");
  }, 600_000);
});
