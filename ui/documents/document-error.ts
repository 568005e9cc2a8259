// The one error of reading a document, with the kind the reader turns into a status.
export type DocumentErrorKind = "corrupt" | "empty" | "locked" | "unsupported" | "scanned" | "cancelled";

export class DocumentError extends Error {
  readonly kind: DocumentErrorKind;

  constructor(kind: DocumentErrorKind, message: string = kind) {
    super(message);
    this.name = "DocumentError";
    this.kind = kind;
  }
}

/** A place in the document and the text found there. */
export interface TextUnit {
  label: string;
  text: string;
}

export interface ExtractedDocument {
  units: TextUnit[];
  /** The PDF's page count; null for other formats. */
  pages: number | null;
}

export type DocumentFormat = "pdf" | "docx" | "xlsx" | "txt" | "md" | "csv" | "json";
