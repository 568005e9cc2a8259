// The "Search chats" dialog: titles and message text, keyboard first.
import { useEffect, useRef, useState } from "react";
import type { SearchHit, Thread, ThreadStore } from "../../data";
import { MESSAGE_SEARCH_LIMIT, clampSelection, emptyPaletteText, paletteRows } from "./palette-filter";

export function SearchPalette({ store, onOpen, onClose }: { store: ThreadStore; onOpen(id: string): void; onClose(): void }) {
  const [threads, setThreads] = useState<Thread[]>([]);
  const [query, setQuery] = useState("");
  // Hits are kept with the query they answer, so rows never mix a new query with older hits.
  const [found, setFound] = useState<{ query: string; hits: SearchHit[] }>({ query: "", hits: [] });
  const [selected, setSelected] = useState(0);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
    void store.listThreads().then(setThreads, () => undefined);
  }, [store]);

  useEffect(() => {
    setSelected(0);
    const q = query.trim();
    if (q === "") return;
    let live = true;
    void store.searchMessages(q, MESSAGE_SEARCH_LIMIT).then(
      (hits) => live && setFound({ query: q, hits }),
      () => live && setFound({ query: q, hits: [] }),
    );
    return () => {
      live = false;
    };
  }, [query, store]);

  const rows = paletteRows(threads, query, found.query === query.trim() ? found.hits : []);
  return (
    <div className="overlay">
      <button type="button" className="scrim" aria-label="Close search" onClick={onClose} />
      <div className="palette" role="dialog" aria-label="Search chats" aria-modal="true">
        <div className="palette-field">
          <input
            ref={field}
            placeholder="Search chats"
            aria-label="Search chats"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                setSelected((s) => clampSelection(s + (e.key === "ArrowDown" ? 1 : -1), rows.length));
              } else if (e.key === "Enter") {
                e.preventDefault();
                const row = rows[clampSelection(selected, rows.length)];
                if (row) onOpen(row.thread.id);
              }
            }}
          />
          <kbd>Esc</kbd>
        </div>
        <ul className="palette-list" role="listbox" aria-label="Chats">
          {rows.length === 0 && <li className="palette-empty">{emptyPaletteText(query)}</li>}
          {rows.map((r, i) => (
            <li key={r.thread.id} role="option" aria-selected={i === selected}>
              <button type="button" onClick={() => onOpen(r.thread.id)} onMouseEnter={() => setSelected(i)}>
                <span className="palette-title">{r.thread.title}</span>
                {r.snippet && <span className="palette-snippet">{r.snippet}</span>}
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
