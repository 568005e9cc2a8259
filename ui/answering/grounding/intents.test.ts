import { describe, expect, it } from "vitest";
import { hasSummaryIntent } from "../../documents/retrieve";
import { isLeavingQuestion, isReviewQuestion, isRiskQuestion, isSummaryQuestion } from "./intents";

describe("questions that ask for a summary", () => {
  it.each([
    ["What are the key points?", true],
    ["tl;dr please", true],
    ["TL : DR", true],
    ["Can you give me a short summary of this document?", true],
    ["Summarize the contract", true],
    ["sum up", true],
    ["What is this document about?", true],
    ["Tell me what the lease is all about.", true],
    ["What's inside the file?", true],
    ["What's in attached pdf", true],
    ["What does the agreement say?", true],
    ["Describe the report", true],
    ["Give us the executive bullet-point overview of the PDF", true],
    ["Hi! I'd like to know the main takeaways from my contract, thanks", true],
    ["What are the key points about the deposit clause?", false],
    ["When is the rent due?", false],
    ["Summarize the risks of the deposit clause", false],
    [`What are the key points? ${"x".repeat(200)}`, false],
    ["", false],
    ["please", false],
  ])("%s → %s", (question, summary) => {
    expect(isSummaryQuestion(question)).toBe(summary);
  });
});

describe("retrieval and clause answers read a summary question alike", () => {
  // Retrieval sends a spread of the document for a summary; clause answers give key points.
  // A question one of them takes for a summary and the other not gets the wrong passages.
  it.each([
    ["What are the key points?", true],
    ["Give me the key points", true],
    ["tl;dr please", true],
    ["Can you give me a short summary of this document?", true],
    ["Summarize the contract", true],
    ["Summarize this", true],
    ["sum up", true],
    ["Give me a recap of the lease", true],
    ["what's the document about", true],
    ["What’s this contract about?", true],
    ["Tell me what the lease is all about.", true],
    ["What's inside the file?", true],
    ["What does the agreement say?", true],
    ["Describe the report", true],
    ["Give us the executive bullet-point overview of the PDF", true],
    ["Hi! I'd like to know the main takeaways from my contract, thanks", true],
    ["What are the key points about the deposit clause?", false],
    ["Summarize the risks of the deposit clause", false],
    ["Give me an overview of the notice periods", false],
    ["What are the main points of section 5?", false],
    ["What does the agreement say about pets?", false],
    ["What is the document about, and who signed it?", false],
    ["When is the rent due?", false],
  ])("%s → %s", (question, summary) => {
    expect([hasSummaryIntent(question), isSummaryQuestion(question)]).toEqual([summary, summary]);
  });

  it("retrieval alone reads the Indonesian words, for the model to summarise", () => {
    expect([hasSummaryIntent("Tolong ringkaskan dokumen ini"), isSummaryQuestion("Tolong ringkaskan dokumen ini")]).toEqual([true, false]);
  });
});

describe("questions that ask for a review", () => {
  it.each([
    ["Is there a catch?", { review: true, risk: true, leaving: false }],
    ["What are my obligations?", { review: true, risk: false, leaving: false }],
    ["Who pays for repairs?", { review: true, risk: false, leaving: false }],
    ["Can I sublet the flat?", { review: true, risk: false, leaving: false }],
    ["Am I allowed to paint the walls?", { review: true, risk: false, leaving: false }],
    ["What happens if I leave the company?", { review: false, risk: false, leaving: false }],
    ["What are the risks if I leave the company?", { review: true, risk: true, leaving: true }],
    ["Any red flags in ending my lease early?", { review: true, risk: true, leaving: true }],
    ["When is the rent due?", { review: false, risk: false, leaving: false }],
  ])("%s", (question, intent) => {
    expect({ review: isReviewQuestion(question), risk: isRiskQuestion(question), leaving: isLeavingQuestion(question) }).toEqual(intent);
  });
});
