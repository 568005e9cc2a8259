// The engine processes of a host, found through /proc by their command line, which
// names a model in the host's app data folder (under Wine the Windows command line;
// the host's own pids are Windows ones there, which /proc does not know).
import { readFileSync, readdirSync } from "node:fs";
import { hostPath } from "./host";

export interface EngineProcess {
  pid: number;
  cmdline: string;
  /** Start time in clock ticks since boot: a later engine has a larger one. */
  started: number;
}

function stat(pid: number): string[] | null {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The fields after the command name, which may itself hold spaces and parentheses.
    return text.slice(text.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

/** Running and not a zombie. */
export function alive(pid: number): boolean {
  const fields = stat(pid);
  return fields !== null && fields[0] !== "Z";
}

/** The live engines whose command line names `appRoot`, oldest first. */
export function enginesOf(appRoot: string): EngineProcess[] {
  const out: EngineProcess[] = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const pid = Number(d);
    try {
      const cmdline = readFileSync(`/proc/${d}/cmdline`, "utf8");
      if (!cmdline.includes("llama-server") || !cmdline.includes(hostPath(appRoot))) continue;
      const fields = stat(pid);
      if (fields === null || fields[0] === "Z") continue;
      // starttime is field 22 of stat, the 20th after the name.
      out.push({ pid, cmdline, started: Number(fields[19]) });
    } catch {
      // gone meanwhile
    }
  }
  return out.sort((a, b) => a.started - b.started || a.pid - b.pid);
}
