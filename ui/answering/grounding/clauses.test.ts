import { describe, expect, it } from "vitest";
import { clauseSentences, parseClauses, riskMarkersOf } from "./clauses";
import type { Passage } from "./corpus";

const passage = (text: string): Passage => ({ documentId: "d1", file: "lease.pdf", label: "p. 1", text, chunkId: "c1" });
const parsed = (text: string) => parseClauses(passage(text)).map(({ title, number, sectionNo, text: t }) => ({ title, number, sectionNo, text: t }));

describe("clauses of a passage", () => {
  it.each([
    [
      "a heading and its sub-clauses",
      "4. Rent\n4.1 The rent is 900 EUR.\n4.2 Rent is due on the first day of the month.",
      [
        { title: "Rent", number: "4.1", sectionNo: "4", text: "The rent is 900 EUR." },
        { title: "Rent", number: "4.2", sectionNo: "4", text: "Rent is due on the first day of the month." },
      ],
    ],
    ["a section number split by a space", "4. 2 Rent is due monthly.", [{ title: null, number: "4.2", sectionNo: "4", text: "Rent is due monthly." }]],
    [
      "a lettered clause under a titled one",
      "7. Subletting: The tenant needs consent. Clause 7(b): The tenant shall not sublet.",
      [
        { title: "Subletting", number: null, sectionNo: "7", text: "The tenant needs consent." },
        { title: "Subletting", number: "7(b)", sectionNo: "7", text: "The tenant shall not sublet." },
      ],
    ],
    [
      "a titled clause in brackets, its lines joined",
      "Section 3 (Deposit). The deposit is two months\nof rent and is held in trust.",
      [{ title: "Deposit", number: null, sectionNo: "3", text: "The deposit is two months of rent and is held in trust." }],
    ],
    [
      "the article form",
      "Article 9 - Notices. Notices are given in writing.",
      [{ title: "Notices", number: null, sectionNo: "9", text: "Notices are given in writing." }],
    ],
    [
      "bullets and labels under a heading",
      "2. Parties\n- Landlord: Jonas Weber\n- Tenant: Ana Ruiz",
      [
        { title: "Landlord", number: "2", sectionNo: "2", text: "Landlord: Jonas Weber" },
        { title: "Tenant", number: "2", sectionNo: "2", text: "Tenant: Ana Ruiz" },
      ],
    ],
    [
      "unnumbered text is cut into sentences, wrapped lines joined",
      "The flat is let furnished. Mr. Weber keeps the\nkeys. Pets need consent.",
      [
        { title: null, number: null, sectionNo: null, text: "The flat is let furnished." },
        { title: null, number: null, sectionNo: null, text: "Mr. Weber keeps the keys." },
        { title: null, number: null, sectionNo: null, text: "Pets need consent." },
      ],
    ],
    [
      "text before the first marker stays one item",
      "Preamble text here.\n1. Term\nThe lease runs for one year.",
      [
        { title: null, number: null, sectionNo: null, text: "Preamble text here." },
        { title: "Term", number: "1", sectionNo: "1", text: "The lease runs for one year." },
      ],
    ],
  ])("%s", (_name, text, clauses) => {
    expect(parsed(text)).toEqual(clauses);
  });

  it("keeps the passage on each clause", () => {
    const p = passage("4.1 The rent is 900 EUR.");
    expect(parseClauses(p)[0]?.passage).toBe(p);
  });
});

describe("clause sentences", () => {
  it.each([
    ["Rent is due. Pets need consent.", ["Rent is due.", "Pets need consent."]],
    ["Signed by Mr. Weber of Weber Ltd. on time.", ["Signed by Mr. Weber of Weber Ltd. on time."]],
    ["See below. 4.2 applies. (Or not.) “Quoted.” Done", ["See below.", "4.2 applies.", "(Or not.)", "“Quoted.”", "Done"]],
    ["It costs 3.5 times more. lower case follows.", ["It costs 3.5 times more. lower case follows."]],
  ])("%s", (text, sentences) => {
    expect(clauseSentences(text)).toEqual(sentences);
  });
});

describe("risk markers", () => {
  it.each([
    ["The landlord may retain the deposit.", ["deposit-kept"]],
    ["A late payment fee of 5% applies, with interest on overdue sums.", ["late-fee", "late-interest"]],
    ["Either party may terminate; the contract renews automatically.", ["termination", "auto-renewal"]],
    ["Tenants are jointly and severally liable and indemnify the landlord.", ["indemnity", "joint-liability"]],
    ["The employee shall not solicit clients for 12 months.", ["restriction-after"]],
    ["The rent is 900 EUR.", []],
  ])("%s", (text, ids) => {
    expect(riskMarkersOf(text).map((f) => f.id)).toEqual(ids);
  });

  it("gives the label with the id", () => {
    expect(riskMarkersOf("Fees are non-refundable.")).toEqual([{ id: "non-refundable", label: "Non-refundable" }]);
  });
});
