// The left column: new chat, search, models, the grouped history and settings.
import { useEffect, useRef, useState } from "react";
import type { Thread } from "../../data";
import { groupHistory } from "./history-groups";
import { SHORTCUT_KEYS } from "./navigation";

export interface SidebarProps {
  threads: Thread[];
  openThreadId: string | null;
  menuFor: string | null;
  onMenu(threadId: string | null): void;
  onNewChat(): void;
  onSearch(): void;
  onModels(): void;
  onSettings(): void;
  onOpen(threadId: string): void;
  onRename(thread: Thread, title: string): void;
  onPin(thread: Thread): void;
  onExport(thread: Thread): void;
  onDelete(thread: Thread): void;
}

export function Sidebar(p: SidebarProps) {
  const groups = groupHistory(p.threads, Date.now());
  const [renaming, setRenaming] = useState<string | null>(null);
  return (
    <nav className="sidebar" aria-label="Chats">
      <div className="brand">
        <div className="brand-mark" aria-hidden="true" />
        <span className="brand-name">Velmora</span>
      </div>
      <button type="button" className="side-button" onClick={p.onNewChat}>
        <span>New chat</span>
        <kbd>{SHORTCUT_KEYS.newChat}</kbd>
      </button>
      <button type="button" className="side-button" onClick={p.onSearch}>
        <span>Search</span>
        <kbd>{SHORTCUT_KEYS.search}</kbd>
      </button>
      <button type="button" className="side-button" onClick={p.onModels}>
        <span>Models</span>
      </button>
      <div className="history">
        {groups.length === 0 && <p className="history-empty">No saved chats yet.</p>}
        {groups.map((g) => (
          <section key={g.name} className="history-group" aria-label={g.name}>
            <h2>{g.name}</h2>
            <ul>
              {g.threads.map((t) =>
                renaming === t.id ? (
                  <RenameRow
                    key={t.id}
                    thread={t}
                    onDone={(title) => {
                      setRenaming(null);
                      if (title !== null) p.onRename(t, title);
                    }}
                  />
                ) : (
                  <li key={t.id} className={`history-row${t.id === p.openThreadId ? " current" : ""}`}>
                    <button type="button" className="history-open" onClick={() => p.onOpen(t.id)} aria-current={t.id === p.openThreadId ? "page" : undefined}>
                      {t.title}
                    </button>
                    <button
                      type="button"
                      className="history-options"
                      aria-label={`Options for ${t.title}`}
                      aria-expanded={p.menuFor === t.id}
                      data-floating
                      onClick={() => p.onMenu(p.menuFor === t.id ? null : t.id)}
                    >
                      ⋯
                    </button>
                    {p.menuFor === t.id && (
                      <div className="menu" role="menu" data-floating>
                        <button type="button" role="menuitem" onClick={() => { p.onMenu(null); setRenaming(t.id); }}>Rename</button>
                        <button type="button" role="menuitem" onClick={() => { p.onMenu(null); p.onPin(t); }}>{t.favorite ? "Unpin" : "Pin to top"}</button>
                        <button type="button" role="menuitem" onClick={() => { p.onMenu(null); p.onExport(t); }}>Export chat</button>
                        <button type="button" role="menuitem" className="danger" onClick={() => { p.onMenu(null); p.onDelete(t); }}>Delete</button>
                      </div>
                    )}
                  </li>
                ),
              )}
            </ul>
          </section>
        ))}
      </div>
      <div className="side-bottom">
        <button type="button" className="side-button" onClick={p.onSettings}>
          <span>Settings</span>
          <kbd>{SHORTCUT_KEYS.settings}</kbd>
        </button>
        <p className="status-line">Offline. On this computer.</p>
      </div>
    </nav>
  );
}

function RenameRow({ thread, onDone }: { thread: Thread; onDone(title: string | null): void }) {
  const [text, setText] = useState(thread.title);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const save = () => {
    const title = text.trim();
    onDone(title !== "" && title !== thread.title ? title : null);
  };
  return (
    <li className="history-row renaming">
      <input
        ref={field}
        aria-label="Chat name"
        // Escape here cancels the rename and must not also close the window's top panel.
        data-own-escape
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            onDone(null);
          }
        }}
      />
      <button type="button" onClick={save}>Save</button>
    </li>
  );
}
