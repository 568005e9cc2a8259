// An engine's HTTP error answer turned into what the user is told.
import { EngineError, classifyEngineLog } from "./engine-error";

export function httpError(status: number, body: string): EngineError {
  let message = body.slice(0, 400);
  let type: string | undefined;
  try {
    const parsed = JSON.parse(body) as unknown;
    const error = typeof parsed === "object" && parsed !== null ? (parsed as { error?: unknown }).error : undefined;
    if (typeof error === "object" && error !== null) {
      const e = error as { message?: unknown; type?: unknown };
      if (typeof e.message === "string") message = e.message;
      if (typeof e.type === "string") type = e.type;
    }
  } catch {
    // Not JSON: the body's start is the message.
  }
  const raw = `HTTP ${status}: ${message}`.slice(0, 500);
  if (type === "exceed_context_size_error") {
    return new EngineError("invalid_request", "The conversation does not fit into the context window.", { raw });
  }
  if (/is too large to process/i.test(message)) {
    return new EngineError("invalid_request", "The text is too long for the search model.", { raw });
  }
  // Engines of this release answer 500 here, older ones 400: the words decide.
  if ((status === 400 || status === 500) && /image input is not supported|mmproj/i.test(message)) {
    return new EngineError("invalid_request", "The request has an image but the vision projector is not loaded.", { raw });
  }
  const classified = classifyEngineLog(message);
  const kind = classified === "unsupported" ? "engine_failure" : classified;
  const text = status === 503 ? "The inference engine is not ready." : "The inference engine returned an error.";
  return new EngineError(kind, text, { raw });
}
