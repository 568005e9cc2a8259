// The parts of one file an answer used, beside the chat: pick a place to read its quote.
import type { SourceGroup } from "./sources";

export interface SourcePanelProps {
  group: SourceGroup;
  pick: number;
  onPick(pick: number): void;
  onClose(): void;
}

export function SourcePanel({ group, pick, onPick, onClose }: SourcePanelProps) {
  return (
    <aside className="source-panel" aria-label={`Source: ${group.file}`}>
      <header className="source-head">
        <h2>{group.file}</h2>
        <button type="button" className="source-close" aria-label="Close source" title="Close source" onClick={onClose}>
          ×
        </button>
      </header>
      <p className="source-caption">Parts of this file the answer used. Select one to read it.</p>
      <ol className="source-places">
        {group.places.map((p, i) => (
          <li key={i} className={i === pick ? "selected" : undefined}>
            <button type="button" aria-pressed={i === pick} onClick={() => onPick(i)}>
              <span className="source-place">{p.place}</span>
              {/* Places of one file may share a name: the start of each quote tells them apart. */}
              {i !== pick && <span className="source-preview">{p.quote}</span>}
            </button>
            {i === pick && <blockquote className="source-quote">{p.quote}</blockquote>}
          </li>
        ))}
      </ol>
    </aside>
  );
}
