// The left column: new chat, search, models, the grouped history and settings.
import { memo, useEffect, useRef, useState } from "react";
import type { Thread } from "../../data";
import { groupHistory } from "./history-groups";
import { SHORTCUT_KEYS } from "./navigation";

export interface SidebarProps {
  threads: Thread[];
  /** Local midnight of today: the groups change with the day, not with every draw. */
  day: number;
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

// Drawn again only when its props change: the window's other state (an answer
// streaming, the composer's text) leaves it alone.
export const Sidebar = memo(function Sidebar(p: SidebarProps) {
  const groups = groupHistory(p.threads, p.day);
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
                  <HistoryRow key={t.id} thread={t} current={t.id === p.openThreadId} menuOpen={p.menuFor === t.id} actions={p} onRenaming={setRenaming} />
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
});

type RowActions = Pick<SidebarProps, "onMenu" | "onOpen" | "onPin" | "onExport" | "onDelete">;

// One chat of the list; with a long history, a change to one row leaves the others undrawn.
// The actions are the sidebar's own props, whose functions keep their identity.
const HistoryRow = memo(
  function HistoryRow({ thread: t, current, menuOpen, actions: p, onRenaming }: { thread: Thread; current: boolean; menuOpen: boolean; actions: RowActions; onRenaming(id: string): void }) {
    return (
      <li className={`history-row${current ? " current" : ""}`}>
        <button type="button" className="history-open" onClick={() => p.onOpen(t.id)} aria-current={current ? "page" : undefined}>
          {t.title}
        </button>
        <button type="button" className="history-options" aria-label={`Options for ${t.title}`} aria-expanded={menuOpen} data-floating onClick={() => p.onMenu(menuOpen ? null : t.id)}>
          ⋯
        </button>
        {menuOpen && (
          <div className="menu" role="menu" data-floating>
            <button type="button" role="menuitem" onClick={() => { p.onMenu(null); onRenaming(t.id); }}>Rename</button>
            <button type="button" role="menuitem" onClick={() => { p.onMenu(null); p.onPin(t); }}>{t.favorite ? "Unpin" : "Pin to top"}</button>
            <button type="button" role="menuitem" onClick={() => { p.onMenu(null); p.onExport(t); }}>Export chat</button>
            <button type="button" role="menuitem" className="danger" onClick={() => { p.onMenu(null); p.onDelete(t); }}>Delete</button>
          </div>
        )}
      </li>
    );
  },
  (a, b) => a.thread === b.thread && a.current === b.current && a.menuOpen === b.menuOpen && a.onRenaming === b.onRenaming && sameRowActions(a.actions, b.actions),
);

const sameRowActions = (a: RowActions, b: RowActions): boolean =>
  a.onMenu === b.onMenu && a.onOpen === b.onOpen && a.onPin === b.onPin && a.onExport === b.onExport && a.onDelete === b.onDelete;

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
