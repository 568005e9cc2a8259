import { describe, expect, it } from "vitest";
import { GroundingChecker } from "./checker";
import { parseClauses } from "./clauses";
import { buildCorpus, type Passage } from "./corpus";
import { LEFT_OUT_NOTE, NOT_FOUND_TEXT } from "./grounding-data";
import { keyPoints } from "./key-points";
import { reviewClauses } from "./review";

const LEASE: Passage = {
  documentId: "d1",
  file: "lease.pdf",
  label: "p. 1",
  text: "The rent is 1.200 EUR per month, due on the first day.\nThe tenant may keep pets with permission.\nPlease contact Ms Hartley about repairs.",
};
const corpus = buildCorpus([LEASE], "What does the lease say?");

/** Streams `answer` in pieces of `size` UTF-16 units (so emoji are cut in half) and finishes. */
function run(answer: string, size: number) {
  const checker = new GroundingChecker(corpus);
  let shown = "";
  for (let i = 0; i < answer.length; i += size) shown += checker.push(answer.slice(i, i + size));
  shown += checker.finish();
  return { shown, result: checker.result() };
}

const noSpace = (s: string) => s.replace(/\s+/g, "");

const LONG_LINE = `The rent is 1,200 euros per month${", due on the first day".repeat(900)}`;
const DOTTED_LINE = `See velmora.app/${"a.b".repeat(6_000)} for the rent of 1,200 euros`;

describe("answers no model should write, checked whole", () => {
  it.each([
    ["no sentence end", "The rent is 1,200 euros per month and pets need permission"],
    ["one 20,000-character line", LONG_LINE],
    ["a 20,000-character line of dots inside words", DOTTED_LINE],
    ["an unmatched quote", 'The lease says "pets are welcome at all times. The rent is 1,200 euros.'],
    ["a closing quote without an opening one", "Pets need permission” from the landlord. The rent is 1,300 euros."],
    ["a markdown table", "| Item | Amount |\n|---|---|\n| Rent | 1,200 EUR |\n| Deposit | 5,000 EUR |\n\nThe rent is 1,200 euros."],
    ["a code block", "```json\n{\"rent\": 1200, \"deposit\": 9999}\n```\nThe rent is 1,200 euros."],
    ["emoji", "The rent is 1,200 euros 🏠. Pets need permission 🐶! Repairs take 3 days 🔧."],
    ["right-to-left text", "الإيجار 1,200 يورو شهريا. השכירות היא 1,300 אירו. The rent is 1,200 euros."],
    ["only white space and marks", " \n\n ... !!! \n"],
  ])("%s", (_name, answer) => {
    const whole = run(answer, answer.length);
    for (const size of [1, 7]) {
      const piecewise = run(answer, size);
      expect(piecewise.shown).toBe(whole.shown);
    }
    const { shown, result } = whole;
    // Every character of the answer is shown, or belongs to a dropped sentence, or is white space.
    let rest = answer;
    for (const d of result.dropped) rest = rest.replace(d.sentence, "");
    const body = shown.endsWith(LEFT_OUT_NOTE) ? shown.slice(0, -LEFT_OUT_NOTE.length) : shown === NOT_FOUND_TEXT ? "" : shown;
    expect(noSpace(body)).toBe(noSpace(rest));
    expect(result.text).toBe(shown.trimEnd());
    if (result.dropped.length > 0) expect(shown === NOT_FOUND_TEXT || shown.endsWith(LEFT_OUT_NOTE)).toBe(true);
    if (noSpace(answer) !== "") expect(result.checked).toBeGreaterThan(0);
  });

  it("still checks what it is given: the wrong figures in a table, a code block and right-to-left text are dropped", () => {
    const table = run("| Rent | 1,200 EUR |\n| Deposit | 5,000 EUR |\n", 3).result.dropped.map((d) => d.detail);
    expect(table).toEqual(["5,000"]);
    expect(run('```\n{"deposit": 9999}\n```\n', 3).result.dropped.map((d) => d.detail)).toEqual(["9999"]);
    expect(run("השכירות היא 1,300 אירו.", 3).result.dropped.map((d) => d.detail)).toEqual(["1,300"]);
  });
});

const passage = (text: string, label = "p. 1", chunkId = label): Passage => ({ documentId: "c1", file: "contract.pdf", label, text, chunkId });
const summary = (items: { label: string; quote: string }[]) => items.map((i) => [i.label, i.quote]);

describe("contracts as they come", () => {
  it("reads a contract without numbering sentence by sentence", () => {
    const p = passage(
      "The flat is let furnished to the tenant\nfor one year. The tenant may not sublet the flat.\nThe landlord may retain the deposit for damage.",
    );
    expect(parseClauses(p).map((c) => [c.number, c.text])).toEqual([
      [null, "The flat is let furnished to the tenant for one year."],
      [null, "The tenant may not sublet the flat."],
      [null, "The landlord may retain the deposit for damage."],
    ]);
    expect(summary(reviewClauses("Can I sublet the flat?", [p]))).toEqual([["p. 1", "The tenant may not sublet the flat."]]);
    expect(summary(reviewClauses("Is there a catch?", [p]))).toEqual([["p. 1", "The landlord may retain the deposit for damage."]]);
  });

  it("reads every style of numbering", () => {
    const p = passage(
      [
        "1. Term",
        "1.1 The lease runs for one year.",
        "2. Rent: The rent is 900 EUR per month.",
        "Section 3 (Deposit). The deposit is two months of rent.",
        "3.4 Late payment. Interest is charged on late rent.",
        "Article 4 - Notices. Notices are given in writing.",
        "Clause 4(b): Notices by email count.",
        "5. 2 Pets need the landlord's consent.",
        "6.1.2 The tenant keeps the garden tidy.",
        "§ 7 Insurance: The landlord insures the building.",
      ].join("\n"),
    );
    expect(parseClauses(p).map((c) => [c.title, c.number, c.sectionNo, c.text])).toEqual([
      ["Term", "1.1", "1", "The lease runs for one year."],
      ["Rent", null, "2", "The rent is 900 EUR per month."],
      ["Deposit", null, "3", "The deposit is two months of rent."],
      ["Late payment", null, "3", "Interest is charged on late rent."],
      ["Notices", null, "4", "Notices are given in writing."],
      ["Notices", "4(b)", "4", "Notices by email count."],
      [null, "5.2", "5", "Pets need the landlord's consent."],
      [null, "6.1.2", "6", "The tenant keeps the garden tidy."],
      ["Insurance", null, "7", "The landlord insures the building."],
    ]);
  });

  it("leaves running headers and page numbers out of every quote and key point", () => {
    const header = "ACME Lettings Ltd – Tenancy Agreement";
    const pages = [1, 2, 3].map((n) =>
      passage(
        [
          header,
          `${n}. ${["Rent", "Deposit", "Pets"][n - 1]}`,
          `${n}.1 ${["The rent is 900 EUR per month and a late payment fee of 25 EUR applies", "The landlord may retain the deposit to cover damage", "Pets need the landlord's written"][n - 1]}`,
          ["to every sum paid late.", "or unpaid rent.", "consent."][n - 1]!,
          `Page ${n} of 3`,
        ].join("\n"),
        `p. ${n}`,
      ),
    );
    const quotes = [...reviewClauses("Is there a catch?", pages), ...reviewClauses("Can I keep pets?", pages), ...keyPoints(pages)].map((i) => i.quote);
    expect(quotes.length).toBeGreaterThan(3);
    for (const q of quotes) {
      expect(q).not.toContain("ACME");
      expect(q).not.toMatch(/Page \d/);
    }
    expect(summary(keyPoints(pages))).toEqual([
      ["Rent", "1.1 The rent is 900 EUR per month and a late payment fee of 25 EUR applies to every sum paid late."],
      ["Deposit", "2.1 The landlord may retain the deposit to cover damage or unpaid rent."],
      ["Pets", "3.1 Pets need the landlord's written consent."],
    ]);
  });

  it.each([
    ["an empty passage", ""],
    ["only page furniture", "Page 1 of 1"],
    ["one 20,000-character line", `1.1 The tenant pays${" and pays".repeat(2_200)}.`],
    ["numbers without text", "1.\n2.\n3.1\n4(a)"],
    ["a table", "| Fee | Amount |\n|---|---|\n| Deposit | 900 |"],
  ])("does not fail on %s", (_name, text) => {
    const p = passage(text);
    expect(() => parseClauses(p)).not.toThrow();
    expect(() => reviewClauses("Is there a catch?", [p, p])).not.toThrow();
    expect(() => keyPoints([p])).not.toThrow();
    for (const i of keyPoints([p])) expect(i.quote.length).toBeLessThanOrEqual(461);
  });
});
