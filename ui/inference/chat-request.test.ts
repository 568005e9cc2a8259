import { describe, expect, it } from "vitest";
import { buildChatBody, imageDataUrl, imageFilePath, sniffImageType, validateChatRequest, type ChatRequest, type ImageFiles } from "./chat-request";

const sampling = { temperature: 0.7, topP: 0.9, topK: 40, minP: 0.05, presencePenalty: 0, repetitionPenalty: 1.1 };
const request = (over: Partial<ChatRequest> = {}): ChatRequest => ({
  messages: [{ role: "user", content: "Hi" }],
  thinking: { enabled: false },
  sampling,
  maxTokens: 64,
  ...over,
});
const ready = { loaded: true, running: false, vision: false };

const PNG = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 0]);
function files(map: Record<string, Uint8Array | "broken">): ImageFiles & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    stat: async (p) => {
      const f = map[p];
      if (f === "broken") throw new Error("EIO");
      return f ? { size: f.length } : null;
    },
    read: async (p) => {
      reads.push(p);
      const f = map[p];
      if (!f || f === "broken") throw new Error("gone");
      return f;
    },
  };
}

describe("chat request validation", () => {
  it.each<[string, unknown, { loaded: boolean; running: boolean; vision: boolean }, string | null]>([
    ["a complete request", request(), ready, null],
    ["no model", request(), { ...ready, loaded: false }, "not_loaded: No chat model is loaded."],
    ["an answer running", request(), { ...ready, running: true }, "busy: A generation is already running."],
    ["no thinking, no sampling", { messages: [], maxTokens: 1 }, ready, "invalid_request: Every chat request must set thinking explicitly."],
    ["thinking as a string", request({ thinking: { enabled: "yes" as unknown as boolean } }), ready, "invalid_request: Every chat request must set thinking explicitly."],
    ["no sampling", { ...request(), sampling: undefined }, ready, "invalid_request: Every chat request must set sampling explicitly."],
    [
      "an image without the projector",
      request({ messages: [{ role: "user", content: [{ type: "image", path: "a.png" }] }] }),
      ready,
      "invalid_request: The request has an image but the vision projector is not loaded.",
    ],
  ])("%s", (_name, req, engine, expected) => {
    const e = validateChatRequest(req as ChatRequest, engine);
    expect(e === null ? null : `${e.kind}: ${e.message}`).toBe(expected);
  });
});

describe("chat request body", () => {
  it("carries sampling, thinking and the fixed fields exactly", async () => {
    const body = await buildChatBody(
      request({
        messages: [
          { role: "system", content: "Be brief." },
          { role: "user", content: [{ type: "text", text: "one" }, { type: "text", text: "two" }] },
        ],
        thinking: { enabled: true, budgetTokens: 300 },
        sampling: { ...sampling, seed: 7 },
        stop: ["</s>"],
      }),
      files({}),
    );
    expect(body).toEqual({
      messages: [
        { role: "system", content: "Be brief." },
        { role: "user", content: "one\ntwo" },
      ],
      stream: true,
      timings_per_token: true,
      max_tokens: 64,
      temperature: 0.7,
      top_p: 0.9,
      top_k: 40,
      min_p: 0.05,
      presence_penalty: 0,
      repeat_penalty: 1.1,
      seed: 7,
      stop: ["</s>"],
      chat_template_kwargs: { enable_thinking: true },
      reasoning_format: "auto",
      thinking_budget_tokens: 300,
      cache_prompt: true,
    });
  });

  it("leaves out seed, an empty stop list and the budget when thinking is off", async () => {
    const body = await buildChatBody(request({ stop: [], thinking: { enabled: false, budgetTokens: 300 } }), files({}));
    expect(body).not.toHaveProperty("seed");
    expect(body).not.toHaveProperty("stop");
    expect(body).not.toHaveProperty("thinking_budget_tokens");
    expect(body.reasoning_format).toBe("none");
    expect(body.chat_template_kwargs).toEqual({ enable_thinking: false });
  });

  it("sends images inline in part order, typed by their bytes not their name", async () => {
    const f = files({ "/srv/attachments/photo.jpg": PNG });
    const body = await buildChatBody(
      request({ messages: [{ role: "user", content: [{ type: "text", text: "What is this?" }, { type: "image", path: "file:///srv/attachments/photo.jpg" }] }] }),
      f,
    );
    expect((body.messages as Array<{ content: unknown }>)[0]!.content).toEqual([
      { type: "text", text: "What is this?" },
      { type: "image_url", image_url: { url: `data:image/png;base64,${Buffer.from(PNG).toString("base64")}` } },
    ]);
  });

  it("puts a line between two pictures in a row, never before the first or after the last", async () => {
    const f = files({ "/a.png": PNG, "/b.png": PNG });
    const body = await buildChatBody(
      request({ messages: [{ role: "user", content: [{ type: "text", text: "Compare" }, { type: "image", path: "/a.png" }, { type: "image", path: "/b.png" }] }] }),
      f,
    );
    const url = `data:image/png;base64,${Buffer.from(PNG).toString("base64")}`;
    expect((body.messages as Array<{ content: unknown }>)[0]!.content).toEqual([
      { type: "text", text: "Compare" },
      { type: "image_url", image_url: { url } },
      { type: "text", text: "\n" },
      { type: "image_url", image_url: { url } },
    ]);
  });
});

describe("images", () => {
  it.each([
    ["file:///C:/Users/a%20b/x.png", "C:/Users/a b/x.png"],
    ["file:///home/a/x%zz.png", "/home/a/x%zz.png"],
    ["attachments/x.png", "attachments/x.png"],
  ])("%s is read from %s", (url, path) => {
    expect(imageFilePath(url)).toBe(path);
  });

  it.each<[string, number[], string]>([
    ["png", [137, 80, 78, 71, 13, 10, 26, 10], "image/png"],
    ["a png signature too short", [137, 80, 78, 71], "image/jpeg"],
    ["jpeg", [255, 216, 255, 224], "image/jpeg"],
    ["webp", [...Buffer.from("RIFF"), 0, 0, 0, 0, ...Buffer.from("WEBPVP8 ")], "image/webp"],
    ["gif", [...Buffer.from("GIF89a")], "image/gif"],
    ["unknown", [1, 2, 3], "image/jpeg"],
  ])("sniffs %s", (_name, b, mime) => {
    expect(sniffImageType(new Uint8Array(b))).toBe(mime);
  });

  it.each<[string, Record<string, Uint8Array | "broken">, string]>([
    ["missing", {}, "file_missing: An image file of the message is missing."],
    ["unreadable", { "a.png": "broken" }, "file_missing: An image file of the message could not be read."],
    ["too large", { "a.png": new Uint8Array(26_214_401) }, "invalid_request: An image of the message is too large."],
  ])("fails when %s", async (_name, map, expected) => {
    const f = files(map);
    const e = await imageDataUrl(f, "a.png").catch((x: { kind: string; message: string; raw?: string }) => x);
    expect(`${(e as { kind: string }).kind}: ${(e as { message: string }).message}`).toBe(expected);
    if (_name === "too large") {
      expect((e as { raw: string }).raw).toBe("26214401 bytes");
      expect(f.reads).toEqual([]);
    }
  });

  it("accepts an image of exactly the limit", async () => {
    const big = new Uint8Array(26_214_400);
    big.set(PNG);
    expect(await imageDataUrl(files({ "a.png": big }), "a.png")).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
  });
});
