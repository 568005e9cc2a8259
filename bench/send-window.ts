// Runs the window on its send-bench page (WebKitGTK under Xvfb) with an app data
// folder prepared by the caller, and returns the figures the page prints.
import { spawn } from "node:child_process";
import type { SendFigures } from "../ui/screens/start/send-bench";
import { velmoraBinary } from "../e2e/support/host";

export function windowFigures(root: string): Promise<SendFigures> {
  return new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x860x24", velmoraBinary, "--page", "send-bench"], {
      env: { ...process.env, LOCALAPPDATA: root, VELMORA_WEB_CONSOLE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let out = "";
    // A checked answer the generated model writes as one sentence can take minutes on a busy machine.
    const timer = setTimeout(() => finish(new Error(`no figures after an hour:\n${out.slice(-4000)}`)), 3_600_000);
    const finish = (result: SendFigures | Error) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid!); // xvfb-run, Xvfb and velmora alike
      } catch {
        // already gone
      }
      if (result instanceof Error) reject(result);
      else resolve(result);
    };
    const onData = (d: string) => {
      out += d;
      const m = /velmora send-bench: (.*)/.exec(out);
      if (!m) return;
      if (m[1]!.startsWith("{")) finish(JSON.parse(m[1]!) as SendFigures);
      else finish(new Error(`the page said: ${m[1]}\n${out.slice(-4000)}`));
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => finish(new Error(`the window exited with ${code}:\n${out.slice(-4000)}`)));
  });
}
