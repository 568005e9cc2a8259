import type { FilePort, NativeBridge } from "../../bridge";
import { createHttpAdapter, type HttpAdapter } from "../http-adapter";
import { systemClock } from "./clock";
import { DownloadManager } from "./download-manager";
import { createFileHasher, type FileHasher } from "./file-hasher";
import { pageHashWorkers } from "./hash-workers";
import { networkOf } from "./network";

/** Hashing steps of the program's download manager, and the reads each is made of. */
export const APP_VERIFY_BLOCK_BYTES = 16 * 1024 * 1024;
export const APP_HASH_READ_BYTES = 8 * 1024 * 1024;

/** The file hasher the program checks model files with: on the page's hashing workers where they run. */
export function appFileHasher(fs: FilePort): FileHasher {
  return pageHashWorkers()?.fileHasher(fs, APP_HASH_READ_BYTES) ?? createFileHasher(fs, { blockBytes: APP_HASH_READ_BYTES });
}

/** The download manager as the program runs it, over the host's fetch and file commands. */
export function createAppDownloadManager(bridge: NativeBridge, fs: FilePort, dir: string, http: HttpAdapter = createHttpAdapter(bridge)): DownloadManager {
  return new DownloadManager(
    {
      fs,
      http,
      clock: systemClock,
      device: { network: async () => networkOf(await bridge.netStatus()) },
      // A desktop does not sleep in the middle of a download.
      wakeLock: { acquire: () => () => undefined },
      dir,
      fileHasher: () => appFileHasher(fs),
    },
    { verifyBlockBytes: APP_VERIFY_BLOCK_BYTES },
  );
}
