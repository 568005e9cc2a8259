// The one error type of the inference client, and the text rules that decide
// its kind: classification of engine output, out-of-memory exit codes, path
// redaction and the log tail attached to raw details.

export type EngineErrorKind =
  | "file_missing"
  | "file_corrupt"
  | "out_of_memory"
  | "engine_failure"
  | "unsupported"
  | "invalid_request"
  | "busy"
  | "not_loaded";

export const DEFAULT_MESSAGES: Readonly<Record<EngineErrorKind, string>> = {
  file_missing: "The model file is missing.",
  file_corrupt: "The model file is damaged.",
  out_of_memory: "There is not enough free memory to load the model.",
  engine_failure: "The inference engine could not start the model.",
  unsupported: "This model is not supported by the inference engine.",
  invalid_request: "The request is not valid.",
  busy: "An answer is already being written.",
  not_loaded: "No model is loaded.",
};

export interface EngineErrorOptions {
  raw?: string;
  cause?: unknown;
}

export class EngineError extends Error {
  readonly kind: EngineErrorKind;
  readonly raw: string | undefined;

  constructor(kind: EngineErrorKind, message: string = DEFAULT_MESSAGES[kind], options: EngineErrorOptions = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = "EngineError";
    this.kind = kind;
    this.raw = options.raw;
  }
}

export function isEngineError(value: unknown): value is EngineError {
  return value instanceof EngineError;
}

// Shared by the engine-log classification and the manager's error conversion.
export const FILE_MISSING_PATTERN =
  /no such file|enoent|does not exist|cannot open|can't open|failed to open|file not found|not found at|\benoent\b/;
export const FILE_CORRUPT_PATTERN =
  /invalid magic|bad magic|not a (valid )?gguf|gguf.*(invalid|corrupt|truncat|unexpected|bad)|file is too small|premature end|unexpected end of file|failed to read|read error|checksum|tensor.*(out of bounds|data offset|offset)|corrupt/;
const LOG_OOM_PATTERN =
  /out of memory|std::bad_alloc|bad_alloc|cannot allocate memory|not enough memory|insufficient memory|failed to allocate|unable to allocate|alloc(ation)? failed|couldn't allocate|could not allocate|mmap failed|not enough space in the (page|paging) file|0xc0000017/;
export const UNSUPPORTED_PATTERN =
  /unknown model architecture|unsupported|unrecognized|not supported|unknown (tensor|key)|missing required|vocab/;

/** The kind an engine's own text points at; `engine_failure` when nothing tells. */
export function classifyEngineLog(text: string): EngineErrorKind {
  const t = text.toLowerCase();
  if (FILE_MISSING_PATTERN.test(t)) return "file_missing";
  if (FILE_CORRUPT_PATTERN.test(t)) return "file_corrupt";
  if (LOG_OOM_PATTERN.test(t)) return "out_of_memory";
  if (UNSUPPORTED_PATTERN.test(t)) return "unsupported";
  return "engine_failure";
}

// 0xC0000017 (no memory) and 0xC000012D (commitment limit), signed or not.
const OOM_EXIT_CODES = new Set([-1073741801, -1073741523, 3221225495, 3221225773]);

export function isOutOfMemoryExit(code: number): boolean {
  return OOM_EXIT_CODES.has(code);
}

/** Hides where files live: only the last path segment survives. */
export function redactPaths(text: string): string {
  return text
    .replace(/file:\/\/\/?[^\s"']*/g, (m) => `<file>/${lastSegment(m)}`)
    .replace(/(?<![A-Za-z])[A-Za-z]:[\\/][^\s"',;)|]*/g, (m) => `<path>/${lastSegment(m)}`)
    .replace(/\/(?:home|root|tmp|Users|mnt|var|opt)\/[^\s"',;)|]*/g, (m) => `<path>/${lastSegment(m)}`);
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

/** The message, then the last `count` log lines under a heading. */
export function withLogTail(message: string, lines: readonly string[], count = 40): string {
  if (lines.length === 0) return message;
  const k = Math.min(count, lines.length);
  return `${message}\n--- engine log (last ${k} lines) ---\n${lines.slice(-count).join("\n")}`;
}
