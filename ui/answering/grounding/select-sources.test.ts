import { describe, expect, it } from "vitest";
import type { Passage } from "./corpus";
import { selectSources } from "./select-sources";

const p = (label: string, text: string, file = "lease.pdf"): Passage => ({ documentId: "d1", file, label, text });

const RENT = p("p. 1", "The monthly rent is 950 EUR, payable on the first working day of each month.");
const PETS = p("p. 2", "Keeping cats or dogs requires the landlord's written permission.");
const REPAIRS = p("p. 3", "Urgent repairs are reported to Ms Hartley by telephone.");
const PASSAGES = [RENT, PETS, REPAIRS];

describe("the sources an answer used", () => {
  it.each([
    ["a number picks its passage", "The rent is 950 euros a month.", [RENT]],
    ["a quote outweighs shared words", "You need “the landlord's written permission” for cats.", [PETS]],
    ["a name picks its passage", "Tell Ms Hartley about urgent repairs.", [REPAIRS]],
    ["two claims, two passages, by score and not by the order of the answer", "Ms Hartley takes repairs. Rent of 950 EUR is due on the first working day of each month.", [RENT, REPAIRS]],
    ["a passage sharing only a few words falls under the floor", "The rent of 950 EUR is due on the first working day of each month, with written notice.", [RENT]],
    ["a not-found statement uses nothing", "Parking is not mentioned in your files.", []],
    ["an answer sharing nothing uses nothing", "Hello there.", []],
    ["a blank answer uses nothing", "  \n ", []],
  ])("%s", (_name, answer, expected) => {
    expect(selectSources(answer, PASSAGES, "What does the lease say?")).toEqual(expected);
  });

  it("leaves out a repeated passage and words the question brought", () => {
    expect(selectSources("The rent is 950 euros.", [RENT, { ...RENT }], "rent")).toEqual([RENT]);
    // Only "monthly" and "rent" come from the question: nothing of the answer is left to match.
    expect(selectSources("Monthly rent.", PASSAGES, "What is the monthly rent?")).toEqual([]);
  });

  it("has no sources without passages", () => {
    expect(selectSources("The rent is 950 euros.", [], "rent")).toEqual([]);
  });
});
