// The real window (WebKitGTK) under a private Xvfb, driven the way a person drives
// it: keys and clicks from the X server (xdotool, through its test extension; sent
// events are often ignored), files chosen in the real GTK file dialog. What the
// window stored is read back through a second host on the same data, in browser
// mode with no page: the database key comes from the same keyring.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import type { NativeBridge } from "../../ui/bridge";
import { DATABASE_KEY_NAME, openDatabase, type DatabaseHandle } from "../../ui/data";
import { startHost, velmoraBinary, type RunningHost } from "./host";
import { connectBridge, type NodeTransport } from "./node-transport";
import { markSetupDoneIn } from "./setup-done";

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class WindowDriver {
  private xvfb: ChildProcess | null = null;
  private app: ChildProcess | null = null;
  private reader: RunningHost | null = null;
  private transport: NodeTransport | null = null;
  private db: DatabaseHandle | null = null;
  private display = "";
  private output = "";
  /** The main window's X id, once it is shown. */
  main = "";

  /** `prefix` names the screenshots: test-results/<prefix>-<name>.png */
  constructor(private readonly prefix: string) {}

  /** Starts Xvfb and the app on `localAppData`, and waits for its window and its services. */
  async start(localAppData: string, binary = velmoraBinary, options: { setupDone?: boolean; env?: Record<string, string> } = {}): Promise<void> {
    if (options.setupDone !== false) await markSetupDoneIn(localAppData);
    this.display = await this.startXvfb();
    this.app = spawn(binary, [], {
      env: { ...process.env, ...options.env, DISPLAY: this.display, LOCALAPPDATA: localAppData, VELMORA_WEB_CONSOLE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.app.stdout!.on("data", (d: Buffer) => (this.output += d.toString()));
    this.app.stderr!.on("data", (d: Buffer) => (this.output += d.toString()));
    await this.until("the app to start", () => this.output.includes("velmora app: ready"), 120_000);
    this.main = await this.until("the Velmora window", () => this.xdo("search", "--onlyvisible", "--name", "^Velmora$").split("\n")[0] || null, 30_000);
    await sleep(1000);
    // The second host reads what the window stores.
    this.reader = await startHost({ LOCALAPPDATA: localAppData }, []);
    let bridge: NativeBridge;
    ({ bridge, transport: this.transport } = connectBridge(this.reader));
    const key = await bridge.secretGet(DATABASE_KEY_NAME);
    if (key === null) throw new Error("the window stored no database key");
    this.db = (await openDatabase(bridge, { name: "velmora.db", keyHex: key, location: this.reader.appRoot })).db;
  }

  async stop(): Promise<void> {
    this.transport?.close();
    await this.reader?.stop();
    this.app?.kill("SIGTERM");
    this.xvfb?.kill("SIGTERM");
    await sleep(500);
  }

  async rows<T>(sql: string, params: unknown[] = []): Promise<T[]> {
    if (!this.db) throw new Error("the window is not started");
    return (await this.db.all(sql, params)) as T[];
  }

  xdo(...args: string[]): string {
    return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: this.display }, encoding: "utf8" }).trim();
  }

  keys(win: string, ...names: string[]): void {
    this.xdo("windowfocus", "--sync", win);
    this.xdo("key", "--delay", "60", ...names);
  }

  type(win: string, text: string): void {
    this.xdo("windowfocus", "--sync", win);
    this.xdo("type", "--delay", "15", text);
  }

  shot(name: string): void {
    execFileSync("import", ["-window", "root", join("test-results", `${this.prefix}-${name}.png`)], { env: { ...process.env, DISPLAY: this.display } });
  }

  async until<T>(what: string, test: () => Promise<T | null | undefined | false> | T | null | undefined | false, timeoutMs: number): Promise<T> {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await test();
      if (v) return v;
      if (Date.now() > end) throw new Error(`${what}: not within ${timeoutMs / 1000} s\n${this.output.slice(-3000)}`);
      await sleep(500);
    }
  }

  windows(): string[] {
    try {
      return this.xdo("search", "--onlyvisible", "--name", ".*").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  /** Clicks the message field: at the bottom of the chat, in the middle of the main area. */
  focusMessage(): void {
    const geometry = this.xdo("getwindowgeometry", "--shell", this.main);
    const height = Number(/HEIGHT=(\d+)/.exec(geometry)![1]);
    this.xdo("mousemove", "--window", this.main, "726", String(height - 78), "click", "1");
  }

  /** Picks one document through the attach menu and the real file dialog. */
  async attach(path: string): Promise<void> {
    const before = new Set(this.windows());
    this.focusMessage();
    await sleep(300);
    // From the field: the attach button, then the menu's first entry.
    this.keys(this.main, "Tab", "Return");
    await sleep(300);
    this.keys(this.main, "Tab", "Return");
    const dialog = await this.until("the file dialog", () => this.windows().find((w) => !before.has(w)) ?? null, 30_000);
    await sleep(800);
    this.keys(dialog, "ctrl+l");
    await sleep(300);
    this.type(dialog, path);
    await sleep(300);
    this.shot("dialog");
    this.keys(dialog, "Return");
    await this.until("the dialog to close", () => this.windows().every((w) => before.has(w)), 30_000).catch((e: unknown) => {
      this.shot("dialog-stuck");
      throw e;
    });
    await sleep(500);
  }

  /**
   * Types a question and presses Enter until it is stored: Enter does nothing while
   * an attachment is still read, and once sent the field is empty.
   */
  async ask(text: string, timeoutMs = 300_000): Promise<void> {
    const asked = (await this.rows("SELECT id FROM messages WHERE role = 'user'")).length;
    this.focusMessage();
    this.type(this.main, text);
    await this.until(
      "the question to be sent",
      async () => {
        this.keys(this.main, "Return");
        return (await this.rows("SELECT id FROM messages WHERE role = 'user'")).length > asked;
      },
      timeoutMs,
    );
  }

  private startXvfb(): Promise<string> {
    return new Promise((resolve, reject) => {
      const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x860x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
      this.xvfb = child;
      let said = "";
      (child.stdio[3] as NodeJS.ReadableStream).on("data", (d: Buffer) => {
        said += d.toString();
        if (said.includes("\n")) resolve(`:${said.trim()}`);
      });
      child.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
    });
  }
}
