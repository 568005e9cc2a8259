// The start-up gate of the app through the real host: a start that fails shows
// "Something went wrong" with Try again, and a database whose key is gone from
// the keyring shows the key-lost view instead of opening anything.
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DATABASE_KEY_NAME } from "../ui/data";
import { launchBrowser } from "./support/browser";
import { startHost, type RunningHost } from "./support/host";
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

describe("the start-up gate", () => {
  it("shows a failed start with its message and starts again on Try again", async () => {
    const host = await startHost({ DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velmora-no-bus" });
    hosts.push(host);
    const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
    const starts: string[] = [];
    page.on("console", (m) => m.text().startsWith("velmora app:") && starts.push(m.text()));
    await page.goto(host.url);
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: "Something went wrong" }).waitFor({ timeout: 30_000 });
    expect(await alert.locator("p").textContent()).toMatch(/credential store/);
    await page.screenshot({ path: join("test-results", "chat-gate-error.png") });
    await alert.getByRole("button", { name: "Try again" }).click();
    // A second start runs and fails the same way.
    await expect.poll(() => starts.length, { timeout: 30_000 }).toBe(2);
    expect(starts.every((s) => s.startsWith("velmora app: start failed: "))).toBe(true);
    await page.getByRole("alert").getByRole("heading", { name: "Something went wrong" }).waitFor();
    await page.close();
  });

  it("refuses to open a database whose key left the keyring", async () => {
    const host = await startHost();
    hosts.push(host);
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
    expect(await alert.locator("p").textContent()).toBe(
      "The key that protects your chats on this computer is no longer available in the Windows credential store, so the encrypted data cannot be read. Delete the Velmora data folder in %LOCALAPPDATA% to start fresh.",
    );
    expect(await page.getByRole("button", { name: "Try again" }).count()).toBe(0);
    await page.screenshot({ path: join("test-results", "chat-gate-key-lost.png") });
    await page.close();
  });
});
