import type { DownloadFile, FileKind, Manifest, ManifestFile } from "./manifest-types";

const KIND_ORDER: Record<FileKind, number> = { model: 0, vision_projector: 1, embedder: 2 };

/** A file's URL: the base URL without trailing slashes, then its path. */
export function fileUrl(manifest: Manifest, file: ManifestFile): string {
  const base = manifest.base_url.replace(/\/+$/, "");
  return file.path.startsWith("/") ? base + file.path : `${base}/${file.path}`;
}

/**
 * The files to download for a model, with the embedding model's files added
 * (search needs them beside any chat model), in kind order.
 */
export function downloadFilesFor(manifest: Manifest, modelId: string): DownloadFile[] {
  const model = manifest.models.find((m) => m.id === modelId);
  if (!model) throw new Error(`the manifest has no model "${modelId}"`);
  const embed = modelId === "embed" ? undefined : manifest.models.find((m) => m.id === "embed");
  const files = [...model.files, ...(embed?.files ?? [])].filter((f) => f.required !== false);
  // Array.prototype.sort is stable, so the concatenation order holds within a kind.
  files.sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind]);
  return files.map((f, priority) => {
    const out: DownloadFile = { name: f.name, url: fileUrl(manifest, f), sizeBytes: f.size_bytes, sha256: f.sha256, priority };
    if (f.chunk_size !== undefined && f.chunk_sha256 !== undefined) {
      out.chunkSize = f.chunk_size;
      out.chunkSha256 = [...f.chunk_sha256];
    }
    return out;
  });
}
