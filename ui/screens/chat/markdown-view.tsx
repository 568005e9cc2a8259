// Renders an answer's Markdown blocks.
import { memo, type ReactNode } from "react";
import { parseBlocks, parseInline, type Inline } from "./markdown";

function inline(items: Inline[]): ReactNode[] {
  return items.map((i, k) => {
    switch (i.kind) {
      case "text":
        return i.text;
      case "code":
        return <code key={k}>{i.text}</code>;
      case "link":
        return <u key={k}>{inline(i.children)}</u>;
      case "bold":
        return <strong key={k}>{inline(i.children)}</strong>;
      case "italic":
        return <em key={k}>{inline(i.children)}</em>;
    }
  });
}

// An answer already written is parsed and drawn again only when its text changes.
export const MarkdownView = memo(function MarkdownView({ text, caret, onCopyCode }: { text: string; caret: boolean; onCopyCode(code: string): void }) {
  const blocks = parseBlocks(text);
  return (
    <div className="md">
      {blocks.map((b, k) => {
        const last = caret && k === blocks.length - 1 ? <span className="caret" aria-hidden="true" /> : null;
        switch (b.kind) {
          case "code":
            return (
              <div key={k} className="code-block">
                <div className="code-head">
                  <span>{b.lang ?? "Code"}</span>
                  <button type="button" onClick={() => onCopyCode(b.text)}>Copy code</button>
                </div>
                <pre><code>{b.text}</code></pre>
                {last}
              </div>
            );
          case "heading": {
            const H = (`h${b.level + 2}`) as "h3" | "h4" | "h5";
            return <H key={k}>{inline(parseInline(b.text))}{last}</H>;
          }
          case "item":
            return (
              <div key={k} className={`md-item depth-${b.depth}`}>
                <span className="md-marker">{b.ordered ? `${b.number}.` : "•"}</span>
                <span>{inline(parseInline(b.text))}{last}</span>
              </div>
            );
          case "quote":
            return <blockquote key={k}>{inline(parseInline(b.text))}{last}</blockquote>;
          case "rule":
            return <hr key={k} />;
          case "paragraph":
            return <p key={k}>{inline(parseInline(b.text))}{last}</p>;
        }
      })}
      {caret && blocks.length === 0 && <span className="caret" aria-hidden="true" />}
    </div>
  );
});
