import { describe, expect, it } from "vitest";
import type { Passage } from "./corpus";
import { keyPoints, overlapOf } from "./key-points";

let chunk = 0;
const p = (label: string, text: string, file = "lease.pdf", documentId = file): Passage => ({ documentId, file, label, text, chunkId: `c${chunk++}` });
const points = (passages: Passage[]) => keyPoints(passages).map((i) => [i.label, i.quote]);

describe("key points", () => {
  it("gives the first sentence of each numbered section, with its number and the section's flagged clauses", () => {
    const items = keyPoints([
      p("p. 1", "1. Term\n1.1 The lease runs for twelve months from 1 March 2025.\n1.2 It renews automatically for a further year."),
      p("p. 1", "2. Rent\n2.1 The rent is 900 EUR per month. It is paid by transfer.\n2.2 Rent is due on the first day."),
    ]);
    expect(items.map((i) => [i.label, i.quote, i.flags.map((f) => f.id)])).toEqual([
      ["Term", "1.1 The lease runs for twelve months from 1 March 2025. 1.2 It renews automatically for a further year.", ["auto-renewal"]],
      ["Rent", "2.1 The rent is 900 EUR per month.", []],
    ]);
    expect(items[0]).toMatchObject({ documentId: "lease.pdf", file: "lease.pdf", where: "p. 1" });
  });

  it("joins the chunks of one place where they overlap", () => {
    const a = "1. Term\n1.1 The lease runs for twelve months from the start date agreed.";
    const b = "twelve months from the start date agreed.\n1.2 Notice is three months.\n2. Rent\n2.1 Rent is paid monthly.";
    expect(overlapOf(a, b)).toBe("twelve months from the start date agreed.".length);
    expect(points([p("p. 1", a), p("p. 1", b)])).toEqual([
      ["Term", "1.1 The lease runs for twelve months from the start date agreed."],
      ["Rent", "2.1 Rent is paid monthly."],
    ]);
  });

  it("uses heading labels and drops a first line that repeats the label", () => {
    expect(
      points([
        p("Overview", "# Overview\nThis guide explains the heater. Read it first.", "manual.md"),
        p("Safety", "Keep the heater away from curtains.", "manual.md"),
      ]),
    ).toEqual([
      ["Overview", "This guide explains the heater."],
      ["Safety", "Keep the heater away from curtains."],
    ]);
  });

  it("finds headings in plain text and gives a point per headed part", () => {
    const text = [
      "Privacy notice",
      "Who we are",
      "Velmora Labs runs the service from Lisbon.",
      "What we collect",
      "We collect your name, email address and the times you sign in.",
      "How long we keep it",
      "Account data is deleted two years after your last sign-in.",
    ].join("\n");
    expect(points([p("p. 1", text, "privacy.pdf")])).toEqual([
      ["Who we are", "Velmora Labs runs the service from Lisbon."],
      ["What we collect", "We collect your name, email address and the times you sign in."],
      ["How long we keep it", "Account data is deleted two years after your last sign-in."],
    ]);
  });

  it("gives one point per piece of a long start section", () => {
    expect(points([p("Start", "The first piece says one thing.", "notes.txt"), p("Start", "The second piece says another thing.", "notes.txt")])).toEqual([
      ["part 1", "The first piece says one thing."],
      ["part 2", "The second piece says another thing."],
    ]);
  });

  it.each([
    ["a spreadsheet or table file", [p("rows 2 to 9", "Name, Amount\nRent, 900.", "costs.csv")], []],
    ["a first usable sentence of two words", [p("p. 1", "Rent due. The tenant pays on the first day of the month.")], []],
    ["sample text is skipped", [p("p. 1", "Sample contract for testing purposes only. The tenant pays rent monthly.")], [["p. 1", "The tenant pays rent monthly."]]],
    ["a table row is skipped", [p("Costs", "- | Item | Cost |\n- The costs are listed above.", "guide.md")], [["Costs", "The costs are listed above."]]],
    ["a sentence after Mr. is kept whole", [p("p. 1", "The flat is let by Mr. Weber to Ms. Ruiz for one year.")], [["p. 1", "The flat is let by Mr. Weber to Ms. Ruiz for one year."]]],
  ])("%s", (_name, passages, expected) => {
    expect(points(passages)).toEqual(expected);
  });

  it("caps a long sentence at 460 characters on a word and marks the cut", () => {
    const long = `The tenant ${"agrees to keep the garden tidy and ".repeat(20)}pays.`;
    const [item] = keyPoints([p("p. 1", long)]);
    expect(item!.quote.length).toBeLessThanOrEqual(460);
    expect(item!.quote.endsWith("…")).toBe(true);
    expect(long.startsWith(item!.quote.slice(0, -1))).toBe(true);
    expect(item!.quote.slice(-2, -1)).not.toBe(" ");
  });

  it("stops at the number asked for and drops repeated points", () => {
    const many = Array.from({ length: 20 }, (_, i) => p(`Heading ${i}`, `Point number ${i} is stated here.`, "doc.md"));
    expect(keyPoints(many).length).toBe(12);
    expect(keyPoints(many, { max: 2 }).length).toBe(2);
    expect(keyPoints([p("A", "The same point is made.", "doc.md"), p("B", "The same point is made.", "doc.md")]).length).toBe(1);
  });
});
