// The chat page: header with the model chooser and Temporary chat, notices,
// the message list and the composer.
import { useEffect, useRef, type ReactNode } from "react";
import { PROFILES, type DiagnosisAction } from "../../inference";
import { SETTING_PHOTO_READ_SECONDS, readTimings } from "../../data";
import { copyText, samplePhoto, type AttachmentFiles } from "../shell/ports";
import { useStableCallbacks } from "../shell/stable-callbacks";
import { useToast } from "../shell/toast";
import type { AppServices } from "../shell/app-services";
import type { SourceOverlay } from "../shell/navigation";
import { canSend, documentParts, readyImages } from "./attachments";
import { Composer } from "./composer";
import { photoText, promptSpeed } from "./estimates";
import type { AttachmentControls } from "./use-attachments";
import { plainText } from "./markdown";
import { buildItems } from "./message-items";
import { MessageList, type ListActions } from "./message-list";
import { SourcePanel } from "./source-panel";
import { suggestionsFor } from "./suggestions";
import type { ChatControls } from "./use-chat";

export interface ChatScreenProps {
  chat: ChatControls;
  services: Pick<AppServices, "native" | "stores" | "dirs">;
  attachments: AttachmentControls;
  files: AttachmentFiles;
  text: string;
  setText(text: string): void;
  modelPopover: boolean;
  toggleModelPopover(): void;
  popover: ReactNode;
  onTemporary(on: boolean): void;
  onAction(action: DiagnosisAction): void;
  /** The source open beside the chat, and how to open, change or close it (null). */
  source: SourceOverlay | null;
  onSource(source: SourceOverlay | null): void;
}

export function ChatScreen(p: ChatScreenProps) {
  const toast = useToast();
  const { view } = p.chat;
  const items = buildItems(view);
  const shownSource = openSource(items, p.source);
  // A source whose answer left the screen (another chat, an answer written again) closes with it.
  const sourceGone = p.source !== null && !items.some((i) => i.kind === "answer" && i.id === p.source?.messageId);
  const { onSource } = p;
  useEffect(() => {
    if (sourceGone) onSource(null);
  }, [sourceGone, onSource]);
  const label = PROFILES[view.modelId].label;
  const copy = async (text: string) => toast((await copyText(text)) ? "Copied" : "Velmora could not copy that");
  // Functions that keep their identity: the answers already written are not drawn again for each new word.
  const listActions = useStableCallbacks<ListActions>({
    onSource: (s) => p.onSource(s),
    onCopy: (text) => void copy(plainText(text)),
    onCopyCode: (code) => void copy(code),
    onRegenerate: (id) => p.chat.regenerate(id),
    onAction: (action, item) => {
      if (item.id.startsWith("failed-")) p.chat.regenerate(item.id.slice("failed-".length));
      else p.onAction(action);
    },
  });
  const { attachments } = p;
  const sending = useRef(false);
  const sendable = canSend(p.text, attachments.list, p.chat.writing);
  const send = async () => {
    if (!sendable || sending.current) return;
    sending.current = true;
    try {
      const photos = readyImages(attachments.list);
      let images: string[];
      try {
        images = await Promise.all(photos.map((a) => p.files.persist(a)));
      } catch {
        // Nothing is sent and nothing leaves the composer: the user can try again.
        toast("Velmora could not add those files. Try again.");
        return;
      }
      const stage = images.length > 0 ? await photoStage(p.services, view.modelId) : null;
      if (p.chat.send(p.text.trim(), documentParts(attachments.list), images, stage)) {
        p.setText("");
        attachments.clear();
      }
    } finally {
      sending.current = false;
    }
  };
  const addSample = async () => {
    try {
      attachments.add([await samplePhoto(p.services.native, `${p.services.dirs.base}/cache`)]);
    } catch {
      toast("Velmora could not open that. Try again.");
    }
  };
  return (
    <div className="chat-row">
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
              {suggestionsFor({ documents: !view.temporary }).map((s) => (
                <button
                  type="button"
                  key={s.id}
                  className="suggestion"
                  onClick={() => {
                    p.setText(s.text);
                    if (s.picksDocument) void attachments.pick("document");
                    if (s.addsSamplePhoto) void addSample();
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
            images={p.services.native}
            source={shownSource ? p.source : null}
            actions={listActions}
          />
        )}
        <Composer
          text={p.text}
          setText={p.setText}
          writing={p.chat.writing}
          canSend={sendable}
          attachments={attachments.list}
          documentsAllowed={!view.temporary}
          onPick={(kind) => void attachments.pick(kind)}
          onRemove={attachments.remove}
          images={p.services.native}
          thinkingAllowed={view.modelId === "pro"}
          thinking={view.thinking}
          onThinking={(on) => {
            p.chat.setThinking(on);
            toast(on ? "Think longer is on. Answers take more time." : "Think longer is off");
          }}
          onSend={() => void send()}
          onStop={() => void p.chat.stop()}
        />
      </section>
      {shownSource && p.source && (
        <SourcePanel
          group={shownSource}
          pick={Math.min(p.source.pick, shownSource.places.length - 1)}
          onPick={(pick) => p.source && p.onSource({ ...p.source, pick })}
          onClose={() => p.onSource(null)}
        />
      )}
    </div>
  );
}

/** The file group the open source names, while its answer is on screen. */
function openSource(items: ReturnType<typeof buildItems>, source: SourceOverlay | null) {
  if (!source) return null;
  const answer = items.find((i) => i.kind === "answer" && i.id === source.messageId);
  return answer?.kind === "answer" ? (answer.sources[source.index] ?? null) : null;
}

/** The waiting text for a question with a photo, from what was measured here. */
async function photoStage(services: Pick<AppServices, "stores">, modelId: keyof typeof PROFILES): Promise<string> {
  const [reads, recent] = await Promise.all([
    readTimings(services.stores.settings, SETTING_PHOTO_READ_SECONDS).catch(() => []),
    services.stores.metrics.recent(60).catch(() => []),
  ]);
  return photoText(reads, PROFILES[modelId].imageMaxTokens, promptSpeed(recent));
}
