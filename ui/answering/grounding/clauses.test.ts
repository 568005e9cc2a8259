import { describe, expect, it } from "vitest";
import { clauseSentences, parseClauses, riskMarkersOf, withoutPageFurniture } from "./clauses";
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
    [
      "a sentence after a sub-clause number is its text, not a title",
      "3. Fees\n3.3 The fee is due monthly.\n3.4 All fees are non-refundable. The club may change them.",
      [
        { title: "Fees", number: "3.3", sectionNo: "3", text: "The fee is due monthly." },
        { title: "Fees", number: "3.4", sectionNo: "3", text: "All fees are non-refundable. The club may change them." },
      ],
    ],
    [
      "a short title with a full stop is still a title",
      "3.4 Late payment. Interest is charged on late rent.",
      [{ title: "Late payment", number: null, sectionNo: "3", text: "Interest is charged on late rent." }],
    ],
    [
      "a clause of another section does not take the current title",
      "4. Rent\n4.1 Rent is due monthly.\n5.1 The deposit is two months.\nClause 6(a): No pets.",
      [
        { title: "Rent", number: "4.1", sectionNo: "4", text: "Rent is due monthly." },
        { title: null, number: "5.1", sectionNo: "5", text: "The deposit is two months." },
        { title: null, number: "6(a)", sectionNo: "6", text: "No pets." },
      ],
    ],
    [
      "a page number line is no part of a clause",
      "4. Deposit\n4.1 The deposit is 200 EUR and is held\nin trust.\nPage 1 of 2\n4.2 It is returned.\n- 2 -",
      [
        { title: "Deposit", number: "4.1", sectionNo: "4", text: "The deposit is 200 EUR and is held in trust." },
        { title: "Deposit", number: "4.2", sectionNo: "4", text: "It is returned." },
      ],
    ],
  ])("%s", (_name, text, clauses) => {
    expect(parsed(text)).toEqual(clauses);
  });

  it("keeps the risk marker of a sentence that follows a clause number", () => {
    const [fees] = parseClauses(passage("3.4 All fees are non-refundable. The club may change them."));
    expect(riskMarkersOf(fees!.text).map((f) => f.id)).toEqual(["non-refundable"]);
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

describe("page furniture", () => {
  const page = (label: string, text: string): Passage => ({ documentId: "d1", file: "terms.pdf", label, text, chunkId: label });

  it("drops the lines that begin or end the pages of one document, whatever their page number", () => {
    const pages = [
      page("p. 1", "ACME Lettings – Tenancy Agreement\n4.1 The deposit is 200 EUR and the landlord may keep\nPage 1 of 2"),
      page("p. 2", "ACME Lettings – Tenancy Agreement\npart of it for damage.\nPage 2 of 2"),
    ];
    expect(withoutPageFurniture(pages).map((p) => p.text)).toEqual(["4.1 The deposit is 200 EUR and the landlord may keep", "part of it for damage."]);
  });

  it("keeps a sentence that two pages share, a one-line page, and the pages of other documents", () => {
    const pages = [
      page("p. 1", "Rent is due monthly.\nThe tenant pays."),
      page("p. 2", "Rent is due monthly.\nThe landlord repairs."),
      page("p. 3", "Heading"),
      page("p. 4", "Heading"),
      { ...page("p. 5", "ACME\nOther text"), documentId: "d2" },
      page("p. 6", "ACME\nMore text"),
    ];
    expect(withoutPageFurniture(pages)).toEqual(pages);
  });
});
