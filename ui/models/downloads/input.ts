import type { DownloadFile } from "../manifest-types";

const NAME = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const SHA256 = /^[0-9a-f]{64}$/;

function reasonFor(f: DownloadFile): string | null {
  if (typeof f !== "object" || f === null) return "unsafe name";
  if (typeof f.name !== "string" || !NAME.test(f.name) || f.name.includes("..")) return "unsafe name";
  if (typeof f.url !== "string" || !f.url.startsWith("https://")) return "url must be https";
  if (!Number.isSafeInteger(f.sizeBytes) || f.sizeBytes <= 0) return "size must be a positive integer";
  if (typeof f.sha256 !== "string" || !SHA256.test(f.sha256)) return "sha256 must be 64 lowercase hex characters";
  if (typeof f.priority !== "number" || !Number.isFinite(f.priority)) return "priority must be a number";
  if ((f.chunkSize === undefined) !== (f.chunkSha256 === undefined)) return "chunkSize and chunkSha256 go together";
  if (f.chunkSize !== undefined && f.chunkSha256 !== undefined) {
    if (!Number.isSafeInteger(f.chunkSize) || f.chunkSize <= 0) return "chunkSize must be a positive integer";
    if (!Array.isArray(f.chunkSha256) || f.chunkSha256.length !== Math.ceil(f.sizeBytes / f.chunkSize)) {
      return "chunk hash count does not match the size";
    }
  }
  return null;
}

/** Refuses the whole list before anything is touched when one file is unusable. */
export function checkDownloadFiles(files: readonly DownloadFile[]): void {
  for (const f of files) {
    const reason = reasonFor(f);
    if (reason !== null) throw new Error(`invalid download file ${String((f as Partial<DownloadFile> | null)?.name)}: ${reason}`);
  }
}
