// Runs the window on one of its check pages (WebKitGTK under Xvfb) with an app data
// folder prepared by the caller, and returns the JSON figures the page prints as
// "velmora <page>: {…}" (any other text there is the page's failure).
import { spawn } from "node:child_process";
import type { SendFigures } from "../ui/screens/start/send-bench";
import { velmoraBinary } from "../e2e/support/host";

export interface WindowPageOptions {
  /** Longest wait for the figures. */
  timeoutMs: number;
  env?: Record<string, string>;
  /** Every line the window prints, as it comes. */
  onLine?: (line: string) => void;
}

export function windowPageFigures<T>(page: string, localAppData: string, options: WindowPageOptions): Promise<T> {
  const line = new RegExp(`velmora ${page}: (.*)`);
  return new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x860x24", velmoraBinary, "--page", page], {
      env: { ...process.env, ...options.env, LOCALAPPDATA: localAppData, VELMORA_WEB_CONSOLE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let out = "";
    const timer = setTimeout(() => finish(new Error(`no figures after ${options.timeoutMs / 60_000} minutes:\n${out.slice(-4000)}`)), options.timeoutMs);
    const finish = (result: T | Error) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid!); // xvfb-run, Xvfb and velmora alike
      } catch {
        // already gone
      }
      if (result instanceof Error) reject(result);
      else resolve(result);
    };
    let partial = "";
    const onData = (d: string) => {
      out += d;
      if (options.onLine) {
        const lines = (partial + d).split("\n");
        partial = lines.pop() ?? "";
        for (const l of lines) options.onLine(l);
      }
      const m = line.exec(out);
      if (!m) return;
      const said = m[1]!.split("\n")[0]!;
      if (!said.startsWith("{")) return finish(new Error(`the page said: ${said}\n${out.slice(-4000)}`));
      try {
        finish(JSON.parse(said) as T);
      } catch (e) {
        finish(e as Error);
      }
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => finish(new Error(`the window exited with ${code}:\n${out.slice(-4000)}`)));
  });
}

/** The send-bench page. A checked answer the generated model writes as one sentence can take minutes on a busy machine. */
export function windowFigures(root: string, onLine?: (line: string) => void): Promise<SendFigures> {
  return windowPageFigures<SendFigures>("send-bench", root, { timeoutMs: 3_600_000, ...(onLine ? { onLine } : {}) });
}
