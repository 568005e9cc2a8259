// The start-up gate of the app through the real host: a start that fails shows
// "Something went wrong" with Try again, a machine without a keyring gets its own
// screen whose Check again needs no restart, and a database whose key is gone from
// the keyring shows the key-lost view instead of opening anything.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DATABASE_KEY_NAME } from "../ui/data";
import { launchBrowser } from "./support/browser";
import { startHost, type RunningHost } from "./support/host";
import { markSetupDone } from "./support/setup-done";
import { connectBridge } from "./support/node-transport";

let browser: Browser;
const hosts: RunningHost[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const h of hosts) await h.stop();
});

async function openOn(host: RunningHost): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  await page.goto(host.url);
  return page;
}

/** A session bus at `address` with an unlocked keyring on it, started on cue; stop ends both. */
async function startKeyringBus(dir: string): Promise<{ address: string; stop: () => Promise<void> }> {
  const address = `unix:path=${join(dir, "bus")}`;
  const bus = spawn("dbus-daemon", ["--session", `--address=${address}`, "--nofork", "--print-address"], { stdio: ["ignore", "pipe", "ignore"] });
  await new Promise<void>((resolve, reject) => {
    bus.stdout!.once("data", () => resolve());
    bus.once("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: join(dir, "keyring") };
  const keyring = spawnSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], { env, input: "velmora-test" });
  if (keyring.status !== 0) throw new Error(`gnome-keyring-daemon: ${keyring.stderr.toString()}`);
  // Ready once it owns its name.
  await expect
    .poll(() => spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env }).stdout.toString(), { timeout: 10_000 })
    .toContain("boolean true");
  return {
    address,
    stop: async () => {
      const gone = new Promise((r) => bus.once("exit", r));
      bus.kill("SIGTERM");
      await gone;
    },
  };
}

describe("the start-up gate", () => {
  it("shows a failed start with its message and starts again on Try again", async () => {
    const host = await startHost();
    hosts.push(host);
    await markSetupDone(host);
    let page = await openOn(host);
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    await page.close();
    // A key that does not open the database: a failure the user can only retry.
    const { bridge, transport } = connectBridge(host);
    try {
      await bridge.secretSet(DATABASE_KEY_NAME, "0123456789abcdef".repeat(4));
    } finally {
      transport.close();
    }
    page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
    const starts: string[] = [];
    page.on("console", (m) => m.text().startsWith("velmora app:") && starts.push(m.text()));
    await page.goto(host.url);
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: "Something went wrong" }).waitFor({ timeout: 30_000 });
    expect(await alert.locator("p").textContent()).toMatch(/^The database could not be opened with this key: /);
    await page.screenshot({ path: join("test-results", "chat-gate-error.png") });
    await alert.getByRole("button", { name: "Try again" }).click();
    // A second start runs and fails the same way.
    await expect.poll(() => starts.length, { timeout: 30_000 }).toBe(2);
    expect(starts.every((s) => s.startsWith("velmora app: start failed: "))).toBe(true);
    await page.getByRole("alert").getByRole("heading", { name: "Something went wrong" }).waitFor();
    await page.close();
  });

  it("explains a machine without a keyring, and Check again finds one started meanwhile", async () => {
    const dir = mkdtempSync(join(tmpdir(), "velmora-no-keyring-"));
    const address = `unix:path=${join(dir, "bus")}`;
    const host = await startHost({ DBUS_SESSION_BUS_ADDRESS: address });
    hosts.push(host);
    const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
    const starts: string[] = [];
    page.on("console", (m) => m.text().startsWith("velmora app:") && starts.push(m.text()));
    await page.goto(host.url);
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: "No keyring is running" }).waitFor({ timeout: 30_000 });
    const text = (await alert.locator("p").allTextContents()).join("\n");
    expect(text).toContain("Velmora keeps the key that encrypts your chats in the system keyring");
    expect(text).toContain("scripts/run.sh");
    // The raw error is there for whoever asks, not on the screen.
    expect(await alert.textContent()).not.toContain("eio");
    await alert.getByRole("button", { name: "Details" }).click();
    expect(await alert.locator("pre").textContent()).toMatch(/^eio: credential store unavailable: /);
    await page.screenshot({ path: join("test-results", "chat-gate-no-keyring.png") });
    expect(await page.getByRole("button", { name: "Try again" }).count()).toBe(0);

    const keyring = await startKeyringBus(dir);
    try {
      await alert.getByRole("button", { name: "Check again" }).click();
      // A first start on this machine: setup opens.
      await page.getByRole("heading", { name: "Your AI stays on this computer." }).waitFor({ timeout: 30_000 });
      expect(starts).toEqual(["velmora app: no key store", "velmora app: ready"]);
      await page.close();
      await host.stop();
    } finally {
      await keyring.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("refuses to open a database whose key left the keyring", async () => {
    const host = await startHost();
    hosts.push(host);
    await markSetupDone(host);
    const page = await openOn(host);
    await page.getByRole("heading", { name: "What are we working on?" }).waitFor({ timeout: 30_000 });
    const { bridge, transport } = connectBridge(host);
    try {
      await bridge.secretDelete(DATABASE_KEY_NAME);
    } finally {
      transport.close();
    }
    await page.reload();
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: "Your data cannot be opened" }).waitFor({ timeout: 30_000 });
    // On this system the words name its keyring and the real data folder.
    expect(await alert.locator("p").textContent()).toBe(
      `The key that protects your chats on this computer is no longer available in the system keyring, so the encrypted data cannot be read. Delete the Velmora data folder (${host.appRoot}) to start fresh.`,
    );
    expect(await page.getByRole("button", { name: "Try again" }).count()).toBe(0);
    await page.screenshot({ path: join("test-results", "chat-gate-key-lost.png") });
    await page.close();
  });
});
