// Any failure turned into an EngineError with a kind a person can act on.
import {
  DEFAULT_MESSAGES,
  EngineError,
  FILE_CORRUPT_PATTERN,
  UNSUPPORTED_PATTERN,
  type EngineErrorKind,
} from "./engine-error";

const MISSING =
  /no such file|enoent|does not exist|cannot open|can't open|failed to open|file not found|permission denied|not found at/;
const OOM = /out of memory|std::bad_alloc|bad_alloc|cannot allocate memory|enomem|lowmemorykiller|\boom\b/;
const BACKEND = /vulkan|opencl|\bmetal\b|\bcuda\b|hexagon|\bhtp\b|\bgpu\b|adreno|\bmali\b|backend|accelerator|ggml_backend|device lost/;
const ALLOC =
  /failed to allocate|alloc(ation)? failed|mmap failed|not enough memory|insufficient memory|couldn't allocate|could not allocate/;

export function classifyError(message: string): EngineErrorKind {
  const t = message.toLowerCase();
  if (MISSING.test(t)) return "file_missing";
  if (FILE_CORRUPT_PATTERN.test(t)) return "file_corrupt";
  if (OOM.test(t)) return "out_of_memory";
  if (BACKEND.test(t)) return "engine_failure";
  if (UNSUPPORTED_PATTERN.test(t)) return "unsupported";
  if (ALLOC.test(t)) return "out_of_memory";
  return "engine_failure";
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function toEngineError(error: unknown): EngineError {
  if (error instanceof EngineError) return error;
  const message = messageOf(error);
  const kind = classifyError(message);
  return new EngineError(kind, DEFAULT_MESSAGES[kind], { raw: message, cause: error });
}
