import { existsSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./support/browser";
import { hostPath, startHost, type RunningHost } from "./support/host";
import { raw, type RawRequest } from "./support/ipc";

let host: RunningHost;
let browser: Browser;

beforeAll(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

describe("start page through the real host", () => {
  it("shows the app data folders and completes the file round trip", async () => {
    const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    await page.goto(`${host.url}#system`);
    // The key left the address bar, and no cookie holds it.
    expect(new URL(page.url()).search).toBe("");
    expect(await page.context().cookies()).toEqual([]);
    await expect.poll(() => page.getByTestId("round-trip-status").textContent(), { timeout: 20_000 }).toBe(
      "Round trip complete.",
    );
    const dirs = await page.getByTestId("app-dirs").textContent();
    for (const folder of ["models", "state", "attachments", "imports", "exports", "cache", "tmp", "webview"]) {
      expect(dirs).toContain(hostPath(join(host.appRoot, folder)));
      expect(readdirSync(host.appRoot)).toContain(folder);
    }
    expect(await page.locator(".check.ok").count()).toBe(5);
    // The page cleaned up after itself.
    expect(readdirSync(join(host.appRoot, "tmp"))).toEqual([]);
    await page.screenshot({ path: join("test-results", "start-page.png"), fullPage: true });
    expect(errors).toEqual([]);
    await page.close();
  });

  it("serves the page with the content security policy and fonts", async () => {
    const page = await browser.newPage();
    const response = await page.goto(`${host.url}#system`);
    expect(response?.headers()["content-security-policy"]).toContain("object-src 'none'");
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.weight);
    });
    expect(fonts.sort()).toEqual(["400", "600", "700"]);
    // An inline script is not allowed to run.
    const ran = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.body.append(s);
      return (window as unknown as { __inline?: boolean }).__inline === true;
    });
    expect(ran).toBe(false);
    await page.close();
  });
});

describe("the bridge key", () => {
  const json = { "Content-Type": "application/json" };
  const write = JSON.stringify({ path: "tmp/x.txt", text: "x" });
  const keyHex = (h: RunningHost) => h.keyHeaders["X-Velmora-Key"]!;
  const cases: { name: string; path: string; req: (h: RunningHost) => RawRequest }[] = [
    { name: "no key", path: "/ipc/fs_write_text", req: () => ({ method: "POST", headers: json, body: write }) },
    {
      name: "wrong key",
      path: "/ipc/fs_write_text",
      req: () => ({ method: "POST", headers: { ...json, "X-Velmora-Key": "41".repeat(20) }, body: write }),
    },
    {
      name: "key of another length",
      path: "/ipc/fs_write_text",
      req: (h) => ({ method: "POST", headers: { ...json, "X-Velmora-Key": `${keyHex(h)}41` }, body: write }),
    },
    {
      name: "right key in a cookie, as another local service's page would send it",
      path: "/ipc/fs_write_text",
      req: (h) => ({ method: "POST", headers: { ...json, Cookie: `velmora_key=${keyHex(h)}` }, body: write }),
    },
    { name: "events without key", path: "/events", req: () => ({}) },
    { name: "asset without key", path: "/asset/x.png", req: () => ({}) },
    { name: "page under a foreign host name", path: "/", req: () => ({ headers: { Host: "evil.example" } }) },
    {
      name: "right key, foreign host name",
      path: "/ipc/fs_write_text",
      req: (h) => ({ method: "POST", headers: { ...json, ...h.keyHeaders, Host: "evil.example" }, body: write }),
    },
    {
      name: "right key, cross-origin form post",
      path: "/ipc/fs_write_text",
      req: (h) => ({ method: "POST", headers: { "Content-Type": "text/plain", ...h.keyHeaders }, body: write }),
    },
    {
      name: "right key, foreign origin",
      path: "/ipc/fs_write_text",
      req: (h) => ({
        method: "POST",
        headers: { ...json, ...h.keyHeaders, Origin: "http://127.0.0.1:1" },
        body: write,
      }),
    },
  ];

  it.each(cases)("is refused: $name", async ({ path, req }) => {
    const response = await raw(host.origin, path, req(host));
    expect(response.status).toBe(403);
    expect(response.body).toMatch(/^(Request|Message) refused/);
    expect(existsSync(join(host.appRoot, "tmp", "x.txt"))).toBe(false);
  });

  it("lets a request with the key through, answering with the envelope", async () => {
    const headers = { ...json, ...host.keyHeaders };
    const ok = await raw(host.origin, "/ipc/fs_exists", { method: "POST", headers, body: '{"path":"tmp"}' });
    expect(ok).toEqual({ status: 200, body: '{"ok":true,"value":true}' });
    const failed = await raw(host.origin, "/ipc/fs_read_text", { method: "POST", headers, body: '{"path":"../x"}' });
    expect(JSON.parse(failed.body)).toEqual({ ok: false, error: "eaccess: path outside the app data" });
    const notJson = await raw(host.origin, "/ipc/fs_exists", { method: "POST", headers, body: "{path:" });
    expect(notJson.status).toBe(400);
    expect(notJson.body).toBe("Message refused: the arguments are not valid JSON");
  });

  it("never reaches another service on 127.0.0.1 that the same browser visits, and that service's page cannot command the app", async () => {
    const seen: Array<Record<string, string | string[] | undefined>> = [];
    const other = createServer((req, res) => {
      seen.push(req.headers);
      res.setHeader("Content-Type", "text/html");
      res.end("<!doctype html><title>another local service</title>");
    });
    await new Promise<void>((resolve) => other.listen(0, "127.0.0.1", resolve));
    const otherOrigin = `http://127.0.0.1:${(other.address() as AddressInfo).port}`;
    const context = await browser.newContext();
    try {
      const app = await context.newPage();
      await app.goto(`${host.url}#system`);
      await expect.poll(() => app.getByTestId("round-trip-status").textContent(), { timeout: 20_000 }).toBe("Round trip complete.");
      // The page keeps working after a reload, without the key in its address.
      await app.reload();
      await expect.poll(() => app.getByTestId("round-trip-status").textContent(), { timeout: 20_000 }).toBe("Round trip complete.");

      const visitor = await context.newPage();
      await visitor.goto(`${otherOrigin}/page`);
      await visitor.goto(`${otherOrigin}/again`);
      const key = host.key;
      const sent = JSON.stringify(seen);
      expect(seen.length).toBeGreaterThanOrEqual(2);
      expect(sent).not.toContain(keyHex(host));
      expect(sent).not.toContain(encodeURIComponent(key));
      expect(seen.every((h) => h.cookie === undefined)).toBe(true);
      // From that page, the browser offers the app nothing that opens a command.
      const tried = await visitor.evaluate(async (origin) => {
        const out: string[] = [];
        for (const init of [
          { method: "POST", credentials: "include", body: '{"path":"tmp/x.txt","text":"x"}', headers: { "Content-Type": "text/plain" } },
          { method: "POST", credentials: "include", body: '{"path":"tmp/x.txt","text":"x"}', headers: { "Content-Type": "application/json" } },
        ] as RequestInit[]) {
          try {
            const r = await fetch(`${origin}/ipc/fs_write_text`, { ...init, mode: "no-cors" });
            out.push(`status ${r.status}`);
          } catch (e) {
            out.push(`failed ${(e as Error).message}`);
          }
        }
        return out;
      }, host.origin);
      expect(tried).toHaveLength(2);
      expect(existsSync(join(host.appRoot, "tmp", "x.txt"))).toBe(false);
    } finally {
      await context.close();
      other.close();
    }
  });
});

describe("the asset protocol", () => {
  it("shows files from attachments and never from models", async () => {
    const png = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
      "base64",
    );
    for (const folder of ["attachments", "models", "imports"]) {
      mkdirSync(join(host.appRoot, folder), { recursive: true });
      writeFileSync(join(host.appRoot, folder, "pixel.png"), png);
    }
    symlinkSync(join(host.appRoot, "models", "pixel.png"), join(host.appRoot, "attachments", "sneaky.png"));
    const get = (p: string) =>
      raw(host.origin, `/asset/${encodeURIComponent(hostPath(p))}`, { headers: host.keyHeaders });
    expect((await get(join(host.appRoot, "attachments", "pixel.png"))).status).toBe(200);
    expect((await get(join(host.appRoot, "imports", "pixel.png"))).status).toBe(200);
    expect((await get(join(host.appRoot, "models", "pixel.png"))).status).toBe(404);
    expect((await get(join(host.appRoot, "attachments", "sneaky.png"))).status).toBe(404);
    expect((await get(join(host.appRoot, "attachments", "..", "models", "pixel.png"))).status).toBe(404);
    expect((await get("/etc/passwd")).status).toBe(404);
  });
});
