import { describe, expect, it } from "vitest";
import { buildCorpus } from "./corpus";
import { keysOf, nameCandidates, normalise, numberKey, polarityPairs, stem, stripMarkdown, wordsOf } from "./text";

const keys = (text: string, mode: "corpus" | "answer") => keysOf(text, mode).map((k) => k.key);

describe("text functions", () => {
  it.each([
    ["1,200", "n:1200"],
    ["1.200", "n:1200"],
    ["1.200.000", "n:1200000"],
    ["3,5", "n:3.5"],
    ["1,200.50", "n:1200.5"],
    ["05", "n:5"],
    ["1.2.3", null],
  ])("the number %s is %s", (digits, key) => {
    expect(numberKey(digits)).toBe(key);
  });

  it("normalises, folds and stems", () => {
    expect(normalise("The Tenant’s  “Deposit” — 1.200 EUR!")).toBe("the tenant s deposit 1 200 eur");
    expect(wordsOf("Staff may work from home or telecommute.")).toEqual(["staff", "may", "work", "remotely", "or", "work", "remotely"]);
    expect(["pets", "rents", "class", "days", "deposits"].map(stem)).toEqual(["pets", "rent", "class", "days", "deposit"]);
    expect(stripMarkdown("## Rent\n- **900** EUR\n2) `due` monthly")).toBe("Rent\n900 EUR\ndue monthly");
  });
});

describe("keys of a text", () => {
  it.each([
    ["codes, but not numbers with a unit ending", "Unit B-12 on the 3rd floor, 40kg max.", ["a:b-12", "n:3", "n:40"], ["a:b-12", "n:3", "n:40"]],
    ["currencies by sign and word", "€5, $6, £7, 8 rupiah, 9 dollars", ["c:eur", "c:usd", "c:gbp", "c:idr", "c:usd", "n:5", "n:6", "n:7", "n:8", "n:9"], null],
    ["clock times before hours with am or pm", "Open 9am to 5:30 p.m. daily.", ["t:17:30", "t:09:00"], null],
    ["an invalid clock time is blanked and gives nothing", "It reads 27:99 today.", [], null],
    ["a dotted time only in the files", "Check in from 14.30 daily.", ["t:14:30", "n:14.3"], ["n:14.3"]],
    ["a dotted time before a full stop is still a time", "Check in from 14.30.", ["t:14:30", "n:14.3"], ["n:14.3"]],
    ["dotted thousands are no time", "It costs 1.200.000 units.", ["n:1200000"], ["n:1200000"]],
    ["spelled numbers: all in the files, with a unit in answers", "twenty-five people for two hundred and fifty euros", ["c:eur", "n:25", "n:250"], ["c:eur", "n:250"]],
    ["a thousand with its group", "three thousand two hundred days", ["n:3200"], ["n:3200"]],
    ["ordinals with a unit or of", "the third month and the fifth of May 2024", ["n:2024", "n:3", "n:5", "m:may", "n:5"], ["n:2024", "n:3", "n:5", "m:may"]],
    ["may is a month only beside a digit string", "You may leave on 5 May.", ["n:5", "m:may", "n:5"], ["n:5", "m:may"]],
    ["short months only beside a digit string", "Due 3 Mar; we mar nothing.", ["n:3", "m:mar", "n:3"], ["n:3", "m:mar"]],
    ["weekdays", "Viewings on Monday.", ["w:mon"], ["w:mon"]],
  ])("%s", (_name, text, corpus, answer) => {
    expect(keys(text, "corpus")).toEqual(corpus);
    if (answer !== null) expect(keys(text, "answer")).toEqual(answer);
  });
});

describe("names and word pairs", () => {
  it("takes capitalised words but the first, stop words, months and the question's words", () => {
    expect(nameCandidates("“Landlord Jonas Weber's flat in March is let to ACME and Hartley.", new Set(["hartley"]))).toEqual(["Jonas", "Weber", "ACME"]);
  });

  it("pairs near content words and marks negated ones", () => {
    expect(polarityPairs("No, the tenant may not keep pets.")).toEqual([{ key: "keep pets", negated: true }]);
    expect(polarityPairs("Pets are not allowed.")).toEqual([]);
    expect(polarityPairs("Tenants keep small pets.")).toEqual([
      { key: "tenant keep", negated: false },
      { key: "keep small", negated: false },
      { key: "small pets", negated: false },
    ]);
  });

  it("counts as names the words the files only ever capitalise", () => {
    const corpus = buildCorpus(
      [
        {
          documentId: "d",
          file: "lease.pdf",
          label: "p. 1",
          text: "Landlord: Jonas Weber.\nThe flat is managed by Hartley Homes.\nThe homes are inspected yearly.\nGarden use is shared. The garden is small.\nParking: one space.",
        },
      ],
      "Who is Weber?",
    );
    expect([...corpus.names].sort()).toEqual(["hartley", "jonas", "parking", "weber"]);
    expect(corpus.questionWords.has("weber")).toBe(true);
    expect(corpus.norm.startsWith(" lease pdf p 1 landlord jonas weber")).toBe(true);
    expect(corpus.norm.endsWith(" ")).toBe(true);
  });
});
