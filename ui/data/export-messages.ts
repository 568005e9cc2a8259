// What the settings screen and the chat list say after an export.
import type { ExportFormat, ExportOutcome } from "./chat-exporter";

export function exportAllMessage(outcome: ExportOutcome, format: ExportFormat): string {
  if (outcome.ok) {
    return `Exported ${outcome.count} ${outcome.count === 1 ? "chat" : "chats"} as ${format.toUpperCase()}`;
  }
  return outcome.reason === "nothing" ? "There are no chats to export yet" : "The chats could not be exported";
}

export function exportOneMessage(outcome: ExportOutcome): string {
  if (outcome.ok) return `Exported \u201c${outcome.title}\u201d`;
  return outcome.reason === "nothing" ? "There is nothing to export in this chat" : "That chat could not be exported";
}
