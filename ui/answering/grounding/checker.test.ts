import { describe, expect, it } from "vitest";
import { GroundingChecker, checkSentence, scrubPhrases } from "./checker";
import { buildCorpus, type Passage } from "./corpus";
import { LEFT_OUT_NOTE, NOT_FOUND_TEXT } from "./grounding-data";

const passage = (text: string, file = "lease.pdf", label = "p. 1"): Passage => ({ documentId: "d1", file, label, text });

const LEASE = [
  "The rent is 1.200 EUR per month. The tenant may keep pets with permission.",
  "Smoking is allowed on the balcony. The deposit is two months of rent.",
  "Viewings take place on Monday at 14:30. The key code is B-12.",
  "Ms Hartley manages the building and answers repair requests within five days.",
  "The contract was signed on 5 May 2024 by Jonas Weber.",
  "Notice periods longer than four months are void.",
].join("\n");

const corpus = buildCorpus([passage(LEASE)], "What does the lease say about pets?");

/** Streams an answer in small pieces, as a model would, and returns what the screen saw. */
function stream(answer: string, c = corpus, piece = 3): { shown: string; checker: GroundingChecker } {
  const checker = new GroundingChecker(c);
  let shown = "";
  for (let i = 0; i < answer.length; i += piece) shown += checker.push(answer.slice(i, i + piece));
  shown += checker.finish();
  return { shown, checker };
}

describe("one sentence against the files", () => {
  it.each([
    ["a number written another way", "The rent is 1,200 euros.", null],
    ["a wrong amount", "The rent is 1,300 euros.", { reason: "number", detail: "1,300" }],
    ["a wrong currency", "The rent is 1,200 dollars.", { reason: "currency", detail: "dollars" }],
    ["a spelled number with its unit", "The deposit is two months.", null],
    ["a wrong spelled number with its unit", "The deposit is three months.", { reason: "number", detail: "three" }],
    ["a spelled number without a unit is not read", "Three people live there.", null],
    ["the right time", "Viewings are on Monday at 2:30 pm.", null],
    ["a wrong time", "Viewings are on Monday at 15:00.", { reason: "time", detail: "15:00" }],
    ["a wrong weekday", "Viewings are on Tuesday.", { reason: "weekday", detail: "tuesday" }],
    ["a wrong code", "The key code is B-13.", { reason: "code", detail: "B-13" }],
    ["May beside a day number is a month", "The contract was signed on 5 May 2024.", null],
    ["a wrong month", "The contract was signed on 5 June 2024.", { reason: "month", detail: "june" }],
    ["may as a verb is no month", "You may leave at any point.", null],
    ["an invented name", "Repairs go to Dawson.", { reason: "name", detail: "Dawson" }],
    ["a title the files never use counts as a name", "Repairs go to Mr Weber.", { reason: "name", detail: "Mr" }],
    ["a name from the files", "Repairs go to Ms Hartley.", null],
    ["a negated pair the files state plainly", "The tenant may not keep pets.", { reason: "contradiction", detail: "no keep pets" }],
    ["words three apart form no pair", "Pets are not allowed.", null],
    ["a claimed absence of something the files never mention", "There is no parking space.", { reason: "absence", detail: "no parking space" }],
    ["a negation before a word the files use", "Smoking is not limited to the balcony.", { reason: "absence", detail: "no limited" }],
    ["no longer is not a negation when the files use the word", "The offer is no longer valid.", null],
    ["a pair after no longer still reads as negated", "The landlord no longer inspects bicycles.", { reason: "absence", detail: "no inspect bicycle" }],
    ["an exact quote", "The lease says “The tenant may keep pets with permission”.", null],
    ["a quote in pieces around an ellipsis", "It says \"Smoking is allowed ... two months of rent\".", null],
    ["an invented quote", "The lease says “pets are strictly forbidden indoors”.", { reason: "quote", detail: "pets are strictly forbidden indoors" }],
    ["a short quoted term is not a quote", "The lease calls it the \"deposit\" clause.", null],
    ["a name bound to what the files say of it", "Ms Hartley answers repair requests within five days.", null],
    [
      "a name bound to claims the files never make of it",
      "Ms Hartley approves subletting, renovations and garden parties.",
      { reason: "binding", detail: "hartley: approve, subletting, renovation, garden" },
    ],
  ])("%s", (_name, sentence, verdict) => {
    expect(checkSentence(sentence, corpus)).toEqual(verdict);
  });
});

describe("phrases about the provided text", () => {
  it.each([
    ["Based on the provided text, the deposit is two months.", "The deposit is two months."],
    ["The provided text states that the rent is due monthly.", "The rent is due monthly."],
    ["According to the passages, rent is due monthly (passage 2).", "Rent is due monthly."],
    ["Rent is due monthly [1].", "Rent is due monthly."],
    ["Rent is due monthly (part 3).", "Rent is due monthly."],
    ["The rent is due monthly.", "The rent is due monthly."],
  ])("%s", (sentence, scrubbed) => {
    expect(scrubPhrases(sentence, corpus.norm)).toBe(scrubbed);
  });

  it("keeps a reference to a part the files have", () => {
    const parts = buildCorpus([passage("The fee is due.", "notes.txt", "part 3")], "");
    expect(scrubPhrases("The fee is due (part 3).", parts.norm)).toBe("The fee is due (part 3).");
  });
});

describe("the checker over a streamed answer", () => {
  it("shows supported sentences and ends with a note when one was dropped", () => {
    const { shown, checker } = stream("The rent is 1,200 euros. The rent is 1,300 euros. The deposit is two months.");
    expect(shown).toBe(`The rent is 1,200 euros. The deposit is two months.\n\n${LEFT_OUT_NOTE}`);
    expect(checker.result()).toEqual({
      text: shown,
      checked: 3,
      dropped: [{ sentence: "The rent is 1,300 euros.", reason: "number", detail: "1,300" }],
    });
  });

  it("says only that nothing was found when every sentence is dropped", () => {
    const { shown, checker } = stream("The rent is 1,300 euros. Viewings are on Friday.");
    expect(shown).toBe(NOT_FOUND_TEXT);
    expect(checker.result().text).toBe(NOT_FOUND_TEXT);
  });

  it("drops a sentence that leans on a dropped one", () => {
    const { shown, checker } = stream("The tenant may not keep pets. They must ask first. The rent is 1,200 euros.");
    expect(checker.result().dropped.map((d) => [d.reason, d.detail])).toEqual([
      ["contradiction", "no keep pets"],
      ["follows", "They must ask first."],
    ]);
    expect(shown.startsWith("The rent is 1,200 euros.")).toBe(true);
  });

  it("passes a not-found statement without checking it", () => {
    expect(stream("The lease does not mention a garage for Mr Dawson.").shown).toBe("The lease does not mention a garage for Mr Dawson.");
  });

  it("shows each sentence as soon as it is complete, and never trailing white space", () => {
    const checker = new GroundingChecker(corpus);
    expect(checker.push("The rent is 1,200 euros.")).toBe("");
    expect(checker.push(" ")).toBe("");
    expect(checker.push("The")).toBe("The rent is 1,200 euros.");
    expect(checker.push(" deposit is two months.\n\n- Pets")).toBe(" The deposit is two months.");
    expect(checker.push(" need permission.")).toBe("");
    expect(checker.finish()).toBe("\n\n- Pets need permission.");
    expect(checker.finish()).toBe("");
  });

  it("carries the space before a dropped sentence to the next one shown", () => {
    expect(stream("The rent is 1,200 euros. Viewings are on Friday. The deposit is two months.", corpus, 1).shown).toBe(
      `The rent is 1,200 euros. The deposit is two months.\n\n${LEFT_OUT_NOTE}`,
    );
  });

  it("checks an answer that ends without a full stop when it finishes", () => {
    const checker = new GroundingChecker(corpus);
    expect(checker.push("The rent is 1,300 euros")).toBe("");
    expect(checker.finish()).toBe(NOT_FOUND_TEXT);
    expect(checker.result().dropped[0]?.reason).toBe("number");
  });

  it("scrubs before it shows", () => {
    expect(stream("Based on the provided text, the deposit is two months.").shown).toBe("The deposit is two months.");
  });

  it("shows the same text whatever the size of the pieces", () => {
    const answer = "Mr. Hartley? No. 5 is the unit. 1. The rent is 1,200 euros.\n2. Pets need permission… Viewings are on Friday. It is fine.";
    const whole = stream(answer, corpus, answer.length).shown;
    for (const piece of [1, 2, 5, 13]) expect(stream(answer, corpus, piece).shown).toBe(whole);
  });
});
