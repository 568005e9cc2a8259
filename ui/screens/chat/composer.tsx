// The message box: text, Think longer, Send or Stop. Attachments join later.
import { useRef } from "react";
import { composerRows, sendsOnEnter } from "./composer-rows";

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
}

export function Composer(p: ComposerProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  return (
    <div className="composer-wrap">
      <div className="composer">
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
