// Starting points for an empty chat, by what this build and this chat can do.
export interface Suggestion {
  id: string;
  title: string;
  subtitle: string;
  text: string;
  /** Opens the document picker too. */
  picksDocument?: boolean;
  /** Adds the sample photo as an attachment. */
  addsSamplePhoto?: boolean;
}

interface Entry extends Suggestion {
  needs?: "documents" | "no_documents";
}

const ALL: readonly Entry[] = [
  { id: "summarize-document", title: "Summarize a document", subtitle: "Key points from a PDF or Word file", text: "Summarize this document.", picksDocument: true, needs: "documents" },
  { id: "summarize-text", title: "Summarize a text", subtitle: "Paste it in and get the key points", text: "Summarize this text in five short points:\n\n", needs: "no_documents" },
  { id: "translate-photo", title: "Translate a photo", subtitle: "Signs, menus and labels", text: "Translate this sign into English.", addsSamplePhoto: true },
  { id: "plan-week", title: "Plan my week", subtitle: "Around your deadlines", text: "Plan my week around two deadlines." },
  {
    id: "explain-error",
    title: "Explain an error",
    subtitle: "Code, logs and messages",
    text: "Explain this error: TypeError: cannot read properties of undefined (reading 'map')",
  },
];

/** The first four that this chat can use. */
export function suggestionsFor(features: { documents: boolean }): Suggestion[] {
  return ALL.filter((s) => {
    if (s.needs === "documents") return features.documents;
    if (s.needs === "no_documents") return !features.documents;
    return true;
  })
    .slice(0, 4)
    .map(({ needs: _needs, ...s }) => s);
}
