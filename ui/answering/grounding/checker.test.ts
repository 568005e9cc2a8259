import { describe, expect, it } from "vitest";
import { GroundingChecker, checkNotFound, checkSentence, scrubPhrases } from "./checker";
import { buildCorpus, type Passage } from "./corpus";
import { LEFT_OUT_NOTE, NOT_FOUND_TEXT } from "./grounding-data";
import { cutSentences } from "./sentences";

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
    ["a title is no name; the name after it is", "Repairs go to Mr Weber.", null],
    ["an invented name after a title", "Repairs go to Mr Dawson.", { reason: "name", detail: "Dawson" }],
    ["a name from the files", "Repairs go to Ms Hartley.", null],
    ["a negated pair the files state plainly", "The tenant may not keep pets.", { reason: "contradiction", detail: "no tenant keep" }],
    ["words three apart form no pair", "Pets are not allowed.", null],
    ["a claimed absence of something the files never mention", "There is no parking space.", { reason: "absence", detail: "no parking space" }],
    ["a negation before a word the files use", "Smoking is not limited to the balcony.", { reason: "absence", detail: "no limited" }],
    ["no longer negates like not", "The tenant may no longer keep pets.", { reason: "contradiction", detail: "no tenant keep" }],
    ["the word after no longer must be in the files", "The offer is no longer valid.", { reason: "absence", detail: "no valid" }],
    ["a pair after no longer reads as negated", "The landlord no longer inspects bicycles.", { reason: "absence", detail: "no inspects bicycles" }],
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

// A page as a PDF gives it: wrapped lines, a clause number, a page label, a date.
const PAGE = passage(
  [
    "3. Term",
    "3.1 The membership runs for a minimum term of twelve months, ending on 31",
    "March 2026. Payments for training are collected and refunded by",
    "Paylane.",
    "3.2 The Member shall not",
    "bring glass bottles into the changing rooms.",
    "3.3 Either party may cancel on giving one month's notice. A joining fee of €49 applies.",
    "3.4 Towels are not included. All fees are non-refundable. Questions may be sent to Paylane.",
    "3.5 The membership may be frozen for six months. Late payments carry interest at 4% a year.",
    "3.6 We do not use health data for advertising. Consent will not be unreasonably withheld.",
  ].join("\n"),
  "terms.pdf",
  "p. 3",
);
const page = buildCorpus([PAGE], "Is the minimum term 24 months?");

describe("one sentence against a wrapped page", () => {
  it.each([
    ["a sentence copied across a line break, with a name", "Payments for training are collected and refunded by Paylane.", null],
    ["a negation copied across a line break", "The Member shall not bring glass bottles into the changing rooms.", null],
    ["a flip of not included", "Towels are included.", { reason: "contradiction", detail: "towels included" }],
    ["a flip of non-refundable", "The fees are refundable.", { reason: "contradiction", detail: "fees refundable" }],
    ["a negated passive of a negated active", "Health data is not used for advertising.", null],
    ["another form of the same verb", "The club will not unreasonably withhold consent.", null],
    ["a number only a clause number, page label or month name gives", "The minimum term is three months.", { reason: "number", detail: "three" }],
    ["a reference to that clause", "Section 3 sets the term.", null],
    ["a numeric date", "It ends on 31/3/2026.", null],
    ["a number only the question gives", "The minimum term is 24 months.", { reason: "number", detail: "24" }],
    ["one as a number", "Either Party can cancel with one month's notice.", null],
    ["a wrong number of weeks", "You can cancel with two weeks' notice.", { reason: "number", detail: "two" }],
    ["a percentage the files give only as a plain number", "Interest is 6% a year.", { reason: "number", detail: "6" }],
    ["the plain number itself", "It may be frozen for 6 months.", null],
    ["a currency code for the files' sign", "A joining fee of 49 EUR applies.", null],
  ])("%s", (_name, sentence, verdict) => {
    expect(checkSentence(sentence, page)).toEqual(verdict);
  });

  it("drops the worked example against the one passage it names: the files never say allowed", () => {
    const pets = buildCorpus([passage("The tenant may keep pets with permission.")], "");
    expect(checkSentence("Pets are not allowed.", pets)).toEqual({ reason: "absence", detail: "no allowed" });
    expect(checkSentence("Pets are not allowed.", corpus)).toBeNull();
  });
});

describe("not-found statements and sentences after a dropped one", () => {
  it.each([
    ["something the files do say together", "The terms do not mention glass bottles.", { reason: "absence", detail: "mentioned: glass bottles" }],
    ["something they do not", "The terms do not mention parking.", null],
    ["says nothing about what they say", "The terms say nothing about towels.", { reason: "absence", detail: "mentioned: towels" }],
    ["says nothing about what they do not", "The terms say nothing about parking.", null],
    ["words that are in the files, but never together", "The terms do not mention interest on the joining fee.", null],
    ["a statement about the world is not one about the files", "Towels are not included.", null],
  ])("%s", (_name, sentence, verdict) => {
    expect(checkNotFound(sentence, page)).toEqual(verdict);
  });

  it("shows a true sentence after a dropped one, and drops one that leans on it", () => {
    const shown = stream("The minimum term is 24 months. It ends on 31 March 2026. They must ask first.", page).shown;
    expect(shown).toBe(`It ends on 31 March 2026. They must ask first.\n\n${LEFT_OUT_NOTE}`);
    const { checker } = stream("The minimum term is 24 months. They must ask first.", page);
    expect(checker.result().dropped.map((d) => d.reason)).toEqual(["number", "follows"]);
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
      ["contradiction", "no tenant keep"],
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

  it.each([1, 2, 3, 5, 8])("holds no token longer than its sentence takes to complete, in pieces of %i", (size) => {
    // Every sentence is borne out and none is scrubbed: what is shown is the answer itself.
    const answer = "The rent is 1,200 euros. Mr. Hartley? Ms Hartley answers repair requests within five days.\n- Pets need permission.\nThe deposit is two months";
    const pieces = answer.match(new RegExp(`[\\s\\S]{1,${size}}`, "g"))!;
    const starts = cutSentences(answer).sentences.reduce<number[]>((acc, s) => [...acc, acc[acc.length - 1]! + s.length], [0]);
    const checker = new GroundingChecker(corpus);
    let shown = "";
    const shownAfter: number[] = [];
    for (const piece of pieces) {
      shown += checker.push(piece);
      shownAfter.push(shown.length);
    }
    shown += checker.finish();
    shownAfter.push(shown.length);
    expect(shown).toBe(answer);
    let offset = 0;
    pieces.forEach((piece, k) => {
      offset += piece.length;
      const last = offset - 1;
      if (/^\s+$/.test(answer[last]!)) return;
      // The piece that brings the first character after its sentence, or the finish.
      const next = starts.find((st) => st > last);
      let bound = pieces.length;
      if (next !== undefined && next < answer.length) {
        let reach = 0;
        bound = pieces.findIndex((p) => (reach += p.length) > next);
      }
      const released = shownAfter.findIndex((n, j) => j >= k && n > last);
      expect(released, `piece ${k} ${JSON.stringify(piece)}`).toBeLessThanOrEqual(bound);
      expect(released).toBeGreaterThanOrEqual(k);
    });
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
