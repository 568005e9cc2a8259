import { describe, expect, it, vi } from "vitest";
import { DEFAULT_CHUNKING, chunkDocument, chunkDocumentInSlices, chunkId, sentencesOf } from "./chunker";

const words = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `w${from + i}`);

describe("sentences", () => {
  it("ends at . ! ? … with closing quotes, keeps decimals, and marks each line's first", () => {
    expect(sentencesOf('He said "Go!" Then 3.5 km. Really?! Yes…\nNew line without end')).toEqual([
      { text: 'He said "Go!"', startsLine: true },
      { text: "Then 3.5 km.", startsLine: false },
      { text: "Really?!", startsLine: false },
      { text: "Yes…", startsLine: false },
      { text: "New line without end", startsLine: true },
    ]);
  });
});

describe("words of a sentence", () => {
  it("ends no sentence at a dot inside a word, so a chunk keeps B.V., e.g. and web names as written", () => {
    const text = "Signed by Norvane B.V., Amsterdam, and Acme S.A.! See velmora.app (v2.1), e.g. here. Then 3.5 km.";
    expect(sentencesOf(text).map((s) => s.text)).toEqual(["Signed by Norvane B.V., Amsterdam, and Acme S.A.!", "See velmora.app (v2.1), e.g.", "here.", "Then 3.5 km."]);
    expect(chunkDocument("d1", [{ label: "p. 1", text }])[0]?.text).toBe(text);
  });
});

describe("chunks", () => {
  it("cuts one 250-word sentence into 90-word pieces with 20 words of overlap", () => {
    const chunks = chunkDocument("d1", [{ label: "p. 1", text: `${words(1, 250).join(" ")}.` }]);
    const expected = [
      words(1, 90).join(" "),
      words(71, 180).join(" "),
      `${words(161, 180).join(" ")}\n${words(181, 250).join(" ")}.`,
    ];
    expect(chunks.map((c) => c.text)).toEqual(expected);
    expect(chunks.map((c) => [c.ordinal, c.label, c.words])).toEqual([
      [0, "p. 1", 90],
      [1, "p. 1", 110],
      [2, "p. 1", 90],
    ]);
  });

  it("joins two short lines with a line break and no space around it", () => {
    const [only] = chunkDocument("d1", [{ label: "Start", text: "First line here.\nSecond line here." }]);
    expect(only?.text).toBe("First line here.\nSecond line here.");
  });

  it("keeps whole sentences to 90 new words, overlaps within a unit only, and never starts with a break", () => {
    const sentence = (n: number, start: number) => `${words(start, start + n - 1).join(" ")}.`;
    const unit = [sentence(50, 1), sentence(30, 51), `\n${sentence(40, 81)}`, sentence(10, 121)].join(" ");
    const chunks = chunkDocument("d1", [
      { label: "A", text: unit },
      { label: "B", text: "Short one." },
    ]);
    expect(chunks.map((c) => c.label)).toEqual(["A", "A", "B"]);
    // 50 + 30 fit; the next 40 would pass 90, so a new chunk starts with the last 20 words.
    expect(chunks[0]!.text).toBe(`${sentence(50, 1)} ${sentence(30, 51)}`);
    expect(chunks[1]!.text.startsWith("w61")).toBe(true);
    expect(chunks[1]!.text).toContain("w80.\nw81");
    expect(chunks[2]!.text).toBe("Short one.");
    for (const c of chunks) expect(c.text.startsWith("\n")).toBe(false);
    expect(chunks.map((c) => c.ordinal)).toEqual([0, 1, 2]);
  });

  it("names each chunk by the hash of its document, place and text", () => {
    const [c] = chunkDocument("abc", [{ label: "x", text: "Hello there." }]);
    expect(c?.id).toBe(chunkId("abc", 0, "Hello there."));
    expect(c?.id).toMatch(/^[0-9a-f]{16}$/);
    // SHA-256("abc:0:Hello there.") begins so.
    expect(chunkId("abc", 0, "Hello there.")).toBe("dae08e569950c390");
  });
});

describe("chunking in slices", () => {
  it("makes the same chunks as in one go, giving the UI its turns on the way", async () => {
    const units = Array.from({ length: 40 }, (_, u) => ({
      label: `p. ${u + 1}`,
      text: Array.from({ length: 30 }, (_, s) => `Sentence ${s} of page ${u} says the rent is due on day ${s + 1}.`).join(" "),
    }));
    const whole = chunkDocument("doc", units, DEFAULT_CHUNKING);
    // A clock that moves a millisecond per reading: a slice ends every few sentences.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => ++now);
    let turns = 0;
    try {
      const sliced = await chunkDocumentInSlices("doc", units, DEFAULT_CHUNKING, async () => void turns++);
      expect(sliced).toEqual(whole);
    } finally {
      clock.mockRestore();
    }
    expect(turns).toBeGreaterThan(0);
  });
});

describe("a whole file on one line", () => {
  it("is cut into chunks of the target size without running out of stack or time", () => {
    const words = 300_000;
    const text = Array.from({ length: words }, (_, i) => `w${i}`).join(" ");
    const chunks = chunkDocument("doc", [{ label: "part 1", text }]);
    // Pieces of the target size while more than the maximum is left, then the rest.
    const { targetWords, maxWords } = DEFAULT_CHUNKING;
    expect(chunks).toHaveLength(Math.ceil((words - maxWords) / targetWords) + 1);
    expect(chunks[0]!.text.split(" ")).toHaveLength(DEFAULT_CHUNKING.targetWords);
    expect(chunks.at(-1)!.text.endsWith(`w${words - 1}`)).toBe(true);
  });
});
