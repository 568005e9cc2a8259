import { describe, expect, it } from "vitest";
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
