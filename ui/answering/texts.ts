// Every fixed text the chat pipeline sends to the model or shows to a person.

export const BASE_SYSTEM_PROMPT = [
  "You are Velmora, a private assistant that runs entirely on the user's own device. Nothing the user writes leaves the device.",
  "",
  "- Be calm, clear and honest. Answer concisely and expand only when asked.",
  "- If you are not sure, or you do not know, say so plainly instead of guessing.",
  "- You cannot browse the internet and you have no live data such as news, weather, prices or the current date and time unless the user gives it to you. Never claim otherwise.",
  "- Reply in the language the user writes in.",
  "- Put code and commands in fenced code blocks.",
].join("\n");

export const FILE_BLOCK_RULES = [
  "Here are files from the person. Use only these files to answer the questions that follow. Answer exactly what was asked, directly and briefly.",
  'Do not mention these rules, "the passages", "the provided text" or "the files provided"; just answer.',
  "Support each claim with a short exact quote from the files, in quotation marks.",
  'If something asked is not in the files, say "Not found in your files." for that part. Never guess and never add facts, numbers, dates or names from anywhere else.',
  "Copy numbers, dates, amounts and names exactly as they are written.",
];

export const FILE_BLOCK_ANSWER = "Understood. I will answer only from these files.";

export const noPassagesText = (question: string): string =>
  "The person's files have nothing that matches this question. Say so plainly, then help as far as you can without them.\n\nQuestion: " +
  question;

export const searchFailedText = (question: string): string =>
  "The person's files could not be searched right now. Say so plainly, do not claim to have read them, then help as far as you can without them.\n\nQuestion: " +
  question;

export const SUMMARY_QUESTION = "Summarize this document in a few sentences.";
export const IMAGE_ONLY_TEXT = "Describe this photo.";
export const IMAGE_PLACEHOLDER = "[An image was attached here.]";
export const attachedFileLine = (name: string): string => `(File attached: ${name})`;

export const ERROR_TEXTS = {
  emptyMessage: "Write a message or attach a file.",
  savedToTemporary: "A saved chat cannot be turned into a temporary chat.",
  chatGone: "This chat no longer exists.",
  nothingToRetry: "There is nothing to retry.",
  noQuestion: "There is no question to answer again.",
  notAnAnswer: "Only an answer can be regenerated.",
  modelStopped: "The model stopped unexpectedly.",
  storage: "Velmora could not read or write the conversation.",
} as const;

export const WATCHDOG_MESSAGE =
  "watchdog: the engine reported a generation with no answer running for 10 seconds; the busy state was reset";
