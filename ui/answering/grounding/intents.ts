// What a question about the user's documents asks for: a summary, a review of
// duties and permissions, or the risks in them.
import { LEAVING, OBLIGATION_WORDS, PERMISSION, RISK_WORDS, SUMMARY_FILLER, SUMMARY_FORMS, SUMMARY_MAX_CHARS } from "./clause-data";

export const isRiskQuestion = (question: string) => RISK_WORDS.test(question);

export const isReviewQuestion = (question: string) => isRiskQuestion(question) || OBLIGATION_WORDS.test(question) || PERMISSION.test(question);

/** A risk question about leaving a job, a lease or a contract. */
export const isLeavingQuestion = (question: string) => isRiskQuestion(question) && LEAVING.test(question);

/** The question reduced to its words, without politeness or filler. */
export function summaryQuestionForm(question: string): string {
  return question
    .toLowerCase()
    .replace(/[’`]/g, "'")
    .replace(/\btl\s*[;:]?\s*dr\b/g, "tldr")
    .replace(/[^a-z0-9' -]/g, " ")
    .replace(SUMMARY_FILLER, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function isSummaryQuestion(question: string): boolean {
  if (question.length > SUMMARY_MAX_CHARS) return false;
  const form = summaryQuestionForm(question);
  return form !== "" && SUMMARY_FORMS.some((f) => f.test(form));
}
