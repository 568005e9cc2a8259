// The list the chat screen shows, built from the stored messages and the view
// state: questions, answers with their states, and error cards.
import type { AnswerMetrics, ClausesPart, DocumentPart, Message } from "../../data";
import type { Diagnosis, DiagnosisAction } from "../../inference";
import { LEFT_OUT_NOTE } from "../../answering/grounding";
import { forComputer } from "../shell/wording";
import { shownMessages, type ChatView } from "./chat-state";
import { visibleAnswer } from "./markdown";
import { groupSources, type SourceGroup } from "./sources";

export interface UserItem {
  kind: "user";
  id: string;
  text: string;
  images: string[];
  documents: DocumentPart[];
}

export interface AnswerItem {
  kind: "answer";
  id: string;
  text: string;
  clauses: ClausesPart | null;
  /** The files the answer used, one group per file. */
  sources: SourceGroup[];
  /** The note that closes an answer some details of which were left out, shown apart from its text. */
  locationNote: string | null;
  reading: boolean;
  readingLabel: string;
  writing: boolean;
  streaming: boolean;
  stopped: boolean;
  cutShort: boolean;
  showActions: boolean;
  /** Messages follow it: writing it again deletes them, so it asks first. */
  hasLater: boolean;
  modelLabel: string | null;
  metrics: AnswerMetrics | null;
}

export interface ErrorItem {
  kind: "error";
  id: string;
  title: string;
  body: string;
  detail: string | null;
  primary: { action: DiagnosisAction; label: string };
  secondary: { action: DiagnosisAction; label: string }[];
}

export type ListItem = UserItem | AnswerItem | ErrorItem;

export const ACTION_LABELS: Record<DiagnosisAction, string> = {
  try_again: "Try again",
  free_memory: "Try again",
  check_files: "Check files",
  reinstall: "Download again",
  switch_to_core: "Use Velmora Core",
  lower_context: "Use shorter memory",
};

const CLOSING_NOTE = `\n\n${LEFT_OUT_NOTE}`;

/** An answer's text and the note the check of its files closed it with. */
export function splitClosingNote(text: string): { text: string; note: string | null } {
  return text.endsWith(CLOSING_NOTE) ? { text: text.slice(0, -CLOSING_NOTE.length), note: LEFT_OUT_NOTE } : { text, note: null };
}

const textOf = (m: Message) =>
  m.parts
    .filter((p) => p.type === "text")
    .map((p) => (p as { text: string }).text)
    .join("\n");

export function errorCard(id: string, message: string, diagnosis: Diagnosis | null): ErrorItem {
  if (!diagnosis) {
    return { kind: "error", id, title: "The answer stopped", body: forComputer(message), detail: null, primary: { action: "try_again", label: "Try again" }, secondary: [] };
  }
  const oom = diagnosis.kind === "out_of_memory";
  const primaryLabel = ACTION_LABELS[diagnosis.primaryAction];
  const seen = new Set([primaryLabel]);
  const secondary: ErrorItem["secondary"] = [];
  for (const action of diagnosis.secondaryActions) {
    const label = ACTION_LABELS[action];
    if (seen.has(label)) continue;
    seen.add(label);
    secondary.push({ action, label });
  }
  const detail = oom ? [diagnosis.sentence, diagnosis.details] : [diagnosis.hint, diagnosis.details];
  return {
    kind: "error",
    id,
    title: forComputer(oom ? "Not enough free memory to start" : diagnosis.title),
    body: forComputer(oom ? "Other apps are using the memory Velmora needs. Close a few apps, then try again." : diagnosis.sentence),
    detail: forComputer(detail.filter((x) => x.trim() !== "").join("\n\n")),
    primary: { action: diagnosis.primaryAction, label: primaryLabel },
    secondary,
  };
}

export function buildItems(v: ChatView): ListItem[] {
  const busy = v.status !== "idle";
  const somethingWritten = busy || v.backgroundWriting;
  const messages = shownMessages(v);
  const lastAnswerId = [...messages].reverse().find((m) => m.role === "assistant")?.id ?? null;
  const items: ListItem[] = [];
  for (const [index, m] of messages.entries()) {
    if (m.role === "user") {
      items.push({
        kind: "user",
        id: m.id,
        text: textOf(m),
        images: m.parts.filter((p) => p.type === "image").map((p) => (p as { path: string }).path),
        documents: m.parts.filter((p): p is DocumentPart => p.type === "document"),
      });
      continue;
    }
    const newest = m.id === lastAnswerId;
    const interrupted = m.status === "interrupted";
    const metrics = v.metrics[m.id] ?? null;
    const writing = interrupted && newest && v.backgroundWriting;
    const stopped = interrupted && metrics?.outcome === "stopped" && !writing;
    const cutShort = interrupted && !stopped && !writing && (!newest || !somethingWritten);
    const { text, note } = splitClosingNote(visibleAnswer(textOf(m), writing));
    const hiddenWhileWriting = newest && somethingWritten;
    const clauses = (m.parts.find((p) => p.type === "clauses") as ClausesPart | undefined) ?? null;
    items.push({
      kind: "answer",
      id: m.id,
      text,
      clauses,
      sources: groupSources(v.sources[m.id] ?? []),
      locationNote: note,
      reading: writing && text.trim() === "",
      readingLabel: "Reading your message",
      writing,
      streaming: false,
      stopped,
      cutShort,
      showActions: m.status !== "failed" && text.trim() !== "" && !hiddenWhileWriting,
      hasLater: index < messages.length - 1,
      modelLabel: m.modelLabel,
      metrics,
    });
    if (m.status === "failed" && !hiddenWhileWriting) {
      items.push({
        kind: "error",
        id: `failed-${m.id}`,
        title: "The answer did not finish",
        body: "Something went wrong while it was being written. You can write it again.",
        detail: null,
        primary: { action: "try_again", label: "Try again" },
        secondary: [],
      });
    }
  }
  if (busy && !v.error && v.streaming) {
    const { text, note } = splitClosingNote(visibleAnswer(v.streaming.text, true));
    items.push({
      kind: "answer",
      id: "streaming",
      text,
      clauses: null,
      sources: [],
      locationNote: note,
      reading: text.trim() === "",
      readingLabel: forComputer(v.stage ?? "Reading your message"),
      writing: true,
      streaming: true,
      stopped: false,
      cutShort: false,
      showActions: false,
      hasLater: false,
      modelLabel: null,
      metrics: null,
    });
  }
  if (v.error) items.push(errorCard("current-error", v.error.message, v.diagnosis));
  return items;
}

export interface DetailRow {
  label: string;
  value: string;
}

export function answerDetails(modelLabel: string | null, m: AnswerMetrics | null): DetailRow[] {
  const model = (modelLabel ?? (m?.modelId === "pro" ? "Velmora Pro" : "Velmora Core")) + (m?.thinking ? ", thinking longer" : "");
  const first = m?.timeToFirstTokenMs != null ? `${(m.timeToFirstTokenMs / 1000).toFixed(1)} s` : "not measured";
  const generated = m?.generatedTokens ?? 0;
  const speed = generated > 0 && m ? `about ${(m.tokensPerSecond * 0.75).toFixed(1)} words per sec` : "not measured";
  const length = generated > 0 ? `about ${Math.round(generated * 0.75)} words` : "empty";
  return [
    { label: "Model", value: model },
    { label: "First word after", value: first },
    { label: "Writing speed", value: speed },
    { label: "Length", value: length },
  ];
}

/** A stored image's name without the random prefix it got when imported. */
export function displayName(path: string): string {
  const base = path.split(/[\\/]/).pop() ?? path;
  return base.replace(/^[0-9a-f]{10}-/, "");
}

export function formatSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  const mb = bytes / 1_000_000;
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}
