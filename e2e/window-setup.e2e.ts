// First-run setup in the real window (WebKitGTK under Xvfb), driven by keys as a
// person would: Enter on each step's focused button. The window downloads the
// development publisher's models over TLS from its host, and the first chat is
// answered by the real engine on them.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { downloadFilesFor, parseManifest } from "../ui/models";
import { publisherOut, startDistHost, type DistHost } from "./support/dist-host";
import { requireRealEngine } from "./support/engine-tools";
import { WindowDriver, sleep } from "./support/window-driver";

const publisher = JSON.parse(readFileSync(join(publisherOut, "publisher.json"), "utf8")) as { baseUrl: string; bundled: unknown };
const firstRun = downloadFilesFor(parseManifest(publisher.bundled, publisher.baseUrl), "core");

let localAppData: string;
let dist: DistHost;
const win = new WindowDriver("window-setup");

beforeAll(async () => {
  requireRealEngine();
  dist = await startDistHost();
  localAppData = mkdtempSync(join(tmpdir(), "velmora-window-setup-"));
  await win.start(localAppData, undefined, { setupDone: false, env: { SSL_CERT_FILE: join(publisherOut, "tls", "ca-bundle.pem") } });
}, 300_000);

afterAll(async () => {
  await win.stop();
  await dist?.stop();
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

describe("setup in the window", () => {
  it("goes from the welcome to a verified download and a chat that answers, by keyboard", async () => {
    const models = join(localAppData, "Velmora", "models");
    win.shot("1-welcome");
    win.keys(win.main, "Return");
    await sleep(1500);
    win.shot("2-device-check");
    expect(dist.log()).toEqual([]);
    win.keys(win.main, "Return");
    await win.until("the files to be verified", () => firstRun.every((f) => existsSync(join(models, `${f.name}.verified.json`))), 60_000);
    for (const f of firstRun) {
      expect(createHash("sha256").update(readFileSync(join(models, f.name))).digest("hex"), f.name).toBe(f.sha256);
    }
    await sleep(1000);
    win.shot("3-ready");
    win.keys(win.main, "Return");
    await sleep(2000);
    win.shot("4-chat");
    await win.ask("Say hello to the garden");
    const [answer] = await win.until(
      "the answer",
      async () => {
        const rows = await win.rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'assistant' AND status = 'complete'");
        return rows.length > 0 ? rows : null;
      },
      120_000,
    );
    // The generated model's words, as text parts of the stored answer.
    expect(answer!.parts).toMatch(/"text":"\s*\S/);
    win.shot("5-answer");
  }, 300_000);
});
