// The chat page: header with the model chooser and Temporary chat, notices,
// the message list and the composer.
import type { ReactNode } from "react";
import { PROFILES, type DiagnosisAction } from "../../inference";
import { copyText } from "../shell/ports";
import { useToast } from "../shell/toast";
import type { AppServices } from "../shell/app-services";
import { canSend, documentParts } from "./attachments";
import { Composer } from "./composer";
import { useAttachments } from "./use-attachments";
import { plainText } from "./markdown";
import { buildItems } from "./message-items";
import { MessageList } from "./message-list";
import { suggestionsFor } from "./suggestions";
import type { ChatControls } from "./use-chat";

export interface ChatScreenProps {
  chat: ChatControls;
  services: Pick<AppServices, "native" | "reader">;
  text: string;
  setText(text: string): void;
  modelPopover: boolean;
  toggleModelPopover(): void;
  popover: ReactNode;
  onTemporary(on: boolean): void;
  onAction(action: DiagnosisAction): void;
}

export function ChatScreen(p: ChatScreenProps) {
  const toast = useToast();
  const { view } = p.chat;
  const items = buildItems(view);
  const label = PROFILES[view.modelId].label;
  const copy = async (text: string) => toast((await copyText(text)) ? "Copied" : "Velmora could not copy that");
  const attachments = useAttachments(p.services.native, p.services.reader, toast);
  const sendable = canSend(p.text, attachments.list, p.chat.writing);
  const send = () => {
    if (!sendable) return;
    if (p.chat.send(p.text.trim(), documentParts(attachments.list))) {
      p.setText("");
      attachments.clear();
    }
  };
  return (
    <section className="chat" aria-label="Chat">
      <header className="chat-header">
        <div className="model-chooser" data-floating>
          <button type="button" className="model-button" aria-label="Choose model" title={`Now using ${label}`} aria-expanded={p.modelPopover} onClick={p.toggleModelPopover}>
            {label} <span aria-hidden="true">▾</span>
          </button>
          {p.modelPopover && p.popover}
        </div>
        <label className="temp-toggle">
          <input type="checkbox" role="switch" checked={view.temporary} onChange={(e) => p.onTemporary(e.target.checked)} />
          <span>Temporary chat</span>
        </label>
      </header>
      {view.temporary && <div className="banner">Temporary chat. It will not be saved to your history.</div>}
      {view.notice && (
        <div className="notice" role="status">
          <span>{view.notice}</span>
          <button type="button" onClick={p.chat.dismissNotice}>Got it</button>
        </div>
      )}
      {items.length === 0 ? (
        <div className="empty-chat">
          <h1>What are we working on?</h1>
          <p>Drop files anywhere in this window. They are read on this computer and never uploaded.</p>
          <div className="suggestions">
            {suggestionsFor({ documents: !view.temporary, photos: false }).map((s) => (
              <button
                type="button"
                key={s.id}
                className="suggestion"
                onClick={() => {
                  p.setText(s.text);
                  if (s.picksDocument) void attachments.pickDocuments();
                }}
              >
                <strong>{s.title}</strong>
                <span>{s.subtitle}</span>
              </button>
            ))}
          </div>
        </div>
      ) : (
        <MessageList
          items={items}
          actions={{
            onCopy: (text) => void copy(plainText(text)),
            onCopyCode: (code) => void copy(code),
            onRegenerate: (id) => p.chat.regenerate(id),
            onAction: (action, item) => {
              if (item.id.startsWith("failed-")) p.chat.regenerate(item.id.slice("failed-".length));
              else p.onAction(action);
            },
          }}
        />
      )}
      <Composer
        text={p.text}
        setText={p.setText}
        writing={p.chat.writing}
        canSend={sendable}
        attachments={attachments.list}
        documentsAllowed={!view.temporary}
        onPickDocuments={() => void attachments.pickDocuments()}
        onRemove={attachments.remove}
        thinkingAllowed={view.modelId === "pro"}
        thinking={view.thinking}
        onThinking={(on) => {
          p.chat.setThinking(on);
          toast(on ? "Think longer is on. Answers take more time." : "Think longer is off");
        }}
        onSend={send}
        onStop={() => void p.chat.stop()}
      />
    </section>
  );
}
