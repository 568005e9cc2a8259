import { describe, expect, it } from "vitest";
import type { Message, MessagePart } from "../data";
import { buildChatRequest, buildFileBlock, estimateTokens, trimHistory } from "./build-request";
import { CHAT_PROFILES } from "./chat-profiles";
import { BASE_SYSTEM_PROMPT } from "./texts";

let seq = 0;
function msg(role: Message["role"], parts: MessagePart[] | string, status: Message["status"] = "complete"): Message {
  seq++;
  return {
    id: `m${seq}`,
    threadId: "t",
    role,
    parts: typeof parts === "string" ? [{ type: "text", text: parts }] : parts,
    reasoning: "",
    status,
    modelLabel: null,
    modelId: null,
    createdAt: seq,
    metricsId: null,
  };
}

const options = { systemPrompt: null, messageOverheadTokens: 8, keepHistoryImages: false };
const build = (messages: Message[], contextTokens = 4096, more: Partial<Parameters<typeof buildChatRequest>[0]> = {}) =>
  buildChatRequest({ messages, profile: CHAT_PROFILES.core, contextTokens, options, ...more });

describe("token estimate", () => {
  it.each([
    ["", 0],
    ["abc", 1],
    ["abcd", 2],
    ["x".repeat(32), 10],
    ["x".repeat(33), 11],
  ])("%j costs %d", (text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens);
  });
});

describe("history trimming", () => {
  // Costs are the message lengths, so the budget arithmetic is visible.
  const cost = (m: { content: unknown }) => String(m.content).length;
  const u = (n: number) => ({ role: "user" as const, content: "u".repeat(n) });
  const a = (n: number) => ({ role: "assistant" as const, content: "a".repeat(n) });

  it("keeps the newest turn even when it alone is over budget", () => {
    const r = trimHistory([u(5), a(5), u(50), a(50)], 10, 7, cost);
    expect(r.kept).toEqual([u(50), a(50)]);
    expect(r.dropped).toBe(2);
    expect(r.estimatedPromptTokens).toBe(107);
  });

  it("stops at a long older turn even when a still older short one would fit", () => {
    const r = trimHistory([u(1), a(1), u(40), a(40), u(5), a(5)], 30, 0, cost);
    expect(r.kept).toEqual([u(5), a(5)]);
    expect(r.dropped).toBe(4);
  });

  it("keeps older turns while they fit, counting a leading answer as a turn", () => {
    const r = trimHistory([a(3), u(4), a(4), u(5)], 16, 0, cost);
    expect(r.kept).toEqual([a(3), u(4), a(4), u(5)]);
    expect(r.dropped).toBe(0);
    const tight = trimHistory([a(3), u(4), a(4), u(5)], 15, 0, cost);
    expect(tight.dropped).toBe(1);
  });
});

describe("the request built from stored messages", () => {
  it("sends the system prompt and history as plain strings", () => {
    const r = build([msg("user", "Hello"), msg("assistant", "Hi!"), msg("user", "How are you?")]);
    expect(r.messages).toEqual([
      { role: "system", content: BASE_SYSTEM_PROMPT },
      { role: "user", content: "Hello" },
      { role: "assistant", content: "Hi!" },
      { role: "user", content: "How are you?" },
    ]);
    expect(r.needsVision).toBe(false);
    // Fixed cost (system prompt + overhead) plus 8 + estimate per message.
    const expected = estimateTokens(BASE_SYSTEM_PROMPT) + 8 + (8 + 2) + (8 + 1) + (8 + 4);
    expect(r.estimatedPromptTokens).toBe(expected);
  });

  it("leaves out failed answers and answers that never got text", () => {
    const r = build([msg("user", "One"), msg("assistant", "broken", "failed"), msg("user", "Two"), msg("assistant", "", "interrupted")]);
    expect(r.messages.slice(1)).toEqual([
      { role: "user", content: "One" },
      { role: "user", content: "Two" },
    ]);
  });

  it("sends images only with the newest message and a placeholder for earlier ones", () => {
    const r = build([
      msg("user", [{ type: "text", text: "Look" }, { type: "image", path: "/a/1.png" }]),
      msg("assistant", "A cat."),
      msg("user", [{ type: "image", path: "/a/2.png" }]),
    ]);
    expect(r.messages[1]).toEqual({ role: "user", content: "Look\n[An image was attached here.]" });
    expect(r.messages[3]).toEqual({
      role: "user",
      content: [
        { type: "text", text: "Describe this photo." },
        { type: "image", path: "/a/2.png" },
      ],
    });
    expect(r.needsVision).toBe(true);
  });

  it("keeps every image when asked to", () => {
    const r = build(
      [msg("user", [{ type: "image", path: "/a/1.png" }]), msg("assistant", "ok"), msg("user", "and now?")],
      4096,
      { options: { ...options, keepHistoryImages: true } },
    );
    expect(r.messages[1]?.content).toEqual([
      { type: "text", text: "Describe this photo." },
      { type: "image", path: "/a/1.png" },
    ]);
  });

  it("names attached documents and lets a replacement take the last question's place", () => {
    const doc = { type: "document" as const, documentId: "d1", name: "lease.pdf", sizeBytes: 10, pages: 2 };
    const r = build([msg("user", [{ type: "text", text: "first" }, doc]), msg("assistant", "ok"), msg("user", [doc])], 4096, {
      replacementText: "Summarize this document in a few sentences.",
    });
    expect(r.messages[1]).toEqual({ role: "user", content: "first\n(File attached: lease.pdf)" });
    expect(r.messages[3]).toEqual({ role: "user", content: "Summarize this document in a few sentences." });
  });

  it("places the file block after the system prompt and counts it in the fixed cost", () => {
    const block = buildFileBlock([{ documentId: "d", file: "a.txt", label: "", text: "x".repeat(3200) }]);
    const history = [msg("user", "y".repeat(320)), msg("assistant", "z".repeat(320)), msg("user", "last")];
    const without = build(history, 2400);
    const withBlock = build(history, 2400, { extra: block });
    expect(without.droppedMessages).toBe(0);
    // The block leaves no room for the older turn beside the answer reserve.
    expect(withBlock.droppedMessages).toBe(2);
    expect(withBlock.messages.map((m) => m.role)).toEqual(["system", "user", "assistant", "user"]);
  });
});

describe("the file block", () => {
  it("lists the rules, then one section per passage with its label when there is one", () => {
    const [user, assistant] = buildFileBlock([
      { documentId: "d", file: "lease.pdf", label: "page 2", text: "Rent is due monthly." },
      { documentId: "e", file: "notes.txt", label: "", text: "Bring keys." },
    ]);
    const content = String(user?.content);
    expect(content.startsWith("- Here are files from the person.")).toBe(true);
    expect(content.split("\n").filter((l) => l.startsWith("- "))).toHaveLength(5);
    expect(content.endsWith("\n\n=== lease.pdf, page 2 ===\nRent is due monthly.\n\n=== notes.txt ===\nBring keys.")).toBe(true);
    expect(assistant).toEqual({ role: "assistant", content: "Understood. I will answer only from these files." });
  });
});
