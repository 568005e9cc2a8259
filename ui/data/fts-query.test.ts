import { describe, expect, it } from "vitest";
import { buildFtsQuery } from "./fts-query";

describe("full-text query from user input", () => {
  const cases: Array<[string, string, string | null]> = [
    ["words, the last as a prefix", "tax 2023 rep", '"tax" "2023" "rep"*'],
    ["punctuation only", ' ,.;:!?"*()^-+ ', null],
    ["empty", "", null],
    ["FTS syntax is split into plain words", 'a OR b NEAR(c) "d" col:e*', '"a" "OR" "b" "NEAR" "c" "d" "col" "e"*'],
    ["quotes never reach the query", 'say "hi', '"say" "hi"*'],
    ["decomposed input is composed (NFC)", "cafe\u0301", '"caf\u00e9"*'],
    ["combining marks stay inside the word", "\u0915\u093f\u0924\u093e\u092c", '"\u0915\u093f\u0924\u093e\u092c"*'],
    ["letters of any script and digits", "Grüße 東京 ٣٤", '"Grüße" "東京" "٣٤"*'],
    ["underscore and apostrophe separate words", "snake_case don't", '"snake" "case" "don" "t"*'],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(buildFtsQuery(input)).toBe(expected);
  });

  it("keeps the first 12 of 15 words", () => {
    const words = Array.from({ length: 15 }, (_, i) => `w${i + 1}`);
    const query = buildFtsQuery(words.join(" "));
    expect(query).toBe(words.slice(0, 12).map((w, i) => (i === 11 ? `"${w}"*` : `"${w}"`)).join(" "));
  });

  it("cuts each word to 64 characters, counting a supplementary-plane letter once", () => {
    const long = "𝐀".repeat(70);
    expect(buildFtsQuery(`${long} x`)).toBe(`"${"𝐀".repeat(64)}" "x"*`);
  });
});
