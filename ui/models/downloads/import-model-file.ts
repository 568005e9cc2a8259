import { FileSystemError, type FilePort } from "../../bridge";
import { IMPORT_TEXTS, ImportError, TEXTS, withMargin } from "./errors";
import type { FileHasher } from "./file-hasher";
import { pathsFor, removePartial, trimDir, writeMarker } from "./inspect";
import type { ImportProgress } from "./types";

/** Bytes per copy step. */
export const COPY_BLOCK_BYTES = 4_194_304;

const GGUF_MAGIC = [71, 71, 85, 70];
const SAFE_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;

export interface ImportTarget {
  name: string;
  sizeBytes: number;
  sha256: string;
}

export interface ImportModelFileArgs {
  fs: FilePort;
  dir: string;
  source: string;
  file: ImportTarget;
  newHasher: () => FileHasher;
  /** Bytes per hashing step. */
  hashBlockBytes: number;
  signal?: AbortSignal;
  onProgress?: (p: ImportProgress) => void;
}

const yieldToUi = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/** Copies a model file the user already has into the models folder, checked like a download. */
export async function importModelFile(args: ImportModelFileArgs): Promise<{ path: string }> {
  const { fs, source, file, signal, onProgress } = args;
  const dir = trimDir(args.dir);
  const paths = pathsFor(dir, file.name);
  const checkAbort = (): void => {
    if (signal?.aborted) throw new ImportError("cancelled", IMPORT_TEXTS.cancelled);
  };

  let touched = false;
  let hasher: FileHasher | null = null;
  try {
    checkAbort();
    // The name becomes a path in the models folder.
    if (!SAFE_NAME.test(file.name) || file.name.includes("..")) {
      throw new ImportError("io_error", `invalid download file ${file.name}: unsafe name`);
    }
    const stat = await fs.stat(source);
    if (stat === null) throw new ImportError("source_missing", IMPORT_TEXTS.sourceMissing);
    if (stat.size !== file.sizeBytes) throw new ImportError("wrong_size", IMPORT_TEXTS.wrongSize(stat.size, file.sizeBytes));
    const head = await fs.readRange(source, 0, 4);
    if (head.length < 4 || GGUF_MAGIC.some((b, i) => head[i] !== b)) throw new ImportError("not_gguf", IMPORT_TEXTS.notGguf);
    await fs.mkdirp(dir);
    const free = await fs.freeBytes(dir);
    const needed = withMargin(file.sizeBytes);
    if (free < needed) throw new ImportError("storage_full", TEXTS.notEnoughStorage(needed, free));

    // From here on a failure must not leave a half copy behind.
    touched = true;
    await removePartial(fs, paths);
    let copied = 0;
    while (copied < file.sizeBytes) {
      checkAbort();
      const bytes = await fs.readRange(source, copied, Math.min(COPY_BLOCK_BYTES, file.sizeBytes - copied));
      if (bytes.length === 0) throw new ImportError("wrong_size", IMPORT_TEXTS.endedEarly);
      await fs.append(paths.part, bytes);
      copied += bytes.length;
      onProgress?.({ bytes: copied, totalBytes: file.sizeBytes, stage: "copying" });
      await yieldToUi();
    }
    const copy = await fs.stat(paths.part);
    if (copy === null || copy.size !== file.sizeBytes) throw new ImportError("io_error", IMPORT_TEXTS.copySize);

    hasher = args.newHasher();
    let hashed = 0;
    while (hashed < file.sizeBytes) {
      checkAbort();
      const n = await hasher.updateFromFile(paths.part, hashed, Math.min(args.hashBlockBytes, file.sizeBytes - hashed));
      if (n === 0) throw new ImportError("io_error", IMPORT_TEXTS.copyEnded);
      hashed += n;
      onProgress?.({ bytes: hashed, totalBytes: file.sizeBytes, stage: "checking" });
    }
    if ((await hasher.digestHex()) !== file.sha256) throw new ImportError("wrong_hash", IMPORT_TEXTS.wrongHash);
    await fs.rename(paths.part, paths.file);
    await writeMarker(fs, paths, file);
    return { path: paths.file };
  } catch (e) {
    if (touched) await removePartial(fs, paths).catch(() => undefined);
    if (e instanceof ImportError) throw e;
    if (e instanceof FileSystemError && e.code === "ENOSPC") throw new ImportError("storage_full", IMPORT_TEXTS.outOfStorage);
    const message = e instanceof Error && e.message ? e.message : IMPORT_TEXTS.copyFailed;
    throw new ImportError("io_error", message);
  } finally {
    hasher?.dispose();
  }
}
