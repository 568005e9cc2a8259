import { describe, expect, it } from "vitest";
import { buildCorpus, joinWrappedLines, segmentsOf } from "./corpus";
import { baseForm, keysOf, nameCandidates, normalise, numberKey, polarityPairs, stem, stripMarkdown, wordsOf } from "./text";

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

describe("base forms", () => {
  it.each([
    ["withheld", "withhold"],
    ["withholds", "withhold"],
    ["used", "use"],
    ["using", "uses"],
    ["sold", "sell"],
    ["included", "include"],
    ["smoking", "smoke"],
    ["parties", "party"],
    ["switches", "switch"],
    ["stopped", "stop"],
    ["agreed", "agree"],
    ["fees", "fee"],
    ["houses", "house"],
    ["refundable", "non-refundable".slice(4)],
  ])("%s meets %s", (a, b) => {
    expect(baseForm(a)).toBe(baseForm(b));
  });

  it.each([
    ["need", "needed", true],
    ["need", "ne", false],
    ["filled", "fill", true],
    ["refund", "refundable", false],
  ])("%s and %s meet: %s", (a, b, same) => {
    expect(baseForm(a) === baseForm(b)).toBe(same);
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
    ["one before a unit word", "one month's notice, one cat, no one, a one-off fee", ["n:1"], ["n:1"]],
    ["one in a compound or before hundred", "twenty-one days and one hundred euros", ["c:eur", "n:21", "n:100"], ["c:eur", "n:21", "n:100"]],
  ])("%s", (_name, text, corpus, answer) => {
    expect(keys(text, "corpus")).toEqual(corpus);
    if (answer !== null) expect(keys(text, "answer")).toEqual(answer);
  });
});

describe("what a number is used for", () => {
  const roles = (text: string, mode: "corpus" | "answer") => keysOf(text, mode).map((k) => [k.key, k.role ?? "quantity"]);

  it.each([
    ["references to places", "See section 3, clause 4.2, § 7 and page 2 of 5.", [["n:3", "label"], ["n:4.2", "label"], ["n:7", "label"], ["n:2", "label"], ["n:5", "label"]]],
    ["percentages", "Interest is 4% or six percent, on 3 days.", [["n:4", "percent"], ["n:3", "quantity"], ["n:6", "percent"]]],
    ["parts of a numeric date", "Due 1/4/2025 or 2025-04-01.", [["n:1", "date"], ["n:4", "date"], ["n:2025", "date"], ["n:2025", "date"], ["n:4", "date"], ["n:1", "date"]]],
  ])("%s", (_name, text, expected) => {
    expect(roles(text, "answer")).toEqual(expected);
  });

  it("gives heading numbers and month numbers of the files as labels", () => {
    expect(roles("3. Term\nIt ends on 31 March 2026.", "corpus")).toEqual([
      ["n:3", "label"],
      ["n:31", "quantity"],
      ["n:2026", "quantity"],
      ["m:mar", "quantity"],
      ["n:3", "month"],
    ]);
  });

  it("keeps label, month and question numbers apart from quantities in the corpus", () => {
    const c = buildCorpus(
      [{ documentId: "d", file: "terms 2024.pdf", label: "p. 7", text: "Section 9 applies from 12 March. Interest is 4%." }],
      "Is it 24 months?",
    );
    expect([...c.keys].filter((k) => k.startsWith("n:")).sort()).toEqual(["n:12", "n:4"]);
    expect([...c.labels].sort()).toEqual(["n:2024", "n:24", "n:3", "n:7", "n:9"]);
    expect([...c.percents]).toEqual(["n:4"]);
  });
});

describe("wrapped lines", () => {
  it("joins lines inside a sentence and keeps breaks after one, before an item and after a heading", () => {
    const text = [
      "Section 2. Fees",
      "2.1 The monthly fee is €39.90 and is collected by direct debit on the",
      "first working day. The Club may raise it by giving the",
      "Member notice.",
      "2.2 Fees are non-refundable.",
      "Page 1 of 3",
    ].join("\n");
    expect(joinWrappedLines(text)).toBe(
      [
        "Section 2. Fees",
        "2.1 The monthly fee is €39.90 and is collected by direct debit on the first working day. The Club may raise it by giving the Member notice.",
        "2.2 Fees are non-refundable.",
        "Page 1 of 3",
      ].join("\n"),
    );
    expect(segmentsOf(text)).toContain("The Club may raise it by giving the Member notice.");
  });
});

describe("names and word pairs", () => {
  it("takes titles, currency codes and the defined terms of contracts for no names", () => {
    expect(nameCandidates("Pay Mr Smit 49 EUR or ask the Employer, either Party or Weber.", new Set())).toEqual(["Smit", "Weber"]);
  });

  it("takes capitalised words but the first, stop words, months and the question's words", () => {
    expect(nameCandidates("“Landlord Jonas Weber's flat in March is let to ACME and Hartley.", new Set(["hartley"]))).toEqual(["Jonas", "Weber", "ACME"]);
  });

  it.each([
    ["a negation marks the pair it stands in and the pairs just after it", "No, the tenant may not keep pets.", [["tenant keep", true, false], ["keep pets", true, true]]],
    ["no negation, every near pair", "Tenants keep small pets.", [["tenants keep", false, false], ["keep small", false, false], ["small pets", false, false]]],
    ["a negation between two words still pairs them", "Towels are not included.", [["towels included", true, false]]],
    ["non- negates", "All fees are non-refundable.", [["fees refundable", true, false]]],
    ["the subject before a negation is left out", "Health data is not used for advertising.", [["data used", true, false], ["used advertising", true, true]]],
    ["a negation stops at the end of its clause", "Overtime is not paid unless agreed in writing.", [["overtime paid", true, false], ["agreed writing", false, false]]],
    ["no longer is one negation", "The club no longer offers free sessions.", [["club offers", true, false], ["offers free", true, true], ["free sessions", true, true]]],
    [
      "a phrase before the negation and words far after it are left out",
      "For six months you may not solicit clients you worked with in your last year.",
      [["solicit clients", true, true], ["clients worked", true, true]],
    ],
  ])("word pairs: %s", (_name, text, pairs) => {
    expect(polarityPairs(text).map((p) => [p.text, p.negated, p.afterNegation])).toEqual(pairs);
  });

  it("compares pairs by base form", () => {
    expect(polarityPairs("We have withheld the keys.").map((p) => p.key)).toEqual(["withhold key"]);
    expect(polarityPairs("They withhold keys.").map((p) => p.key)).toEqual(["withhold key"]);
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
