import { describe, expect, it } from "vitest";
import { SseParser } from "./sse";

const bytes = (s: string): Uint8Array => new TextEncoder().encode(s);

function feed(pieces: Array<string | Uint8Array>): string[] {
  const p = new SseParser();
  const out: string[] = [];
  for (const piece of pieces) out.push(...p.push(typeof piece === "string" ? bytes(piece) : piece));
  out.push(...p.flush());
  return out;
}

describe("server-sent events", () => {
  it.each<[string, Array<string | Uint8Array>, string[]]>([
    ["whole events", ['data: {"a":1}\n\ndata: [DONE]\n\n'], ['{"a":1}', "[DONE]"]],
    ["an event split across reads", ["da", "ta: x", "yz\n", "\n"], ["xyz"]],
    ["CRLF split between reads", ["data: a\r", "\n\r\n", "data: b\r\n\r\n"], ["a", "b"]],
    ["lone CR line ends", ["data: a\r\rdata: b\r\r"], ["a", "b"]],
    ["several data lines joined", ["data: one\ndata:two\nid: 3\n\n"], ["one\ntwo"]],
    ["only one leading space removed", ["data:   x\n\n"], ["  x"]],
    ["an event without data yields nothing", [": comment\nevent: ping\n\ndata: y\n\n"], ["y"]],
    ["a last event without its blank line", ["data: a\n\ndata: tail"], ["a", "tail"]],
    ["a blank remainder is dropped", ["data: a\n\n  \n"], ["a"]],
  ])("%s", (_name, pieces, expected) => {
    expect(feed(pieces)).toEqual(expected);
  });

  it("keeps a character whose bytes are split between reads", () => {
    const all = bytes("data: caf\u00e9 \u{1f600}\n\n");
    const cut = all.indexOf(0xc3) + 1;
    const emojiCut = all.indexOf(0xf0) + 2;
    expect(feed([all.slice(0, cut), all.slice(cut, emojiCut), all.slice(emojiCut)])).toEqual(["caf\u00e9 \u{1f600}"]);
  });
});

describe("server-sent events with their names", () => {
  it("names each event, \"message\" when it has none, and skips comments", () => {
    const p = new SseParser();
    const frames = [
      ...p.pushFrames(bytes(": keep-alive\n\nevent: ready\ndata: {}\n\nevent: engine-chunk\ndata: {\"requestId\":\"r\"}\n\n")),
      ...p.pushFrames(bytes("data: plain\n\nevent: net-chunk\nda")),
      ...p.pushFrames(bytes("ta: x\n\n")),
    ];
    expect(frames).toEqual([
      { event: "ready", data: "{}" },
      { event: "engine-chunk", data: '{"requestId":"r"}' },
      { event: "message", data: "plain" },
      { event: "net-chunk", data: "x" },
    ]);
  });
});
