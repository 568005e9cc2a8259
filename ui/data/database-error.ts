import { NativeError } from "../bridge";

/** A failure the database engine reported; the message is the engine's text. */
export class DatabaseError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "DatabaseError";
  }
}

/** `edb` failures of the database commands become DatabaseError; anything else passes unchanged. */
export function toDatabaseError(error: unknown): unknown {
  if (error instanceof NativeError && error.code === "edb") return new DatabaseError(error.detail, { cause: error });
  return error;
}
