// Photos and drops in the real page: a picked photo shows its picture on the
// chip, goes to the model inline with the vision file loaded, is kept in the
// attachments folder and shown in the question; files dropped on the window
// join the message, with documents kept out of a temporary chat.
// The stand-in engine answers and records what it was sent.
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openStandInApp, type StandInApp } from "./support/stand-in-app";
import type { RunningHost } from "./support/host";

let app: StandInApp;
let host: RunningHost;
let page: Page;
let work: string;

// A 2×2 PNG, red, green, blue and white.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAgMAAAAP2OW3AAAADFBMVEX/AAAA/wAAAP/////7AGD2AAAADElEQVQI12MQYNgAAADkAMH2i/cIAAAAAElFTkSuQmCC",
  "base64",
);

const chips = () => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
const message = () => page.getByRole("textbox", { name: "Message" });
const toast = (text: string) => page.locator(".toast", { hasText: text });
const shot = (name: string) => app.shot(name);
const requests = () =>
  readFileSync(join(work, "requests.jsonl"), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { type: string; path?: string; body?: string; argv?: string[] });

async function drop(...paths: string[]) {
  const r = await fetch(`${host.origin}/ipc/script_drop`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...host.keyHeaders },
    body: JSON.stringify({ paths }),
  });
  expect(r.status).toBe(200);
}

/** Whether an image element shows a decoded picture. */
const decoded = (selector: string) =>
  page.locator(selector).first().evaluate((img) => img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0);

beforeAll(async () => {
  app = await openStandInApp("chat-photos", {
    files: { "menu photo.png": PNG, "lease.txt": "The monthly rent is 900 EUR." },
    chat: (w) => ({ tokens: ["A sign ", "in French."], record: join(w, "requests.jsonl") }),
  });
  ({ host, page, work } = app);
}, 60_000);

afterAll(async () => {
  await app?.stop();
});

describe("photos", () => {
  it("a picked photo is shown on its chip, sent inline to the model with its vision file, and kept with the question", async () => {
    app.pick("menu photo.png");
    await page.getByRole("button", { name: "Add photos and files" }).click();
    await page.getByRole("menuitem", { name: "Photo or screenshot" }).click();
    await chips().filter({ hasText: "menu photo.png" }).getByText("Photo ready").waitFor({ timeout: 30_000 });
    await expect.poll(() => decoded(".chip-thumb")).toBe(true);
    await shot("chip");

    // A photo alone may be sent.
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByText("A sign in French.").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 60_000 });
    expect(await chips().count()).toBe(0);

    const sent = requests().filter((r) => r.type === "request" && r.path === "/v1/chat/completions");
    const body = JSON.parse(sent.at(-1)!.body!) as { messages: { role: string; content: unknown }[] };
    const user = body.messages.at(-1)!;
    expect(user.content).toEqual([
      { type: "text", text: "Describe this photo." },
      { type: "image_url", image_url: { url: `data:image/png;base64,${PNG.toString("base64")}` } },
    ]);
    const started = requests().filter((r) => r.type === "start");
    expect(started.at(-1)!.argv).toContain("--mmproj");

    // The photo moved into the attachments folder; its import copy is gone.
    const kept = readdirSync(join(host.appRoot, "attachments"));
    expect(kept).toHaveLength(1);
    expect(kept[0]).toMatch(/^[0-9a-f]{10}-menu photo\.png$/);
    expect(readdirSync(join(host.appRoot, "imports")).filter((n) => n.endsWith("menu photo.png"))).toEqual([]);
    // The question shows the picture, its name as the user knew it, and its size.
    const figure = page.locator(".msg.user figure.photo");
    await figure.getByText(`menu photo.png, ${PNG.length} B`).waitFor();
    await expect.poll(() => decoded(".msg.user img.photo-image")).toBe(true);
    await shot("sent");
  }, 120_000);

  it("the Translate a photo suggestion attaches the sample photo and fills the question", async () => {
    await page.keyboard.press("Control+n");
    await page.getByRole("button", { name: /Translate a photo/ }).click();
    await chips().filter({ hasText: "trail-sign.jpg" }).getByText("Photo ready").waitFor({ timeout: 30_000 });
    expect(await message().inputValue()).toBe("Translate this sign into English.");
    await expect.poll(() => decoded(".chip-thumb")).toBe(true);
    await shot("sample");
    // Taken off again: the copy goes with it.
    await page.getByRole("button", { name: "Remove trail-sign.jpg" }).click();
    await expect.poll(() => existsSync(join(host.appRoot, "cache", "trail-sign.jpg"))).toBe(false);
  }, 60_000);
});

describe("drops", () => {
  it("a drop in a temporary chat adds the photo and keeps the document out", async () => {
    await page.getByRole("switch").check();
    await toast("Temporary chat is on").waitFor();
    await drop(join(work, "menu photo.png"), join(work, "lease.txt"));
    await toast("Documents need a saved chat. Turn off Temporary chat first.").waitFor({ timeout: 30_000 });
    await chips().filter({ hasText: "menu photo.png" }).getByText("Photo ready").waitFor({ timeout: 30_000 });
    expect(await chips().count()).toBe(1);
    // The attach button offers photos only here.
    await page.getByRole("button", { name: "Add photos", exact: true }).waitFor();
    await shot("temporary-drop");
    await page.getByRole("button", { name: "Remove menu photo.png" }).click();
    await page.getByRole("switch").uncheck();
  }, 60_000);

  it("a drop in a saved chat reads the document, and opens the chat page from another page", async () => {
    await page.getByRole("button", { name: "Models" }).click();
    await page.getByRole("region", { name: "Models" }).waitFor();
    await drop(join(work, "lease.txt"));
    await chips().filter({ hasText: "lease.txt" }).getByText("Ready, 1 page").waitFor({ timeout: 60_000 });
    await page.getByRole("region", { name: "Chat" }).waitFor();
    await page.getByRole("button", { name: "Remove lease.txt" }).click();
  }, 90_000);

  it("a drop that cannot be imported says so and adds nothing", async () => {
    const gone = join(work, "gone.png");
    writeFileSync(gone, PNG);
    rmSync(gone);
    await drop(gone);
    await toast("Velmora could not add those files. Try again.").waitFor({ timeout: 30_000 });
    expect(await chips().count()).toBe(0);
  }, 60_000);

  it("raised no page errors", () => {
    expect(app.errors).toEqual([]);
  });
});
