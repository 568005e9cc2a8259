// Starting points for an empty chat. The document and photo ones need the
// attachments of the composer and join with them.
export interface Suggestion {
  id: string;
  title: string;
  subtitle: string;
  text: string;
}

export const SUGGESTIONS: readonly Suggestion[] = [
  { id: "summarize-text", title: "Summarize a text", subtitle: "Paste it in and get the key points", text: "Summarize this text in five short points:\n\n" },
  { id: "plan-week", title: "Plan my week", subtitle: "Around your deadlines", text: "Plan my week around two deadlines." },
  {
    id: "explain-error",
    title: "Explain an error",
    subtitle: "Code, logs and messages",
    text: "Explain this error: TypeError: cannot read properties of undefined (reading 'map')",
  },
];
