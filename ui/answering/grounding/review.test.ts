import { describe, expect, it } from "vitest";
import type { Passage } from "./corpus";
import { questionStems, reviewClauses, reviewStem, shortenedQuote, timeConstraints } from "./review";

const p = (label: string, text: string, chunkId = label): Passage => ({ documentId: "lease", file: "lease.pdf", label, text, chunkId });

const LEASE = [
  p("p. 1", "3. Rent\n3.1 The rent is 900 EUR per month.\n3.2 Rent is due on the first working day of each month.\n3.3 A late payment fee of 25 EUR applies to rent paid after the tenth day."),
  p("p. 2", "5. Use of the flat\n5.1 The tenant may not sublet the flat without the landlord's written consent.\n5.2 Pets other than small caged animals require consent."),
  p("p. 3", "8. Deposit\n8.1 The deposit is two months of rent.\n8.2 The landlord may retain the deposit to cover unpaid rent or damage."),
  p("p. 4", "11. Termination\n11.1 Either party may terminate with three months' notice.\n11.2 During the first year the tenant may terminate only under section 5.\n11.3 Rent arrears of more than two months (see section 3) allow termination without notice."),
];

const quotes = (question: string) => reviewClauses(question, LEASE).map((i) => i.quote);

describe("stems and constraints of a question", () => {
  it.each([
    ["payments", "pay"],
    ["agreement", "agre"],
    ["subletting", "sublett"],
    ["terminated", "terminat"],
    ["notices", "notic"],
    ["fees", "fee"],
    ["rent", "rent"],
  ])("%s → %s", (word, stem) => {
    expect(reviewStem(word)).toBe(stem);
  });

  it("leaves out stop words, risk words and short words", () => {
    expect([...questionStems("Is there a catch in the tenant's pet clause?")]).toEqual(["tenant", "pet"]);
  });

  it("reads time words and what follows them", () => {
    expect(timeConstraints("Can I leave during the first year?")).toEqual([{ preposition: "during", stems: ["first", "year"] }]);
    expect(timeConstraints("What happens after that?")).toEqual([]);
  });
});

describe("clauses that answer a question", () => {
  it("quotes the clauses that cover the question's words, with their number", () => {
    const items = reviewClauses("Can I sublet the flat?", LEASE);
    expect(items[0]).toEqual({
      label: "Use of the flat",
      // 5.2 comes along: it follows under the same title, whose "flat" covers enough of the question.
      quote: "5.1 The tenant may not sublet the flat without the landlord's written consent. 5.2 Pets other than small caged animals require consent.",
      documentId: "lease",
      file: "lease.pdf",
      where: "p. 2",
      flags: [],
    });
  });

  it("returns every flagged clause for a catch, though no word matches", () => {
    const items = reviewClauses("Is there a catch?", LEASE);
    expect(items.map((i) => i.flags.map((f) => f.id))).toEqual([["late-fee"], ["deposit-kept"], ["termination"]]);
  });

  it("keeps only clauses of the asked time when some speak of it", () => {
    expect(quotes("Can I terminate during the first year?")).toEqual(["11.2 During the first year the tenant may terminate only under section 5."]);
  });

  it("adds a clause that refers to a chosen section as its own item", () => {
    const items = reviewClauses("Who pays the late payment fee?", LEASE);
    expect(items.map((i) => i.quote)).toEqual([
      "3.3 A late payment fee of 25 EUR applies to rent paid after the tenth day.",
      "11.3 Rent arrears of more than two months (see section 3) allow termination without notice.",
    ]);
  });

  it("does not count the words of leaving towards the cover of a risk question about leaving", () => {
    const items = reviewClauses("What are the risks if I end the lease?", LEASE);
    expect(items.length).toBe(3);
    expect(items.every((i) => i.flags.length > 0)).toBe(true);
  });

  it("shows a lettered clause with its prefix and labels it with the current title", () => {
    const items = reviewClauses("Can I sublet a room?", [p("p. 9", "7. Subletting: Rooms may be let only with consent. Clause 7(b): The tenant shall not sublet.")]);
    expect(items.map((i) => [i.label, i.quote])).toEqual([
      ["Subletting", "Rooms may be let only with consent. Clause 7(b): The tenant shall not sublet."],
    ]);
  });

  it("gives nothing when no word of the question is in the clauses", () => {
    expect(reviewClauses("Am I permitted to park a boat?", LEASE)).toEqual([]);
    expect(reviewClauses("Can I sublet?", [])).toEqual([]);
  });

  it("keeps at most three groups unless told otherwise; references to them come on top", () => {
    expect(reviewClauses("What about the rent?", LEASE).length).toBeLessThanOrEqual(3);
    expect(quotes("Is there a catch?").length).toBe(3);
    expect(reviewClauses("Is there a catch?", LEASE, { max: 1 }).map((i) => i.quote.slice(0, 4))).toEqual(["3.3 ", "11.3"]);
  });
});

describe("the shortened quote", () => {
  const sentence = (n: number) => `Sentence number ${n} is about nothing in particular at all.`;

  it("keeps a short quote as it is", () => {
    const text = [1, 2, 3].map(sentence).join(" ");
    expect(shortenedQuote(text, new Set())).toBe(text);
  });

  it("keeps the first, flagged and matching sentences, marking the gaps", () => {
    const text = [sentence(1), sentence(2), "Pets need written consent.", sentence(4), "Either party may terminate.", sentence(6)].join(" ");
    expect(shortenedQuote(text, new Set(["pet"]))).toBe(`${sentence(1)} … Pets need written consent. … Either party may terminate.`);
  });

  it("never passes 460 characters and ends on a whole word", () => {
    const long = `${"word ".repeat(120).trim()}. Second sentence here. Third one. Fourth one.`;
    const quote = shortenedQuote(long, new Set());
    expect(quote.length).toBeLessThanOrEqual(460);
    expect(long.startsWith(quote)).toBe(true);
    expect(quote.endsWith("word")).toBe(true);
  });
});
