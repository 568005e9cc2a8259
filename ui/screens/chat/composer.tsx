// The message box: attachment chips, text, the attach menu, Think longer, Send or Stop.
import { useRef, useState } from "react";
import { MAX_FILES_PER_MESSAGE, MAX_FILE_BYTES, badgeText, chipNote, type ComposerAttachment } from "./attachments";
import { FileImage, type ImageSource } from "./file-image";
import { composerRows, sendsOnEnter } from "./composer-rows";
import { formatSize } from "./message-items";

export interface ComposerProps {
  text: string;
  setText(text: string): void;
  writing: boolean;
  canSend: boolean;
  thinkingAllowed: boolean;
  thinking: boolean;
  onThinking(on: boolean): void;
  onSend(): void;
  onStop(): void;
  attachments: ComposerAttachment[];
  /** Documents can be added (not in a temporary chat). */
  documentsAllowed: boolean;
  onPick(kind: "document" | "photo"): void;
  onRemove(id: string): void;
  images: ImageSource;
}

export function Composer(p: ComposerProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [menu, setMenu] = useState(false);
  return (
    <div className="composer-wrap">
      <div className="composer">
        {p.attachments.length > 0 && (
          <ul className="chips" aria-label="Attachments">
            {p.attachments.map((a) => {
              const note = chipNote(a);
              return (
                <li key={a.id} className={`chip${note.error ? " error" : ""}`} data-status={a.status}>
                  {a.kind === "image" && a.status === "ready" ? (
                    <FileImage className="chip-thumb" source={p.images} path={a.path} alt="" />
                  ) : (
                    <span className="chip-badge" aria-hidden="true">{badgeText(a.name, a.kind)}</span>
                  )}
                  <span className="chip-name">{a.name}</span>
                  <span className="chip-size">{formatSize(a.sizeBytes)}</span>
                  <span className="chip-note" role={note.error ? "alert" : "status"}>{note.text}</span>
                  {a.status === "reading" && <progress max={100} value={a.progress ?? undefined} aria-label={`Reading ${a.name}`} />}
                  <button type="button" className="chip-remove" aria-label={`Remove ${a.name}`} onClick={() => p.onRemove(a.id)}>
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <textarea
          ref={field}
          aria-label="Message"
          placeholder="Ask anything, or drop files here"
          rows={composerRows(p.text)}
          value={p.text}
          autoFocus
          onChange={(e) => p.setText(e.target.value)}
          onKeyDown={(e) => {
            if (!sendsOnEnter({ key: e.key, shiftKey: e.shiftKey, isComposing: e.nativeEvent.isComposing, keyCode: e.keyCode })) return;
            e.preventDefault();
            if (p.canSend) p.onSend();
          }}
        />
        <div className="composer-row">
          <div className="attach" data-floating>
            <button type="button" className="attach-button" aria-label={p.documentsAllowed ? "Add photos and files" : "Add photos"} aria-expanded={menu} onClick={() => setMenu((m) => !m)}>
              +
            </button>
            {menu && (
              <div className="attach-menu" role="menu" aria-label="Add files">
                {p.documentsAllowed && (
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      setMenu(false);
                      p.onPick("document");
                    }}
                  >
                    Document (PDF, Word, Excel, text)
                  </button>
                )}
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenu(false);
                    p.onPick("photo");
                  }}
                >
                  Photo or screenshot
                </button>
                <p className="attach-foot">
                  Up to {MAX_FILES_PER_MESSAGE} files per message, {MAX_FILE_BYTES / 1_000_000} MB each. Read on this computer only.
                </p>
              </div>
            )}
          </div>
          {p.thinkingAllowed && (
            <button type="button" className={`toggle${p.thinking ? " on" : ""}`} aria-pressed={p.thinking} onClick={() => p.onThinking(!p.thinking)}>
              Think longer
            </button>
          )}
          <span className="composer-hint">Enter to send, Shift+Enter for a new line</span>
          {p.writing ? (
            <button type="button" className="send stop" aria-label="Stop answer" onClick={p.onStop}>
              <span className="stop-square" aria-hidden="true" />
            </button>
          ) : (
            <button type="button" className="send" aria-label="Send" disabled={!p.canSend} onClick={p.onSend}>
              ↑
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
