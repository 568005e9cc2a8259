// Which reader a file goes to: by its extension, or by its type when it has none.
import type { DocumentFormat } from "./document-error";

const BY_EXTENSION: Record<string, DocumentFormat> = {
  pdf: "pdf",
  docx: "docx",
  xlsx: "xlsx",
  txt: "txt",
  md: "md",
  markdown: "md",
  csv: "csv",
  json: "json",
};

const BY_TYPE: Record<string, DocumentFormat> = {
  "application/pdf": "pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "docx",
  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet": "xlsx",
  "text/markdown": "md",
  "text/csv": "csv",
  "application/json": "json",
  "text/plain": "txt",
};

export function detectFormat(name: string, mimeType: string | null): DocumentFormat | null {
  const dot = name.lastIndexOf(".");
  if (dot >= 0) return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null;
  return mimeType !== null ? (BY_TYPE[mimeType] ?? null) : null;
}
