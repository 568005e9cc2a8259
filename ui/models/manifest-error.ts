export type ManifestErrorCode =
  | "not_an_object"
  | "unknown_field"
  | "missing_field"
  | "wrong_type"
  | "bad_value"
  | "inconsistent_chunks"
  | "unsupported_schema"
  | "bad_base_url"
  | "duplicate";

export class ManifestError extends Error {
  readonly code: ManifestErrorCode;
  readonly reason: string;

  constructor(code: ManifestErrorCode, reason: string) {
    super(`manifest invalid: ${reason}`);
    this.name = "ManifestError";
    this.code = code;
    this.reason = reason;
  }
}
