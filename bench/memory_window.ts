// Memory of the app in the window 12 s after start-up, no model loaded: the
// proportional set size (PSS, shared pages split among their users) of the host
// and each web view process, read from /proc/<pid>/smaps_rollup. Prints figures;
// never fails on a number.
//   scripts/in-keyring.sh npx vite-node bench/memory_window.ts
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { velmoraBinary } from "../e2e/support/host";
import { markSetupDoneIn } from "../e2e/support/setup-done";

const SETTLE_MS = 12_000;
const KINDS: Record<string, string> = { velmora: "host", WebKitWebProces: "web process", WebKitNetworkPr: "network process", WebKitGPUProces: "GPU process" };

function children(of: number): number[] {
  const out: number[] = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === of) out.push(Number(pid));
    } catch {
      // gone
    }
  }
  return out;
}

/** Every process under `root`, with its name and PSS in bytes. */
interface ProcessMemory {
  pid: number;
  name: string;
  pss: number;
  /** Its parts: private and shared memory of the process's own, mapped files (libraries), shared memory. */
  anon: number;
  file: number;
  shmem: number;
}

function tree(root: number): ProcessMemory[] {
  const out: ProcessMemory[] = [];
  const walk = (pid: number): void => {
    try {
      const name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const field = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0) * 1024;
      out.push({ pid, name, pss: field("Pss"), anon: field("Pss_Anon"), file: field("Pss_File"), shmem: field("Pss_Shmem") });
    } catch {
      return;
    }
    for (const child of children(pid)) walk(child);
  };
  walk(root);
  return out;
}

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "velmora-memory-"));
  await markSetupDoneIn(root);
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x860x24", velmoraBinary], {
    env: { ...process.env, LOCALAPPDATA: root, VELMORA_WEB_CONSOLE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  try {
    let out = "";
    await new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the app did not start:\n${out}`)), 120_000);
      const onData = (d: Buffer) => {
        out += d.toString();
        if (out.includes("velmora app: ready")) {
          clearTimeout(timer);
          resolve();
        }
      };
      child.stdout.on("data", onData);
      child.stderr.on("data", onData);
    });
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const host = tree(child.pid!).find((p) => p.name === "velmora");
    if (!host) throw new Error("the host process was not found");
    const processes = tree(host.pid);
    const byKind = new Map<string, ProcessMemory>();
    for (const p of processes) {
      const kind = KINDS[p.name] ?? p.name;
      const sum = byKind.get(kind) ?? { ...p, pss: 0, anon: 0, file: 0, shmem: 0 };
      byKind.set(kind, { ...sum, pss: sum.pss + p.pss, anon: sum.anon + p.anon, file: sum.file + p.file, shmem: sum.shmem + p.shmem });
    }
    const total = [...byKind.values()].reduce((a, b) => a + b.pss, 0);
    const mb = (b: number) => (b / 1e6).toFixed(1);
    console.log(`Memory (PSS) ${SETTLE_MS / 1000} s after start-up in the window, no model loaded: ${mb(total)} MB`);
    for (const [kind, m] of byKind) {
      console.log(`  ${kind.padEnd(16)} ${mb(m.pss).padStart(6)} MB (anonymous ${mb(m.anon)}, files ${mb(m.file)}, shared memory ${mb(m.shmem)})`);
    }
  } finally {
    process.kill(-child.pid!);
    rmSync(root, { recursive: true, force: true });
  }
}

await main();
