#!/usr/bin/env node
// Command-bus figures through the real shells: the page measures round trips of a
// small direct command (app_dirs) and fs_append / fs_read_range throughput, once in
// browser mode (headless Chromium) and once in the window (WebKitGTK under Xvfb).
// Prints figures; never fails on a number.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const repo = resolve(import.meta.dirname, "..");
const bin = process.env.VELMORA_BIN ?? join(repo, "build", "velmora");

function run(cmd, args, env, until) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let out = "";
    const onData = (d) => {
      out += d;
      const m = until.exec(out);
      if (m) resolveRun({ child, match: m });
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => reject(new Error(`${cmd} exited with ${code}:\n${out}`)));
  });
}

async function browserMode() {
  const root = mkdtempSync(join(tmpdir(), "velmora-bench-"));
  const { child, match } = await run(bin, ["--serve"], { LOCALAPPDATA: root }, /running at (\S+)/);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(match[1]);
    await page.goto(new URL("/index.html#bench", match[1]).href);
    await page.waitForFunction(() => document.querySelector("[data-testid=bench]")?.textContent?.startsWith("{"), null, { timeout: 600_000 });
    return JSON.parse(await page.getByTestId("bench").textContent());
  } finally {
    await browser.close();
    process.kill(-child.pid);
    rmSync(root, { recursive: true, force: true });
  }
}

async function windowMode() {
  const root = mkdtempSync(join(tmpdir(), "velmora-bench-"));
  try {
    const { child, match } = await run(
      "xvfb-run",
      ["-a", "-s", "-screen 0 1280x860x24", bin, "--page", "bench"],
      { LOCALAPPDATA: root, VELMORA_WEB_CONSOLE: "1" },
      /velmora bench: (\{.*\})/,
    );
    process.kill(-child.pid);  // xvfb-run, Xvfb and velmora alike
    return JSON.parse(match[1]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const only = process.argv[2];
const results = {};
if (only !== "window") results["browser mode (Chromium, HTTP)"] = await browserMode();
if (only !== "browser") results["window (WebKitGTK, Xvfb)"] = await windowMode();
console.log("Command bus, measured inside the page");
console.log("mode".padEnd(32), "round trip mean/p50/p99 (µs)".padEnd(30), "fs_append MB/s".padEnd(16), "fs_read_range MB/s");
for (const [mode, f] of Object.entries(results)) {
  console.log(
    mode.padEnd(32),
    `${f.roundTripMeanUs} / ${f.roundTripP50Us} / ${f.roundTripP99Us}`.padEnd(30),
    String(f.appendMBps).padEnd(16),
    String(f.readRangeMBps),
  );
}
const any = Object.values(results)[0];
console.log(`(${any.roundTrips} round trips of app_dirs; ${any.totalBytes / 2 ** 20} MiB in 4 MiB pieces; the window's clock has millisecond steps, so its p50/p99 are coarse)`);
