import { promises as fsp } from "node:fs";
import { dirname, join } from "node:path";
import { FileSystemError, type FilePort } from "../../../bridge";

/** A file port over real files in a folder, with the host's error codes and a count of calls in flight. */
export interface RealFilePort extends FilePort {
  /** Calls not yet answered: lets a test know when the manager is waiting on something else. */
  pending(): number;
  /** Calls made per operation name. */
  readonly calls: Map<string, number>;
}

export interface RealFilePortOptions {
  /** Free bytes to report instead of the volume's. */
  freeBytes?: () => number;
  /** A failure to raise instead of this append, or null to let it through. */
  appendFault?: (path: string, bytes: Uint8Array) => FileSystemError | null;
}

function mapError(e: unknown): unknown {
  const code = (e as NodeJS.ErrnoException | null)?.code;
  const message = e instanceof Error ? e.message : String(e);
  if (code === "ENOENT") return new FileSystemError("ENOENT", message, { cause: e });
  if (code === "ENOSPC") return new FileSystemError("ENOSPC", message, { cause: e });
  return new FileSystemError("EIO", message, { cause: e });
}

const isMissing = (e: unknown): boolean => (e as NodeJS.ErrnoException | null)?.code === "ENOENT";

export function createRealFilePort(options: RealFilePortOptions = {}): RealFilePort {
  let inFlight = 0;
  const calls = new Map<string, number>();
  async function run<T>(name: string, body: () => Promise<T>): Promise<T> {
    inFlight += 1;
    calls.set(name, (calls.get(name) ?? 0) + 1);
    try {
      return await body();
    } catch (e) {
      throw e instanceof FileSystemError ? e : mapError(e);
    } finally {
      inFlight -= 1;
    }
  }
  let tmpSeq = 0;

  return {
    calls,
    pending: () => inFlight,
    exists: (path) =>
      run("exists", async () => {
        try {
          await fsp.stat(path);
          return true;
        } catch (e) {
          if (isMissing(e)) return false;
          throw e;
        }
      }),
    stat: (path) =>
      run("stat", async () => {
        try {
          const s = await fsp.stat(path);
          return s.isFile() ? { size: s.size } : null;
        } catch (e) {
          if (isMissing(e)) return null;
          throw e;
        }
      }),
    readRange: (path, offset, length) =>
      run("readRange", async () => {
        if (length <= 0) return new Uint8Array(0);
        const h = await fsp.open(path, "r");
        try {
          const buf = new Uint8Array(length);
          let got = 0;
          while (got < length) {
            const { bytesRead } = await h.read(buf, got, length - got, offset + got);
            if (bytesRead === 0) break;
            got += bytesRead;
          }
          return buf.subarray(0, got);
        } finally {
          await h.close();
        }
      }),
    append: (path, bytes) =>
      run("append", async () => {
        const fault = options.appendFault?.(path, bytes) ?? null;
        if (fault) throw fault;
        await fsp.mkdir(dirname(path), { recursive: true });
        await fsp.appendFile(path, bytes);
      }),
    truncate: (path, size) =>
      run("truncate", async () => {
        const h = await fsp.open(path, "r+");
        try {
          if ((await h.stat()).size > size) await h.truncate(size);
        } finally {
          await h.close();
        }
      }),
    writeText: (path, text) =>
      run("writeText", async () => {
        await fsp.mkdir(dirname(path), { recursive: true });
        const tmp = join(dirname(path), `.${path.split("/").pop()}.${(tmpSeq++).toString(16).padStart(12, "0")}.tmp`);
        await fsp.writeFile(tmp, text, { flag: "wx" });
        await fsp.rename(tmp, path);
      }),
    readText: (path) =>
      run("readText", async () => {
        try {
          return await fsp.readFile(path, "utf8");
        } catch (e) {
          if (isMissing(e)) return null;
          throw e;
        }
      }),
    remove: (path) =>
      run("remove", async () => {
        try {
          await fsp.unlink(path);
        } catch (e) {
          if (!isMissing(e)) throw e;
        }
      }),
    removeDir: (path) => run("removeDir", () => fsp.rm(path, { recursive: true, force: true })),
    rename: (from, to) => run("rename", () => fsp.rename(from, to)),
    mkdirp: (path) => run("mkdirp", async () => void (await fsp.mkdir(path, { recursive: true }))),
    list: (path) =>
      run("list", async () => {
        try {
          const names = await fsp.readdir(path);
          return names.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
        } catch (e) {
          const code = (e as NodeJS.ErrnoException).code;
          if (code === "ENOENT" || code === "ENOTDIR") return [];
          throw e;
        }
      }),
    freeBytes: (path) =>
      run("freeBytes", async () => {
        if (options.freeBytes) return options.freeBytes();
        const s = await fsp.statfs(path);
        return s.bavail * s.bsize;
      }),
  };
}
