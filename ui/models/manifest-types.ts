export const MODEL_IDS = ["core", "pro", "embed"] as const;
export const ROLES = ["chat", "embedding"] as const;
export const FILE_KINDS = ["model", "vision_projector", "embedder"] as const;

export type ModelId = (typeof MODEL_IDS)[number];
export type ModelRole = (typeof ROLES)[number];
export type FileKind = (typeof FILE_KINDS)[number];

export interface ManifestFile {
  kind: FileKind;
  name: string;
  path: string;
  size_bytes: number;
  sha256: string;
  quant?: string;
  chunk_size?: number;
  chunk_sha256?: string[];
  /** Absent means true. */
  required?: boolean;
}

export interface ManifestModel {
  id: ModelId;
  role: ModelRole;
  display_name: string;
  version: string;
  default?: boolean;
  min_ram_gb?: number;
  context_default?: number;
  context_max?: number;
  thinking_default?: boolean;
  files: ManifestFile[];
}

export interface ManifestSignature {
  alg: "ed25519";
  key_id: string;
  value: string;
}

export interface Manifest {
  schema_version: 1;
  manifest_version: number;
  generated_at: string;
  expires_at?: string;
  min_app_version?: string;
  base_url: string;
  models: ManifestModel[];
  signature: ManifestSignature;
}

/** One file for the download manager. */
export interface DownloadFile {
  name: string;
  url: string;
  sizeBytes: number;
  sha256: string;
  chunkSize?: number;
  chunkSha256?: string[];
  /** Lower downloads first. */
  priority: number;
}
