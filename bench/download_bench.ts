// Download of a 1 GiB file of random bytes from the development distribution host on
// loopback (HTTPS, port 8443), in the same run:
//   curl from this machine (the reference),
//   the app's download manager from Node over the host's bus (no page),
//   the same manager in the download-bench page, headless Chromium (browser mode),
//   the same page in the window (WebKitGTK under Xvfb).
// Each run also drains one fetch of the file through net_fetch without disk or hash,
// and times fs_append and the page's SHA-256 alone, to show where the time goes.
// Prints figures; never fails on a number.
//   VELMORA_BIN=build-x/velmora npx vite-node bench/download_bench.ts [MiB]   (default 1024)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDistHost } from "../e2e/support/dist-host";
import type { DownloadFile } from "../ui/models/manifest-types";
import type { DownloadBenchOptions } from "../ui/screens/start/download-bench";
import { CHUNK_BYTES, GIB, browserFigures, load, mbps, nodeFigures, randomFile, report, startBenchHost, timed, tlsDir, windowFigures } from "./download-page";

const NAME = "download-bench.bin";
const STAGE_BYTES = 256 * 1024 * 1024;
const SIZE = process.argv[2] ? Number(process.argv[2]) * 1024 * 1024 : GIB;

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), "velmora-download-bench-"));
  try {
    const site = join(work, "site");
    const digests = randomFile(join(site, "bench", NAME), SIZE);
    const dist = await startDistHost({ site, tls: tlsDir(), port: 8443 });
    try {
      const url = `${dist.url}bench/${NAME}`;
      const file: DownloadFile = { name: NAME, url, sizeBytes: SIZE, sha256: digests.sha256, chunkSize: CHUNK_BYTES, chunkSha256: digests.chunkSha256, priority: 0 };
      const options: DownloadBenchOptions = { rawUrl: url, files: [file], stageBytes: STAGE_BYTES, removeAfter: true };
      console.log(`${SIZE / 1024 / 1024} MiB (${SIZE} bytes) of random bytes from ${url}, 64 MiB chunks; MB/s are 10^6 bytes a second; this machine has 2 cores.`);

      const out = join(work, "curl.bin");
      for (const run of [1, 2]) {
        const curl = timed("curl", ["-sS", "--cacert", join(tlsDir(), "ca-cert.pem"), "-o", out, "-w", "%{size_download}", url]);
        const got = Number(curl.stdout.trim());
        console.log(`curl, run ${run}: ${mbps(got, curl.seconds * 1000)} (${curl.seconds.toFixed(2)} s, ${got} bytes, CPU ${curl.cpuSeconds.toFixed(1)} s; ${load()})`);
        rmSync(out, { force: true });
      }

      const host = await startBenchHost();
      try {
        report("Node over the host's bus", await nodeFigures(host, options));
        report("headless Chromium, browser mode", await browserFigures(host, options));
      } finally {
        await host.stop();
      }

      const windowRoot = mkdtempSync(join(tmpdir(), "velmora-download-window-"));
      try {
        report("the window", await windowFigures(windowRoot, options));
      } finally {
        rmSync(windowRoot, { recursive: true, force: true });
      }
    } finally {
      await dist.stop();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
