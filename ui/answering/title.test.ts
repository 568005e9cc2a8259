import { describe, expect, it } from "vitest";
import { deriveTitle } from "./title";

const word = (n: number, c = "a"): string => c.repeat(n);

describe("chat titles from the first message", () => {
  it.each([
    ["48 characters stay whole", word(48), word(48)],
    ["49 characters without a space are cut to 47 plus an ellipsis", word(49), `${word(47)}…`],
    ["a space at index 30 is where the cut goes", `${word(30)} ${word(18)}`, `${word(30)}…`],
    ["a space exactly at index 24 is late enough", `${word(24)} ${word(24)}`, `${word(24)}…`],
    ["a space at index 23 is too early", `${word(23)} ${word(25)}`, `${word(23)} ${word(23, "a")}…`],
    ["the end of the kept head is trimmed", `${word(30)}      ${word(20)}`, `${word(30)}…`],
    ["blank lines before the text are skipped, CRLF too", "\r\n   \r\n  Plan the trip  \r\nmore", "Plan the trip"],
    ["runs of whitespace collapse", "What\t is   this?", "What is this?"],
    ["an emoji is one character and never split", `${"😀".repeat(49)}`, `${"😀".repeat(47)}…`],
  ])("%s", (_name, text, title) => {
    expect(deriveTitle(text, "New chat")).toBe(title);
  });

  it("falls back when there is no visible text", () => {
    expect(deriveTitle(" \n\t\r\n ", "Image")).toBe("Image");
  });
});
