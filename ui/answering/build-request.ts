// The request the model gets for one answer: system prompt, the file block,
// and as much recent history as fits beside the answer's reserve.
import type { Message } from "../data/conversation-types";
import type { ChatMessage, ContentPart } from "../inference";
import type { ChatProfile } from "./chat-profiles";
import {
  BASE_SYSTEM_PROMPT,
  FILE_BLOCK_ANSWER,
  FILE_BLOCK_RULES,
  IMAGE_ONLY_TEXT,
  IMAGE_PLACEHOLDER,
  attachedFileLine,
} from "./texts";

export interface RequestOptions {
  systemPrompt: string | null;
  messageOverheadTokens: number;
  keepHistoryImages: boolean;
}

/** A piece of a user's file, as the document service finds it. */
export interface Passage {
  documentId: string;
  file: string;
  label: string;
  text: string;
}

export interface BuiltRequest {
  messages: ChatMessage[];
  droppedMessages: number;
  estimatedPromptTokens: number;
  needsVision: boolean;
}

/** A cheap stand-in for the tokenizer: 3.2 characters per token. */
export function estimateTokens(text: string): number {
  return Math.ceil(text.length / 3.2);
}

export function systemPromptText(configured: string | null | undefined): string {
  return configured ?? BASE_SYSTEM_PROMPT;
}

/** The two messages that hand the model the passages it must answer from. */
export function buildFileBlock(passages: readonly Passage[]): ChatMessage[] {
  const rules = FILE_BLOCK_RULES.map((r) => `- ${r}`).join("\n");
  const sections = passages.map((p) => `=== ${p.file}${p.label !== "" ? `, ${p.label}` : ""} ===\n${p.text}`);
  return [
    { role: "user", content: `${rules}\n\n${sections.join("\n\n")}` },
    { role: "assistant", content: FILE_BLOCK_ANSWER },
  ];
}

function inHistory(m: Message): boolean {
  if (m.status === "failed") return false;
  return m.parts.some((p) => (p.type === "text" && p.text !== "") || p.type === "image" || p.type === "document");
}

function toChatMessage(m: Message, sendImages: boolean, replacement: string | undefined): ChatMessage {
  let lines: string[] = [];
  const images: ContentPart[] = [];
  for (const part of m.parts) {
    if (part.type === "text") lines.push(part.text);
    else if (part.type === "document") lines.push(attachedFileLine(part.name));
    else if (part.type === "image") images.push({ type: "image", path: part.path });
  }
  if (replacement !== undefined) lines = [replacement];
  if (sendImages && images.length > 0) {
    const text = lines.some((l) => l.trim() !== "") ? lines.join("\n") : IMAGE_ONLY_TEXT;
    return { role: m.role, content: [{ type: "text", text }, ...images] };
  }
  return { role: m.role, content: [...lines, ...images.map(() => IMAGE_PLACEHOLDER)].join("\n") };
}

function messageCost(m: ChatMessage, overhead: number, imageTokens: number): number {
  if (typeof m.content === "string") return overhead + estimateTokens(m.content);
  let cost = overhead;
  for (const p of m.content) cost += p.type === "text" ? estimateTokens(p.text) : imageTokens;
  return cost;
}

export interface TrimResult {
  kept: ChatMessage[];
  dropped: number;
  estimatedPromptTokens: number;
}

/**
 * Keeps whole turns from the newest back. The newest turn always goes, even
 * over budget; the first older turn that does not fit ends the walk, so the
 * kept history never has a hole in it.
 */
export function trimHistory(
  history: readonly ChatMessage[],
  budget: number,
  fixedCost: number,
  costOf: (m: ChatMessage) => number,
): TrimResult {
  const starts: number[] = [];
  history.forEach((m, i) => {
    if (i === 0 || m.role === "user") starts.push(i);
  });
  let keepFrom = history.length;
  let used = 0;
  for (let t = starts.length - 1; t >= 0; t--) {
    const from = starts[t] as number;
    const cost = history.slice(from, keepFrom).reduce((sum, m) => sum + costOf(m), 0);
    const newest = keepFrom === history.length;
    if (!newest && used + cost > budget) break;
    used += cost;
    keepFrom = from;
  }
  return { kept: history.slice(keepFrom), dropped: keepFrom, estimatedPromptTokens: fixedCost + used };
}

export function buildChatRequest(input: {
  messages: readonly Message[];
  profile: ChatProfile;
  contextTokens: number;
  options: RequestOptions;
  /** Takes the place of the last user message's text. */
  replacementText?: string;
  extra?: readonly ChatMessage[];
}): BuiltRequest {
  const { profile, options } = input;
  const overhead = options.messageOverheadTokens;
  const system = systemPromptText(options.systemPrompt);
  const extra = input.extra ?? [];

  const stored = input.messages.filter(inHistory);
  let lastUser = -1;
  stored.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  const history = stored.map((m, i) =>
    toChatMessage(
      m,
      options.keepHistoryImages || i === stored.length - 1,
      i === lastUser ? input.replacementText : undefined,
    ),
  );

  const costOf = (m: ChatMessage): number => messageCost(m, overhead, profile.imageMaxTokens);
  const fixed = estimateTokens(system) + overhead + extra.reduce((sum, m) => sum + costOf(m), 0);
  const budget = input.contextTokens - profile.answerReserveTokens - fixed;
  const trimmed = trimHistory(history, budget, fixed, costOf);

  return {
    messages: [{ role: "system", content: system }, ...extra, ...trimmed.kept],
    droppedMessages: trimmed.dropped,
    estimatedPromptTokens: trimmed.estimatedPromptTokens,
    needsVision: trimmed.kept.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === "image")),
  };
}
