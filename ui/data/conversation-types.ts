import type { MessagePart } from "./message-parts";

export type Role = "user" | "assistant";
export type MessageStatus = "complete" | "interrupted" | "failed";
export type ModelId = "core" | "pro";

export interface Thread {
  id: string;
  title: string;
  /** "Pinned" in the interface. */
  favorite: boolean;
  createdAt: number;
  updatedAt: number;
  deletedAt: number | null;
}

export interface Message {
  id: string;
  threadId: string;
  role: Role;
  parts: MessagePart[];
  reasoning: string;
  status: MessageStatus;
  modelLabel: string | null;
  modelId: ModelId | null;
  createdAt: number;
  metricsId: string | null;
}

export interface NewMessage {
  role: Role;
  parts: readonly MessagePart[];
  reasoning?: string;
  status?: MessageStatus;
  modelId?: ModelId | null;
  modelLabel?: string | null;
}

/** Members left undefined are not changed. */
export interface MessagePatch {
  parts?: readonly MessagePart[];
  reasoning?: string;
  status?: MessageStatus;
  metricsId?: string | null;
}

export interface SearchHit {
  threadId: string;
  messageId: string;
  snippet: string;
}

export interface ListThreadsOptions {
  favoritesFirst?: boolean;
}

/** What both the saved store and the store of temporary chats offer. */
export interface ThreadStore {
  createThread(title: string): Promise<Thread>;
  /** Soft-deleted threads included. */
  getThread(id: string): Promise<Thread | null>;
  listThreads(options?: ListThreadsOptions): Promise<Thread[]>;
  renameThread(id: string, title: string): Promise<void>;
  setFavorite(id: string, favorite: boolean): Promise<void>;
  deleteThread(id: string): Promise<void>;
  restoreThread(id: string): Promise<void>;
  purgeDeleted(cutoff: number): Promise<number>;
  appendMessage(threadId: string, message: NewMessage): Promise<Message>;
  /**
   * The first message of a thread `createThread` has just returned. It may take
   * the thread's own time, so the thread's `updatedAt` already matches it and
   * the saved store needs one statement instead of a transaction.
   */
  appendFirstMessage(thread: Thread, message: NewMessage): Promise<Message>;
  updateMessage(id: string, patch: MessagePatch): Promise<void>;
  listMessages(threadId: string): Promise<Message[]>;
  truncateFrom(messageId: string): Promise<void>;
  searchMessages(query: string, limit?: number): Promise<SearchHit[]>;
}
