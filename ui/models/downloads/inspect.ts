import type { FilePort } from "../../bridge";

/** What a name needs on disk: the file, its partial download, and their side files. */
export interface FilePaths {
  file: string;
  part: string;
  sidecar: string;
  marker: string;
}

export function pathsFor(dir: string, name: string): FilePaths {
  const file = `${dir}/${name}`;
  return { file, part: `${file}.part`, sidecar: `${file}.part.json`, marker: `${file}.verified.json` };
}

/** The folder without trailing slashes. */
export function trimDir(dir: string): string {
  return dir.replace(/[\\/]+$/, "");
}

export interface Expected {
  sizeBytes: number;
  sha256: string;
}

interface SideRecord {
  size: number;
  sha256: string;
  completedBytes?: number;
}

async function readRecord(fs: FilePort, path: string, withBytes: boolean): Promise<SideRecord | null> {
  const text = await fs.readText(path);
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.size !== "number" || typeof r.sha256 !== "string") return null;
  if (withBytes && typeof r.completedBytes !== "number") return null;
  return r as unknown as SideRecord;
}

const matches = (r: SideRecord | null, e: Expected): boolean => r !== null && r.size === e.sizeBytes && r.sha256 === e.sha256;

export function writeSidecar(fs: FilePort, paths: FilePaths, e: Expected, completedBytes: number): Promise<void> {
  return fs.writeText(paths.sidecar, JSON.stringify({ size: e.sizeBytes, sha256: e.sha256, completedBytes }));
}

export function writeMarker(fs: FilePort, paths: FilePaths, e: Expected): Promise<void> {
  return fs.writeText(paths.marker, JSON.stringify({ size: e.sizeBytes, sha256: e.sha256 }));
}

export async function removePartial(fs: FilePort, paths: FilePaths): Promise<void> {
  await fs.remove(paths.part);
  await fs.remove(paths.sidecar);
}

export type Inspection =
  | { kind: "ready" }
  | { kind: "partial"; bytes: number }
  | { kind: "discarded" }
  | { kind: "none" };

/** Works out what an earlier run left for a file, tidying what cannot be used. */
export async function inspect(fs: FilePort, dir: string, name: string, e: Expected): Promise<Inspection> {
  const paths = pathsFor(dir, name);
  const [whole, partStat] = await Promise.all([fs.stat(paths.file), fs.stat(paths.part)]);
  let part = partStat;
  if (whole !== null && whole.size === e.sizeBytes) {
    const marker = await readRecord(fs, paths.marker, false);
    if (matches(marker, e)) return { kind: "ready" };
    if (marker === null && part === null) {
      // Complete but unproven: hand it back to the worker, which only hashes it.
      await fs.rename(paths.file, paths.part);
      await writeSidecar(fs, paths, e, e.sizeBytes);
      part = { size: e.sizeBytes };
    }
  }
  const sidecar = await readRecord(fs, paths.sidecar, true);
  if (part !== null) {
    if (!matches(sidecar, e)) {
      // Without a matching sidecar nothing says these bytes belong to this file.
      await removePartial(fs, paths);
      return { kind: "discarded" };
    }
    if (part.size > e.sizeBytes) {
      await fs.truncate(paths.part, e.sizeBytes);
      return { kind: "partial", bytes: e.sizeBytes };
    }
    return { kind: "partial", bytes: part.size };
  }
  await fs.remove(paths.sidecar);
  return { kind: "none" };
}
