// The road of a question with files in the real window (WebKitGTK under Xvfb),
// driven the way a person drives it: keys and clicks from the X server (xdotool),
// files chosen in the real GTK file dialog. A PDF, a Word file, a spreadsheet and
// a CSV made by real programs are attached, read and indexed by the real embedding
// engine, and a question is sent. What the window did is then read back through a
// second host on the same data (browser mode, no page): the documents, the question
// with its four files, the answer, and the sources saved from the passages.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { NativeBridge } from "../ui/bridge";
import { DATABASE_KEY_NAME, openDatabase, type DatabaseHandle } from "../ui/data";
import { EMBEDDER_PROFILE, PROFILES } from "../ui/inference";
import { RealFiles, requireTools } from "../ui/documents/test-support/real-files";
import { makeTestModels, requireRealEngine, type TestModels } from "./support/engine-tools";
import { startHost, velmoraBinary, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

const NAMES = ["lease.pdf", "contract.docx", "budget.xlsx", "guests.csv"];
const QUESTION = "How much is the monthly rent and the deposit?";

let files: RealFiles;
let models: TestModels;
let localAppData: string;
let xvfb: ChildProcess | null = null;
let app: ChildProcess | null = null;
let display = "";
let appOutput = "";
let reader: RunningHost | null = null;
let transport: NodeTransport | null = null;
let db: DatabaseHandle;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).trim();
/** Keys for a window: focused first, then typed through the X server's test extension (sent events are often ignored). */
const keys = (win: string, ...names: string[]) => {
  xdo("windowfocus", "--sync", win);
  xdo("key", "--delay", "60", ...names);
};
const type = (win: string, text: string) => {
  xdo("windowfocus", "--sync", win);
  xdo("type", "--delay", "15", text);
};
const shot = (name: string) =>
  execFileSync("import", ["-window", "root", join("test-results", `window-documents-${name}.png`)], { env: { ...process.env, DISPLAY: display } });

async function until<T>(what: string, test: () => Promise<T | null | undefined | false> | T | null | undefined | false, timeoutMs: number): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${timeoutMs / 1000} s\n${appOutput.slice(-3000)}`);
    await sleep(500);
  }
}

function startXvfb(): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x860x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    xvfb = child;
    let said = "";
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (d: Buffer) => {
      said += d.toString();
      if (said.includes("\n")) resolve(`:${said.trim()}`);
    });
    child.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

const windows = () => {
  try {
    return xdo("search", "--onlyvisible", "--name", ".*").split("\n").filter(Boolean);
  } catch {
    return [];
  }
};

/** Clicks a point of the main window given from its bottom-left corner. */
function clickFromBottom(win: string, x: number, fromBottom: number): void {
  const geometry = xdo("getwindowgeometry", "--shell", win);
  const height = Number(/HEIGHT=(\d+)/.exec(geometry)![1]);
  xdo("mousemove", "--window", win, String(x), String(height - fromBottom), "click", "1");
}

/** Picks one file through the attach menu and the real file dialog. */
async function attach(main: string, path: string): Promise<void> {
  // The message field sits at the bottom of the chat, in the middle of the main area.
  const before = new Set(windows());
  clickFromBottom(main, 726, 78);
  await sleep(300);
  keys(main, "Tab", "Return");
  await sleep(300);
  keys(main, "Tab", "Return");
  const dialog = await until("the file dialog", () => windows().find((w) => !before.has(w)) ?? null, 30_000);
  await sleep(800);
  keys(dialog, "ctrl+l");
  await sleep(300);
  type(dialog, path);
  await sleep(300);
  shot("dialog");
  keys(dialog, "Return");
  await until("the dialog to close", () => windows().every((w) => before.has(w)), 30_000).catch((e: unknown) => {
    shot("dialog-stuck");
    throw e;
  });
  await sleep(500);
}

async function rows<T>(sql: string, params: unknown[] = []): Promise<T[]> {
  return (await db.all(sql, params)) as T[];
}

beforeAll(async () => {
  requireRealEngine();
  requireTools("groff", "ps2pdf", "pandoc", "soffice");
  files = new RealFiles();
  files.write("lease.tr", ".LP\nResidential lease of the flat at Lindenweg 4.\n.LP\nThe monthly rent is 940 EUR, due on the third working day of each month.\n.LP\nThe deposit is 2820 EUR and is kept in a separate savings account.\n");
  await files.troffPdf("lease.tr", "lease.pdf");
  files.write("contract.md", "# Employment contract\n\nThe employee works 38 hours a week.\n\n## Holidays\n\nThe employee has 27 days of paid holiday each year.\n");
  await files.pandocDocx("contract.md", "contract.docx");
  files.write("budget.csv", "Item,Cost\nHeating,1180\nInsurance,415.5\n");
  await files.officeConvert("xlsx", ["budget.csv"]);
  files.write("guests.csv", "\uFEFFName;Room\nAda Brandt;12\nOmar Celik;14\n");

  models = makeTestModels({ seed: 5, endBias: -50 });
  localAppData = mkdtempSync(join(tmpdir(), "velmora-window-documents-"));
  const dir = join(localAppData, "Velmora", "models");
  mkdirSync(dir, { recursive: true });
  copyFileSync(models.chat, join(dir, PROFILES.core.files.model));
  writeFileSync(join(dir, PROFILES.core.files.projector), "not used");
  copyFileSync(models.embed, join(dir, EMBEDDER_PROFILE.file));
  mkdirSync("test-results", { recursive: true });

  display = await startXvfb();
  app = spawn(velmoraBinary, [], {
    env: { ...process.env, DISPLAY: display, LOCALAPPDATA: localAppData, VELMORA_WEB_CONSOLE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  app.stdout!.on("data", (d: Buffer) => (appOutput += d.toString()));
  app.stderr!.on("data", (d: Buffer) => (appOutput += d.toString()));
  await until("the app to start", () => appOutput.includes("velmora app: ready"), 120_000);
}, 300_000);

afterAll(async () => {
  transport?.close();
  await reader?.stop();
  app?.kill("SIGTERM");
  xvfb?.kill("SIGTERM");
  await sleep(500);
  models?.cleanup();
  files?.remove();
  if (localAppData) rmSync(localAppData, { recursive: true, force: true });
});

describe("the window", () => {
  it("attaches four files made by real programs through the file dialog and sends a question about them", async () => {
    const main = await until("the Velmora window", () => xdo("search", "--onlyvisible", "--name", "^Velmora$").split("\n")[0] || null, 30_000);
    await sleep(1000);
    for (const name of NAMES) await attach(main, files.path(name));
    shot("attached");
    // The question goes once every file is ready: until then Enter does nothing,
    // and once sent the field is empty, so later presses do nothing either.
    clickFromBottom(main, 726, 78);
    type(main, QUESTION);

    // A second host on the same data shows what the window stored.
    reader = await startHost({ LOCALAPPDATA: localAppData }, []);
    let bridge: NativeBridge;
    ({ bridge, transport } = connectBridge(reader));
    const key = await bridge.secretGet(DATABASE_KEY_NAME);
    expect(key).toMatch(/^[0-9a-f]{64}$/);
    db = (await openDatabase(bridge, { name: "velmora.db", keyHex: key!, location: reader.appRoot })).db;

    await until(
      "the question to be sent",
      async () => {
        keys(main, "Return");
        return (await rows("SELECT id FROM messages WHERE role = 'user'")).length > 0;
      },
      300_000,
    );
    const answered = await until(
      "the answer",
      async () => (await rows<{ status: string }>("SELECT status FROM messages WHERE role = 'assistant' AND status != 'interrupted'")).length > 0,
      300_000,
    );
    expect(answered).toBe(true);
    shot("answered");

    const documents = await rows<{ name: string; status: string; thread_id: string | null }>("SELECT name, status, thread_id FROM documents ORDER BY name");
    expect(documents.map((d) => d.name)).toEqual([...NAMES].sort());
    expect(documents.every((d) => d.status === "ready" && d.thread_id !== null)).toBe(true);
    const [question] = await rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'user'");
    const parts = JSON.parse(question!.parts) as { type: string; text?: string; name?: string }[];
    expect(parts.find((p) => p.type === "text")?.text).toBe(QUESTION);
    expect(parts.filter((p) => p.type === "document").map((p) => p.name)).toEqual(NAMES);
  }, 900_000);

  it("answers a summary question about the chat's files with key points quoted from them", async () => {
    const main = xdo("search", "--onlyvisible", "--name", "^Velmora$").split("\n")[0]!;
    clickFromBottom(main, 726, 78);
    type(main, "Summarize this document.");
    keys(main, "Return");
    const answer = await until(
      "the key points",
      async () => (await rows<{ parts: string }>("SELECT parts FROM messages WHERE role = 'assistant' ORDER BY seq DESC LIMIT 1 OFFSET 0")).find((r) => r.parts.includes('"clauses"')),
      120_000,
    );
    const parts = JSON.parse(answer.parts) as { type: string; heading?: string; items?: { file: string; quote: string }[] }[];
    const clauses = parts.find((p) => p.type === "clauses")!;
    expect(clauses.heading).toBe("Key points");
    expect(clauses.items!.length).toBeGreaterThan(0);
    // Every point quotes one of the chat's files.
    for (const item of clauses.items!) expect(NAMES).toContain(item.file);
    await sleep(1000);
    shot("key-points");
  }, 300_000);
});
