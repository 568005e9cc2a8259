export { ManifestError } from "./manifest-error";
export type { ManifestErrorCode } from "./manifest-error";
export type {
  DownloadFile,
  FileKind,
  Manifest,
  ManifestFile,
  ManifestModel,
  ManifestSignature,
  ModelId,
  ModelRole,
} from "./manifest-types";
export { parseManifest } from "./parse-manifest";
export { readManifestJson } from "./manifest-json";
export { canonicalJson } from "./canonical-json";
export { keyIdOf, verifyManifestSignature } from "./signature";
export type { SignatureCheck } from "./signature";
export { MIN_MEMORY_BYTES, checkManifestPolicy } from "./policy";
export type { PolicyCheck, PolicyCode, PolicyContext } from "./policy";
export { downloadFilesFor } from "./download-files";
export { NetworkError, TEXT_LIMIT_BYTES, abortError, createHttpAdapter, isAbortError } from "./http-adapter";
export type { HttpAdapter, NetBridge, NetworkErrorKind, RangeResponse } from "./http-adapter";
export { APP_VERSION, MANIFEST_DEADLINE_MS, acceptManifest, createCatalog, manifestUrl } from "./catalog";
export { builtInPublisher } from "./publisher";
export type {
  AcceptContext,
  AcceptResult,
  AcceptedVersionStore,
  Catalog,
  CatalogOptions,
  ManifestFailureReason,
  ManifestResult,
  Publisher,
} from "./catalog";
