// The composer's attachments: which files are admitted, what each chip says, and
// what a message carries of them.
import type { DocumentPart } from "../../data";

export const MAX_FILES_PER_MESSAGE = 5;
export const MAX_FILE_BYTES = 50_000_000;

export type AttachmentStatus = "reading" | "ready" | "scan" | "locked" | "too_big" | "unsupported" | "failed";

export interface ComposerAttachment {
  id: string;
  name: string;
  sizeBytes: number;
  mimeType: string | null;
  path: string;
  kind: "image" | "document";
  status: AttachmentStatus;
  progress: number | null;
  pages: number | null;
  documentId: string | null;
}

export interface PickedFile {
  name: string;
  path: string;
  sizeBytes: number;
  mimeType: string;
}

const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "gif", "bmp", "heic", "heif"];
const DOCUMENT_EXTENSIONS = ["pdf", "doc", "docx", "xls", "xlsx", "csv", "txt", "md", "json"];
const DOCUMENT_TYPES = [
  "application/pdf",
  "application/msword",
  "application/vnd.ms-excel",
  "application/json",
  "text/plain",
  "text/csv",
  "text/markdown",
];
/** Extensions of documents that may be added only once per message (by name and size). */
const ONCE_EXTENSIONS = ["pdf", "docx", "xlsx", "txt", "md", "csv", "json"];

const extensionOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

export function kindOf(name: string, mimeType: string | null): "image" | "document" | "unsupported" {
  const ext = extensionOf(name);
  const mime = (mimeType ?? "").toLowerCase();
  if (mime.startsWith("image/") || IMAGE_EXTENSIONS.includes(ext)) return "image";
  if (DOCUMENT_EXTENSIONS.includes(ext) || DOCUMENT_TYPES.includes(mime) || mime.startsWith("application/vnd.openxmlformats")) return "document";
  return "unsupported";
}

export interface Admission {
  admitted: PickedFile[];
  /** The toast to show, if any. */
  toast: string | null;
}

/** The files of a pick or drop that join the message: no document twice, at most five in all. */
export function admitFiles(files: readonly PickedFile[], current: readonly ComposerAttachment[]): Admission {
  const admitted: PickedFile[] = [];
  let toast: string | null = null;
  for (const f of files) {
    const duplicate =
      ONCE_EXTENSIONS.includes(extensionOf(f.name)) &&
      f.sizeBytes > 0 &&
      [...current, ...admitted.map((a) => ({ name: a.name, sizeBytes: a.sizeBytes, kind: "document" as const }))].some(
        (a) => a.kind === "document" && a.name === f.name && a.sizeBytes === f.sizeBytes,
      );
    if (duplicate) {
      toast = `${f.name} is already added`;
      continue;
    }
    if (current.length + admitted.length >= MAX_FILES_PER_MESSAGE) {
      toast ??= `Up to ${MAX_FILES_PER_MESSAGE} files per message`;
      continue;
    }
    admitted.push(f);
  }
  return { admitted, toast };
}

export function chipNote(a: ComposerAttachment): { text: string; error: boolean } {
  switch (a.status) {
    case "reading":
      return { text: a.progress === null ? "Reading…" : `Reading ${Math.round(a.progress)}%`, error: false };
    case "scan":
      return { text: "This PDF has no text to read. Add the pages as photos instead.", error: true };
    case "locked":
      return { text: "Password protected. Unlock it and add it again.", error: true };
    case "too_big":
      return { text: `Over ${MAX_FILE_BYTES / 1_000_000} MB. Split it into smaller files.`, error: true };
    case "unsupported":
      return { text: "Velmora cannot read this kind of file.", error: true };
    case "failed":
      return { text: "This file could not be read. Try adding it again.", error: true };
    case "ready": {
      if (a.kind === "image") return { text: "Photo ready", error: false };
      const pages = a.pages ?? 1;
      return { text: `Ready, ${pages} ${pages === 1 ? "page" : "pages"}`, error: false };
    }
  }
}

/** Send is allowed with nothing being written or read, and words or a ready attachment to send. */
export function canSend(text: string, attachments: readonly ComposerAttachment[], writing: boolean): boolean {
  if (writing || attachments.some((a) => a.status === "reading")) return false;
  return text.trim() !== "" || attachments.some((a) => a.status === "ready");
}

export function documentParts(attachments: readonly ComposerAttachment[]): DocumentPart[] {
  return attachments
    .filter((a) => a.kind === "document" && a.status === "ready" && a.documentId !== null)
    .map((a) => ({ type: "document", documentId: a.documentId!, name: a.name, sizeBytes: a.sizeBytes, pages: a.pages }));
}

export function readyImages(attachments: readonly ComposerAttachment[]): ComposerAttachment[] {
  return attachments.filter((a) => a.kind === "image" && a.status === "ready");
}

/** The chip's thumbnail text for a file that shows no picture. */
export function badgeText(name: string, kind: "image" | "document"): string {
  const ext = extensionOf(name);
  if (kind === "image" || ext === "jpeg") {
    if (ext === "" || ext === "jpeg" || ext === "jpg") return "JPG";
    return ext.toUpperCase().slice(0, 4);
  }
  if (ext === "docx") return "DOC";
  if (ext === "xlsx") return "XLS";
  return ext === "" ? "FILE" : ext.toUpperCase().slice(0, 4);
}

/**
 * What a drop may add when documents cannot be attached here: photos and
 * other files go on, documents stay out with the reason.
 */
export function dropAdmission(files: readonly PickedFile[], where: { documents: boolean; temporary: boolean }): Admission {
  if (where.documents) return { admitted: [...files], toast: null };
  const admitted = files.filter((f) => !DOCUMENT_EXTENSIONS.includes(extensionOf(f.name)));
  if (admitted.length === files.length) return { admitted, toast: null };
  return {
    admitted,
    toast: where.temporary ? "Documents need a saved chat. Turn off Temporary chat first." : "Documents are not available here",
  };
}
