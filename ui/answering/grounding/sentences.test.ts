import { describe, expect, it } from "vitest";
import { cutSentences } from "./sentences";

describe("cutting streamed text into sentences", () => {
  it.each([
    ["a title before a name", "Mr. Smith signed. Next", ["Mr. Smith signed. "], "Next"],
    ["a section number inside a line ends the sentence", "Section 1. The tenant pays. Next", ["Section 1. ", "The tenant pays. "], "Next"],
    ["a list number alone does not", "1. The tenant pays. Next", ["1. The tenant pays. "], "Next"],
    ["nor does a bulleted list number", "- 2. The tenant pays. Next", ["- 2. The tenant pays. "], "Next"],
    ["an initial", "J. Smith signed. Next", ["J. Smith signed. "], "Next"],
    ["a unit letter after a number ends one", "Levels: 800 W, 1200 W and 2000 W. The dial goes to 30. Next", ["Levels: 800 W, 1200 W and 2000 W. ", "The dial goes to 30. "], "Next"],
    ["so does one written onto its number", "It draws 2000W. Next", ["It draws 2000W. "], "Next"],
    ["e.g. and i.e.", "Fees, e.g. cleaning, apply. Next", ["Fees, e.g. cleaning, apply. "], "Next"],
    ["a decimal point", "It costs 3.50 each. Next", ["It costs 3.50 each. "], "Next"],
    ["closing quotes and emphasis stay with the sentence", 'He said "yes." **Done.** Next', ['He said "yes." ', "**Done.** "], "Next"],
    ["question, exclamation and ellipsis marks", "Why? Yes! Well… Next", ["Why? ", "Yes! ", "Well… "], "Next"],
    ["a line break ends a sentence without a stop", "Heading\nText", ["Heading\n"], "Text"],
    ["a stop before a line break, then the break alone", "Done.\nNext", ["Done.", "\n"], "Next"],
    ["a stop at the very end waits", "The tenant pays.", [], "The tenant pays."],
    ["so do spaces after it", "The tenant pays.  ", [], "The tenant pays.  "],
    ["a stop inside a word is none", "See velmora.app for more", [], "See velmora.app for more"],
  ])("%s", (_name, text, sentences, rest) => {
    const cut = cutSentences(text);
    expect(cut.sentences).toEqual(sentences);
    expect(cut.rest).toBe(rest);
  });

  it("resumes where it stopped and gives the same cut", () => {
    const first = cutSentences("It ends.");
    expect(first.sentences).toEqual([]);
    const next = cutSentences(`${first.rest} Then more. And`, first.scanFrom);
    expect(next.sentences).toEqual(["It ends. ", "Then more. "]);
    expect(next.rest).toBe("And");
  });
});
