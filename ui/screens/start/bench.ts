// Command-bus figures measured from inside the page, so they include the shell's
// transport, the bridge and the host: round trips of a small direct command and
// file throughput through fs_append / fs_read_range.
import type { NativeBridge } from "../../bridge";

export interface BusFigures {
  roundTrips: number;
  roundTripMeanUs: number;
  roundTripP50Us: number;
  roundTripP99Us: number;
  chunkBytes: number;
  totalBytes: number;
  appendMBps: number;
  readRangeMBps: number;
}

const BENCH_FILE = "tmp/bus-bench.bin";

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] ?? 0;
}

export async function measureBus(bridge: NativeBridge, roundTrips = 2000, chunkBytes = 4 * 1024 * 1024, chunks = 32): Promise<BusFigures> {
  for (let i = 0; i < 50; i++) await bridge.appDirs(); // warm-up
  const times: number[] = [];
  const started = performance.now();
  for (let i = 0; i < roundTrips; i++) {
    const t0 = performance.now();
    await bridge.appDirs();
    times.push((performance.now() - t0) * 1000);
  }
  const elapsed = performance.now() - started;
  times.sort((a, b) => a - b);

  const chunk = new Uint8Array(chunkBytes);
  crypto.getRandomValues(chunk.subarray(0, 65536));
  for (let i = 65536; i < chunk.length; i++) chunk[i] = chunk[i % 65536]!;
  await bridge.fsRemove(BENCH_FILE);
  const a0 = performance.now();
  for (let i = 0; i < chunks; i++) await bridge.fsAppend(BENCH_FILE, chunk);
  const appendMs = performance.now() - a0;
  const r0 = performance.now();
  let read = 0;
  for (let i = 0; i < chunks; i++) read += (await bridge.fsReadRange(BENCH_FILE, i * chunkBytes, chunkBytes)).length;
  const readMs = performance.now() - r0;
  await bridge.fsRemove(BENCH_FILE);
  const total = chunkBytes * chunks;
  if (read !== total) throw new Error(`read ${read} bytes of ${total}`);

  return {
    roundTrips,
    roundTripMeanUs: Math.round((elapsed * 1000) / roundTrips),
    roundTripP50Us: Math.round(percentile(times, 50)),
    roundTripP99Us: Math.round(percentile(times, 99)),
    chunkBytes,
    totalBytes: total,
    appendMBps: Math.round((total / 1e6 / (appendMs / 1000)) * 10) / 10,
    readRangeMBps: Math.round((total / 1e6 / (readMs / 1000)) * 10) / 10,
  };
}

export async function runBenchPage(root: HTMLElement, bridge: NativeBridge): Promise<void> {
  const out = document.createElement("pre");
  out.setAttribute("data-testid", "bench");
  out.textContent = "Measuring…";
  root.replaceChildren(out);
  try {
    const figures = await measureBus(bridge);
    out.textContent = JSON.stringify(figures, null, 2);
    console.info(`velmora bench: ${JSON.stringify(figures)}`);
  } catch (error) {
    out.textContent = `Benchmark failed: ${String(error)}`;
    console.info(`velmora bench failed: ${String(error)}`);
  }
}
