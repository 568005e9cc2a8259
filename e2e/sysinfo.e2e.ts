// App and system information through the real host, against the system's own tools.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./support/browser";
import { startHost, velmoraBinary, type RunningHost } from "./support/host";
import { invokeCommand, type Envelope } from "./support/ipc";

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

function invoke(command: string, args: object = {}): Promise<Envelope> {
  return invokeCommand(host, command, args);
}

// The engine installed beside the host, as app_info must describe it.
const buildInfo = join(dirname(velmoraBinary), "engine", "BUILD_INFO.txt");
const engine = existsSync(buildInfo)
  ? `${readFileSync(buildInfo, "utf8").split("\n")[0]!.trim().slice(0, 160)} (own build)`
  : undefined;

const sh = (command: string) => execFileSync("sh", ["-c", command], { encoding: "utf8" }).trim();

describe("app and system information", () => {
  it("answers app_info for this build", async () => {
    expect(await invoke("app_info")).toEqual({
      ok: true,
      value: { version: "1.0.0", platform: "linux", arch: "x86_64", keyStore: "the system keyring (Secret Service)", ...(engine ? { engine } : {}) },
    });
  });

  it("reports this machine's memory, processors and system", async () => {
    const { ok, value } = await invoke("sys_info");
    expect(ok).toBe(true);
    const info = value as Record<string, unknown>;
    const memTotalKib = Number(/^MemTotal:\s+(\d+) kB/m.exec(readFileSync("/proc/meminfo", "utf8"))![1]);
    expect(info.totalMemoryBytes).toBe(memTotalKib * 1024);
    expect(info.totalMemoryBytes).toBe(Number(sh("free -b | awk '/^Mem:/ {print $2}'")));
    expect(info.availableMemoryBytes).toBeGreaterThan(0);
    expect(info.logicalCores).toBe(Number(sh("getconf _NPROCESSORS_ONLN")));
    expect(info.physicalCores).toBe(cores());
    expect(info.osName).toBe(sh('. /etc/os-release && printf %s "$NAME"'));
    expect(info.osVersion).toBe(sh('. /etc/os-release && printf %s "$VERSION_ID"'));
    expect(info.arch).toBe("x86_64");
    expect(info.cpuBrand).toMatch(/^\S+( \S+)*$/);
    const features = info.cpuFeatures as string[];
    const kernelFlags = new Set(sh("grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2").split(/\s+/));
    // Every x86-64 processor has SSE2; AVX2 is listed exactly when the kernel lists it.
    expect(features[0]).toBe("sse2");
    expect(features.includes("avx2")).toBe(kernelFlags.has("avx2"));
  });

  it("measures the process tree with a peak that never falls", async () => {
    const first = (await invoke("sys_process_memory")).value as { rssBytes: number; peakRssBytes: number };
    const hostRss = Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${host.process.pid}/status`, "utf8"))![1]);
    expect(first.rssBytes).toBeGreaterThan(0);
    // The host has no children yet: its own figure, give or take what moved meanwhile.
    expect(Math.abs(first.rssBytes - hostRss * 1024)).toBeLessThan(16 * 1024 * 1024);
    expect(first.peakRssBytes).toBeGreaterThanOrEqual(first.rssBytes);
    const second = (await invoke("sys_process_memory")).value as { rssBytes: number; peakRssBytes: number };
    expect(second.peakRssBytes).toBeGreaterThanOrEqual(first.peakRssBytes);
  });

  it("answers sys_free_bytes for the nearest existing folder, inside the app data only", async () => {
    await invoke("app_dirs");
    const { value } = await invoke("sys_free_bytes", { path: "imports/not-yet/file.bin" });
    const df = Number(sh(`df -B1 --output=avail '${join(host.appRoot, "imports")}' | tail -1`));
    expect(Math.abs((value as number) - df)).toBeLessThan(64 * 1024 * 1024);
    expect(await invoke("sys_free_bytes", { path: "../outside" })).toEqual({
      ok: false,
      error: "eaccess: path outside the app data",
    });
  });

  it("shows the figures on the start page", async () => {
    const page = await browser.newPage({ viewport: { width: 1180, height: 1000 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${host.url}#system`);
    await expect.poll(() => page.getByTestId("sys-cores").textContent()).toBe(
      `${sh("getconf _NPROCESSORS_ONLN")} logical, ${cores()} physical`,
    );
    expect(await page.getByTestId("sys-app").textContent()).toBe("Velmora 1.0.0 (linux, x86_64)");
    expect(await page.getByTestId("sys-engine").textContent()).toBe(engine ?? "not installed");
    expect(await page.getByTestId("sys-os").textContent()).toContain(sh('. /etc/os-release && printf %s "$NAME"'));
    expect(await page.getByTestId("sys-memory").textContent()).toMatch(/^\d+\.\d GiB total, \d+\.\d GiB available$/);
    expect(await page.getByTestId("sys-features").textContent()).toMatch(/^sse2/);
    await expect.poll(() => page.getByTestId("round-trip-status").textContent(), { timeout: 20_000 }).toBe(
      "Round trip complete.",
    );
    await page.screenshot({ path: join("test-results", "start-page-sysinfo.png"), fullPage: true });
    expect(errors).toEqual([]);
    await page.close();
  });
});

function cores(): number {
  return new Set(sh("lscpu -p=CORE,SOCKET | grep -v '^#'").split("\n")).size;
}
