import { describe, expect, it } from "vitest";
import { finalThinkText, splitThink } from "./think";

describe("think splitter", () => {
  it.each<[string, string | null]>([
    ["Hello", "Hello"],
    ["", ""],
    ["  \n", null],
    ["<th", null],
    ["<think>", null],
    ["<think>\n\n", null],
    ["<think>\n\n</thi", null],
    ["<think>\n\n</think>\n\n", ""],
    ["<think>\n\n</think>\n\nHi there", "Hi there"],
    ["<think>I wonder</think>Yes", "<think>I wonder</think>Yes"],
    ["<thinking>", "<thinking>"],
    ["\n<think></think>Hi", "Hi"],
  ])("%j -> %j", (text, expected) => {
    const split = splitThink(text);
    if (expected === null) expect(split.decided).toBe(false);
    else expect(split).toEqual({ decided: true, text: expected });
  });

  it("at the end, keeps a cut tag but drops an empty block never closed", () => {
    expect(finalThinkText("<th")).toBe("<th");
    expect(finalThinkText("<think>\n")).toBe("");
    expect(finalThinkText("<think>\n</think>\nok")).toBe("ok");
  });
});
