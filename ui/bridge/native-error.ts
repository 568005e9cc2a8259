// A host error arrives as "code: message"; the shell's own rejections (unknown
// command, undecodable argument) carry no code and become "unknown".
const CODED = /^([a-z][a-z0-9_]*): ?([\s\S]*)$/;

export class NativeError extends Error {
  readonly code: string;
  readonly detail: string;

  constructor(code: string, detail: string, options?: { cause?: unknown }) {
    super(`${code}: ${detail}`, options);
    this.name = "NativeError";
    this.code = code;
    this.detail = detail;
  }

  /** Turns any rejection value of the transport into a NativeError. */
  static from(value: unknown): NativeError {
    if (value instanceof NativeError) return value;
    const text = textOf(value);
    const m = CODED.exec(text);
    const cause = typeof value === "string" ? undefined : value;
    if (m) return new NativeError(m[1] ?? "", m[2] ?? "", { cause });
    return new NativeError("unknown", text, { cause });
  }
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  // Some shells reject with a plain {message} record rather than an Error.
  if (typeof value === "object" && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** The error for a command result of the wrong shape. */
export function badResult(command: string, field?: string): NativeError {
  const where = field === undefined ? command : `${command} (${field})`;
  return new NativeError("badresult", `unexpected result from ${where}`);
}
