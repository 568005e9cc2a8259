// The three chat export files. Pure: records in, text out.
import type { Message, Role } from "./conversation-types";
import type { MessagePart } from "./message-parts";

export interface ExportMessage {
  role: Role;
  createdAt: number;
  status: string;
  /** The message's model label. */
  model: string | null;
  text: string;
}

export interface ExportChat {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  pinned: boolean;
  messages: ExportMessage[];
}

export interface ExportFile {
  fileName: string;
  text: string;
  mimeType: string;
}

export function isoDate(ms: number): string {
  return new Date(ms).toISOString();
}

/** A message's text as exports show it; clause lists are left out. */
export function exportTextOf(parts: readonly MessagePart[]): string {
  const pieces: string[] = [];
  for (const p of parts) {
    if (p.type === "text") pieces.push(p.text);
    else if (p.type === "image") pieces.push("[image]");
    else if (p.type === "document") pieces.push(`[document: ${p.name}]`);
  }
  return pieces.join("\n");
}

export function exportMessageOf(m: Message): ExportMessage {
  return { role: m.role, createdAt: m.createdAt, status: m.status, model: m.modelLabel, text: exportTextOf(m.parts) };
}

export function chatsJson(chats: readonly ExportChat[], exportedAt: number): ExportFile {
  const doc = {
    schema: "velmora-chats",
    version: 1,
    exportedAt: isoDate(exportedAt),
    chats: chats.map((c) => ({
      id: c.id,
      title: c.title,
      createdAt: isoDate(c.createdAt),
      updatedAt: isoDate(c.updatedAt),
      pinned: c.pinned,
      messages: c.messages.map((m) => ({
        role: m.role,
        at: isoDate(m.createdAt),
        status: m.status,
        model: m.model,
        text: m.text,
      })),
    })),
  };
  return {
    fileName: `velmora-chats-${isoDate(exportedAt).slice(0, 10)}.json`,
    text: JSON.stringify(doc, null, 2),
    mimeType: "application/json",
  };
}

const FORMULA_START = /^[=+\-@\t\r]/;
const NEEDS_QUOTES = /["\r\n,]/;

/** One CSV field; a leading formula character is defused so spreadsheets show it as text. */
export function csvField(value: string): string {
  const guarded = FORMULA_START.test(value) ? `'${value}` : value;
  return NEEDS_QUOTES.test(guarded) ? `"${guarded.replace(/"/g, '""')}"` : guarded;
}

const CSV_HEADER = ["chat_id", "chat_title", "message_number", "role", "time", "status", "model", "text"];

export function chatsCsv(chats: readonly ExportChat[], exportedAt: number): ExportFile {
  const rows: string[][] = [CSV_HEADER];
  for (const c of chats) {
    c.messages.forEach((m, i) => {
      rows.push([c.id, c.title, String(i + 1), m.role, isoDate(m.createdAt), m.status, m.model ?? "", m.text]);
    });
  }
  return {
    fileName: `velmora-chats-${isoDate(exportedAt).slice(0, 10)}.csv`,
    text: rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n",
    mimeType: "text/csv",
  };
}

export function slugOf(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
  return slug.length > 0 ? slug : "chat";
}

export function chatMarkdown(chat: ExportChat, exportedAt: number): ExportFile {
  const lines = [`# ${chat.title}`, "", `Exported from Velmora. Started ${isoDate(chat.createdAt)}.`, ""];
  for (const m of chat.messages) {
    lines.push(`## ${m.role === "user" ? "You" : (m.model ?? "Velmora")}`, "", m.text.trim(), "");
  }
  return {
    fileName: `velmora-${slugOf(chat.title)}-${isoDate(exportedAt).slice(0, 10)}.md`,
    text: lines.join("\n").trimEnd() + "\n",
    mimeType: "text/markdown",
  };
}
