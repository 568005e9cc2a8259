import type { NativeBridge } from "../bridge";
import type { ThreadStore } from "./conversation-types";
import {
  chatMarkdown,
  chatsCsv,
  chatsJson,
  exportMessageOf,
  type ExportChat,
  type ExportFile,
} from "./export-formats";
import type { Thread } from "./conversation-types";

export type ExportFormat = "json" | "csv";

export type ExportOutcome = { ok: true; count: number; title: string } | { ok: false; reason: "nothing" | "failed" };

export interface ExportSink {
  save(fileName: string, text: string, mimeType: string): Promise<void>;
}

/** The sink over the save dialog: UTF-8 bytes to export_save. */
export function exportSink(bridge: Pick<NativeBridge, "exportSave">): ExportSink {
  const utf8 = new TextEncoder();
  return {
    async save(fileName, text) {
      const result = await bridge.exportSave(fileName, utf8.encode(text));
      if (!result.saved) throw new Error("The save dialog was closed.");
    },
  };
}

/** Writes saved chats to a file the user picks. Never throws: the screens show the outcome. */
export class ChatExporter {
  private readonly store: ThreadStore;
  private readonly sink: ExportSink;
  private readonly now: () => number;

  constructor(store: ThreadStore, sink: ExportSink, now: () => number = Date.now) {
    this.store = store;
    this.sink = sink;
    this.now = now;
  }

  async all(format: ExportFormat): Promise<ExportOutcome> {
    return this.export(
      (threads) => threads,
      (chats, at) => (format === "csv" ? chatsCsv(chats, at) : chatsJson(chats, at)),
      () => "all chats",
    );
  }

  async one(threadId: string): Promise<ExportOutcome> {
    return this.export(
      (threads) => threads.filter((t) => t.id === threadId),
      (chats, at) => chatMarkdown(chats[0] as ExportChat, at),
      (chats) => (chats[0] as ExportChat).title,
    );
  }

  private async export(
    pick: (threads: Thread[]) => Thread[],
    build: (chats: ExportChat[], at: number) => ExportFile,
    titleOf: (chats: ExportChat[]) => string,
  ): Promise<ExportOutcome> {
    try {
      const threads = pick(await this.store.listThreads());
      if (threads.length === 0) return { ok: false, reason: "nothing" };
      const chats: ExportChat[] = [];
      for (const t of threads) {
        const messages = (await this.store.listMessages(t.id)).filter((m) => m.status !== "failed");
        chats.push({
          id: t.id,
          title: t.title,
          createdAt: t.createdAt,
          updatedAt: t.updatedAt,
          pinned: t.favorite,
          messages: messages.map(exportMessageOf),
        });
      }
      const file = build(chats, this.now());
      await this.sink.save(file.fileName, file.text, file.mimeType);
      return { ok: true, count: chats.length, title: titleOf(chats) };
    } catch {
      return { ok: false, reason: "failed" };
    }
  }
}
