import type { EngineRecord, SysInfo } from "../bridge";

export interface ThreadPlan {
  threads: number;
  mask: null;
  strict: false;
  bigCores: number[];
  source: "homogeneous";
  reason: string;
}

const plural = (n: number, word: string): string => `${n} ${word}${n === 1 ? "" : "s"}`;

/** One thread per physical core, at least 2 and at most 4. */
export function planThreads(info: Pick<SysInfo, "physicalCores" | "logicalCores"> | null): ThreadPlan {
  const physical = info?.physicalCores ?? 0;
  const logical = info?.logicalCores ?? 4;
  const t = physical > 0 ? physical : Math.max(1, Math.floor(logical / 2));
  const threads = Math.min(4, Math.max(2, t));
  return {
    threads,
    mask: null,
    strict: false,
    bigCores: [],
    source: "homogeneous",
    reason: `x86 computer with ${plural(t, "physical core")}: ${plural(threads, "thread")} (one per physical core, at least 2 and at most 4), no pinning.`,
  };
}

/** Stops every engine still running; returns how many were asked to stop. */
export async function stopAllEngines(bridge: {
  engineStatus(): Promise<EngineRecord[]>;
  engineStop(id: string): Promise<void>;
}): Promise<number> {
  let engines: EngineRecord[];
  try {
    engines = await bridge.engineStatus();
  } catch {
    return 0;
  }
  const live = engines.filter((e) => e.state !== "exited");
  await Promise.all(live.map((e) => bridge.engineStop(e.id).catch(() => undefined)));
  return live.length;
}
