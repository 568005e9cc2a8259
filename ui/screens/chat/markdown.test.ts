import { describe, expect, it } from "vitest";
import { parseBlocks, parseInline, plainText, visibleAnswer } from "./markdown";

describe("answer markdown", () => {
  it("reads fences, headings, nested lists with continuation lines, quotes and rules", () => {
    const text = [
      "#### Deep heading",
      "- one",
      "  still one",
      "    - nested",
      "12) twelve",
      "> quoted",
      "***",
      "~~~py",
      "x = 1",
      "```",
      "~~~~",
      "after",
    ].join("\n");
    expect(parseBlocks(text)).toEqual([
      { kind: "heading", level: 3, text: "Deep heading" },
      { kind: "item", ordered: false, number: null, depth: 0, text: "one still one" },
      { kind: "item", ordered: false, number: null, depth: 2, text: "nested" },
      { kind: "item", ordered: true, number: 12, depth: 0, text: "twelve" },
      { kind: "quote", text: "quoted" },
      { kind: "rule" },
      // A fence closes only with its own character.
      { kind: "code", lang: "py", text: "x = 1\n```" },
      { kind: "paragraph", text: "after" },
    ]);
  });

  it("drops the indentation of paragraph lines, not of code", () => {
    expect(parseBlocks(" its light\n   words\n```\n  x\n```")).toEqual([
      { kind: "paragraph", text: "its light\nwords" },
      { kind: "code", lang: null, text: "  x" },
    ]);
  });

  it("keeps an unclosed fence open to the end while the answer is written", () => {
    expect(parseBlocks("```\ncode")).toEqual([{ kind: "code", lang: null, text: "code" }]);
  });

  it("reads inline code, links, bold and italic with word boundaries", () => {
    expect(parseInline("use `a*b*c` and **bold** [site](http://x) snake_case_name _it_")).toEqual([
      { kind: "text", text: "use " },
      { kind: "code", text: "a*b*c" },
      { kind: "text", text: " and " },
      { kind: "bold", children: [{ kind: "text", text: "bold" }] },
      { kind: "text", text: " " },
      { kind: "link", children: [{ kind: "text", text: "site" }] },
      { kind: "text", text: " snake_case_name " },
      { kind: "italic", children: [{ kind: "text", text: "it" }] },
    ]);
  });

  it("copies as plain text: code as is, list markers, no emphasis", () => {
    expect(plainText("<think> </think>**Plan**\n- *first*\n2. second\n```\nlet **x**\n```")).toBe("Plan\n- first\n2. second\nlet **x**");
  });

  it.each([
    ["<think>\n</think>\nHello", false, "Hello"],
    ["<thi", true, ""],
    ["<think>  </th", true, ""],
    ["<think>real reasoning", true, "<think>real reasoning"],
    ["<thi", false, "<thi"],
  ])("visible part of %j (writing %s)", (text, writing, shown) => expect(visibleAnswer(text, writing)).toBe(shown));
});
