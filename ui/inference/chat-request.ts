// What a chat request holds, how it is checked before anything is sent, and
// the exact body the engine receives (images inline as data URLs).
import { encodeBase64 } from "../bridge";
import { EngineError } from "./engine-error";

export type ChatRole = "system" | "user" | "assistant";
export type ContentPart = { type: "text"; text: string } | { type: "image"; path: string };
export interface ChatMessage {
  role: ChatRole;
  content: string | ContentPart[];
}

export interface Thinking {
  enabled: boolean;
  budgetTokens?: number;
}

export interface Sampling {
  temperature: number;
  topP: number;
  topK: number;
  minP: number;
  presencePenalty: number;
  repetitionPenalty: number;
  seed?: number;
}

export interface ChatRequest {
  messages: ChatMessage[];
  thinking: Thinking;
  sampling: Sampling;
  maxTokens: number;
  stop?: string[];
}

/** Files the image step reads; paths are inside the app data. */
export interface ImageFiles {
  stat(path: string): Promise<{ size: number } | null>;
  read(path: string, size: number): Promise<Uint8Array>;
}

export const MAX_IMAGE_BYTES = 26_214_400;

const hasImage = (request: ChatRequest): boolean =>
  Array.isArray(request.messages) &&
  request.messages.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === "image"));

/**
 * The first reason the request cannot be sent, or null. `loaded`, `running`
 * and `vision` describe the engine at the moment of the call.
 */
export function validateChatRequest(
  request: ChatRequest,
  engine: { loaded: boolean; running: boolean; vision: boolean },
): EngineError | null {
  if (!engine.loaded) return new EngineError("not_loaded", "No chat model is loaded.");
  if (engine.running) return new EngineError("busy", "A generation is already running.");
  const thinking = (request as { thinking?: unknown }).thinking;
  if (typeof thinking !== "object" || thinking === null || typeof (thinking as { enabled?: unknown }).enabled !== "boolean") {
    return new EngineError("invalid_request", "Every chat request must set thinking explicitly.");
  }
  const sampling = (request as { sampling?: unknown }).sampling;
  if (typeof sampling !== "object" || sampling === null) {
    return new EngineError("invalid_request", "Every chat request must set sampling explicitly.");
  }
  if (hasImage(request) && !engine.vision) {
    return new EngineError("invalid_request", "The request has an image but the vision projector is not loaded.");
  }
  return null;
}

/** A file path from a part's path or file:// URL. */
export function imageFilePath(path: string): string {
  if (!path.startsWith("file://")) return path;
  let p = path.slice("file://".length);
  try {
    p = decodeURIComponent(p);
  } catch {
    // A stray % stays as written.
  }
  if (/^\/[A-Za-z]:/.test(p)) p = p.slice(1);
  return p;
}

export function sniffImageType(bytes: Uint8Array): string {
  const at = (i: number): number => bytes[i] ?? -1;
  if (bytes.length >= 8 && at(0) === 137 && at(1) === 80 && at(2) === 78 && at(3) === 71) return "image/png";
  if (at(0) === 255 && at(1) === 216 && at(2) === 255) return "image/jpeg";
  const ascii = (from: number, text: string): boolean => [...text].every((c, i) => at(from + i) === c.charCodeAt(0));
  if (ascii(0, "RIFF") && ascii(8, "WEBP")) return "image/webp";
  if (ascii(0, "GIF")) return "image/gif";
  return "image/jpeg";
}

export async function imageDataUrl(files: ImageFiles, path: string): Promise<string> {
  const file = imageFilePath(path);
  const unreadable = (cause: unknown): EngineError =>
    new EngineError("file_missing", "An image file of the message could not be read.", { cause });
  let stat: { size: number } | null;
  try {
    stat = await files.stat(file);
  } catch (e) {
    throw unreadable(e);
  }
  if (stat === null) throw new EngineError("file_missing", "An image file of the message is missing.");
  if (stat.size > MAX_IMAGE_BYTES) {
    throw new EngineError("invalid_request", "An image of the message is too large.", { raw: `${stat.size} bytes` });
  }
  let bytes: Uint8Array;
  try {
    bytes = await files.read(file, stat.size);
  } catch (e) {
    throw unreadable(e);
  }
  return `data:${sniffImageType(bytes)};base64,${encodeBase64(bytes)}`;
}

type BodyContent = string | Array<{ type: "text"; text: string } | { type: "image_url"; image_url: { url: string } }>;

async function contentOf(files: ImageFiles, content: ChatMessage["content"]): Promise<BodyContent> {
  if (typeof content === "string") return content;
  if (!content.some((p) => p.type === "image")) {
    return content.map((p) => (p.type === "text" ? p.text : "")).join("\n");
  }
  const out: Exclude<BodyContent, string> = [];
  for (const part of content) {
    if (part.type === "text") {
      out.push({ type: "text", text: part.text });
      continue;
    }
    // Two pictures back to back get a line between them: the engine cannot reuse a
    // cached prompt that ends between two pictures ("Chunk not found"), and keeps failing.
    if (out.at(-1)?.type === "image_url") out.push({ type: "text", text: "\n" });
    out.push({ type: "image_url", image_url: { url: await imageDataUrl(files, part.path) } });
  }
  return out;
}

/** The body of POST /v1/chat/completions. */
export async function buildChatBody(request: ChatRequest, files: ImageFiles): Promise<Record<string, unknown>> {
  const messages: Array<{ role: ChatRole; content: BodyContent }> = [];
  for (const m of request.messages) messages.push({ role: m.role, content: await contentOf(files, m.content) });
  const s = request.sampling;
  const body: Record<string, unknown> = {
    messages,
    stream: true,
    timings_per_token: true,
    max_tokens: request.maxTokens,
    temperature: s.temperature,
    top_p: s.topP,
    top_k: s.topK,
    min_p: s.minP,
    presence_penalty: s.presencePenalty,
    repeat_penalty: s.repetitionPenalty,
  };
  if (s.seed !== undefined) body.seed = s.seed;
  if (request.stop && request.stop.length > 0) body.stop = request.stop;
  body.chat_template_kwargs = { enable_thinking: request.thinking.enabled };
  body.reasoning_format = request.thinking.enabled ? "auto" : "none";
  if (request.thinking.enabled && request.thinking.budgetTokens !== undefined) {
    body.thinking_budget_tokens = request.thinking.budgetTokens;
  }
  body.cache_prompt = true;
  return body;
}

/** A message's text alone: text parts joined by line feeds. */
export function textOf(content: ChatMessage["content"]): string {
  if (typeof content === "string") return content;
  return content.filter((p): p is { type: "text"; text: string } => p.type === "text").map((p) => p.text).join("\n");
}
