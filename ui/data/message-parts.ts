// The JSON stored in messages.parts: what a reader accepts, and the text the
// chat search indexes.
import { StoreError } from "./store-error";

export interface TextPart {
  type: "text";
  text: string;
}

export interface ImagePart {
  type: "image";
  /** File path of the saved attachment. */
  path: string;
}

export interface DocumentPart {
  type: "document";
  documentId: string;
  name: string;
  sizeBytes: number;
  pages: number | null;
}

export interface ClauseFlag {
  id: string;
  label: string;
}

export interface ClauseItem {
  label: string;
  quote: string;
  flags: ClauseFlag[];
  documentId?: string;
  file?: string;
  where?: string;
}

export interface ClausesPart {
  type: "clauses";
  heading?: string;
  items: ClauseItem[];
}

export type MessagePart = TextPart | ImagePart | DocumentPart | ClausesPart;

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function validItem(item: unknown): boolean {
  return (
    isObject(item) && typeof item.label === "string" && typeof item.quote === "string" && Array.isArray(item.flags)
  );
}

/** Whether one element meets the part rules; further members are allowed and kept. */
export function isMessagePart(part: unknown): part is MessagePart {
  if (!isObject(part)) return false;
  switch (part.type) {
    case "text":
      return typeof part.text === "string";
    case "image":
      return typeof part.path === "string";
    case "document":
      return (
        typeof part.documentId === "string" &&
        typeof part.name === "string" &&
        typeof part.sizeBytes === "number" &&
        (part.pages === null || typeof part.pages === "number")
      );
    case "clauses":
      return Array.isArray(part.items) && part.items.every(validItem);
    default:
      return false;
  }
}

/** Parses a stored `parts` column; damage is reported, never repaired. */
export function readParts(messageId: string, text: unknown): MessagePart[] {
  let value: unknown;
  try {
    if (typeof text !== "string") throw new TypeError("parts is not text");
    value = JSON.parse(text);
  } catch (e) {
    throw new StoreError("corrupt", `Message ${messageId} has unreadable content.`, { cause: e });
  }
  if (!Array.isArray(value) || !value.every(isMessagePart)) {
    throw new StoreError("corrupt", `Message ${messageId} has invalid content.`);
  }
  return value;
}

/** The text chat search indexes for a message. */
export function searchTextOf(parts: readonly MessagePart[]): string {
  const entries: string[] = [];
  for (const part of parts) {
    if (part.type === "text") {
      if (part.text.length > 0) entries.push(part.text);
    } else if (part.type === "document") {
      entries.push(part.name);
    } else if (part.type === "clauses") {
      for (const item of part.items) entries.push(`${item.label} ${item.quote}`);
    }
  }
  return entries.join("\n");
}
