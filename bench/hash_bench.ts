// Verification of a 1 GiB file of random bytes through the app's file hasher over the
// real host's file commands (8 MiB reads in 16 MiB steps, as the download manager
// verifies), against sha256sum of the same file in the same run: from Node over the
// host's bus, in headless Chromium (browser mode) and in the window (WebKitGTK under
// Xvfb). Each also times the reads alone and its SHA-256 alone. The file is in the
// page cache for every reader. Prints figures; never fails on a number.
//   VELMORA_BIN=build-x/velmora npx vite-node bench/hash_bench.ts [MiB]   (default 1024)
import { linkSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { DownloadBenchOptions } from "../ui/screens/start/download-bench";
import { GIB, browserFigures, load, mbps, nodeFigures, randomFile, report, startBenchHost, timed, windowFigures } from "./download-page";

const NAME = "hash-bench.bin";
const STAGE_BYTES = 256 * 1024 * 1024;
const SIZE = process.argv[2] ? Number(process.argv[2]) * 1024 * 1024 : GIB;

async function main(): Promise<void> {
  const host = await startBenchHost();
  const windowRoot = mkdtempSync(join(tmpdir(), "velmora-hash-window-"));
  try {
    const path = join(host.appRoot, "tmp", NAME);
    const { sha256 } = randomFile(path, SIZE);
    const options: DownloadBenchOptions = { hash: { name: NAME, sha256 }, stageBytes: STAGE_BYTES };
    console.log(`${SIZE / 1024 / 1024} MiB (${SIZE} bytes) of random bytes; MB/s are 10^6 bytes a second; this machine has 2 cores.`);

    for (const run of [1, 2]) {
      const sum = timed("sha256sum", [path]);
      const same = sum.stdout.startsWith(sha256) ? "same digest" : "A DIFFERENT DIGEST";
      console.log(`sha256sum, run ${run}: ${mbps(SIZE, sum.seconds * 1000)} (${sum.seconds.toFixed(2)} s, CPU ${sum.cpuSeconds.toFixed(1)} s, ${same}; ${load()})`);
    }

    report("Node over the host's bus", await nodeFigures(host, options));
    report("headless Chromium, browser mode", await browserFigures(host, options));

    // The same bytes for the window, without a second gigabyte on disk.
    mkdirSync(join(windowRoot, "Velmora", "tmp"), { recursive: true });
    linkSync(path, join(windowRoot, "Velmora", "tmp", NAME));
    report("the window", await windowFigures(windowRoot, options));
  } finally {
    rmSync(windowRoot, { recursive: true, force: true });
    await host.stop();
  }
}

await main();
