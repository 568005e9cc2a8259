// The messages of the open chat, following the newest content while the user
// stays near the bottom.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { DiagnosisAction } from "../../inference";
import { answerDetails, displayName, formatSize, type AnswerItem, type ErrorItem, type ListItem } from "./message-items";
import { MarkdownView } from "./markdown-view";
import { FileImage, type ImageSource } from "./file-image";
import type { NativeBridge } from "../../bridge";
import type { SourceOverlay } from "../shell/navigation";
import { clausePlaceLabel, placeOfClause } from "./sources";

export type StoredImages = ImageSource & Pick<NativeBridge, "fsStat">;

export interface ListActions {
  onCopy(text: string): void;
  onCopyCode(code: string): void;
  onRegenerate(messageId: string): void;
  onAction(action: DiagnosisAction, item: ErrorItem): void;
  /** Opens the source panel on a file of an answer. */
  onSource(source: SourceOverlay): void;
}

const FOLLOW_PX = 80;

export interface MessageListProps {
  items: ListItem[];
  actions: ListActions;
  images: StoredImages;
  /** The source open in the panel, if any. */
  source?: SourceOverlay | null;
}

export function MessageList({ items, actions, images, source = null }: MessageListProps) {
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const empty = items.length === 0;
  useEffect(() => {
    following.current = true;
  }, [empty]);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  });
  return (
    <div
      className="messages"
      ref={box}
      onScroll={(e) => {
        const el = e.currentTarget;
        following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
      }}
    >
      <div className="messages-inner">
        {items.map((item) => {
          if (item.kind === "user") {
            return (
              <div key={item.id} className="msg user" data-role="user">
                <div className="bubble">
                  {item.text && <p>{item.text}</p>}
                  {item.images.map((p) => <StoredImage key={p} path={p} images={images} />)}
                  {item.documents.map((d) => (
                    <div key={d.documentId} className="attachment">
                      {d.name}, {formatSize(d.sizeBytes)}
                      {d.pages !== null && `, ${d.pages} ${d.pages === 1 ? "page" : "pages"}`}
                    </div>
                  ))}
                </div>
              </div>
            );
          }
          if (item.kind === "answer") {
            const open = source?.messageId === item.id ? source.index : null;
            return <Answer key={item.id} item={item} actions={actions} openSource={open} />;
          }
          return <ErrorCard key={item.id} item={item} onAction={(a) => actions.onAction(a, item)} />;
        })}
      </div>
    </div>
  );
}

export const REWRITE_QUESTION = "Writing this answer again deletes the messages after it.";

function Answer({ item, actions, openSource }: { item: AnswerItem; actions: ListActions; openSource: number | null }) {
  const [details, setDetails] = useState(false);
  // Later turns go with a rewritten answer: the user says so first.
  const [confirming, setConfirming] = useState(false);
  const rewrite = () => (item.hasLater ? setConfirming(true) : actions.onRegenerate(item.id));
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (details) card.current?.scrollIntoView({ block: "nearest" });
  }, [details]);
  return (
    <div className={`msg answer${item.streaming ? " streaming" : ""}`} data-role="assistant" aria-busy={item.writing}>
      {item.reading ? (
        <div className="reading" role="status">
          <span className="dots" aria-hidden="true"><i /><i /><i /></span>
          <span>{item.readingLabel}</span>
        </div>
      ) : item.clauses ? (
        <div className="clauses">
          <h3>{item.clauses.heading ?? "What your files say"}</h3>
          {item.clauses.items.map((c, k) => {
            const at = placeOfClause(item.sources, c);
            return (
              <div key={k} className="clause-card">
                <div className="clause-head">
                  <strong>{c.label}</strong>
                  {c.flags.map((f) => (
                    <span key={f.id} className="flag" role="img" aria-label={`Risk marker: ${f.label}`}>
                      {f.label}
                    </span>
                  ))}
                </div>
                <button
                  type="button"
                  className="place-button"
                  disabled={at === null}
                  onClick={() => at && actions.onSource({ messageId: item.id, index: at.index, pick: at.pick })}
                >
                  {clausePlaceLabel(c)}
                </button>
                <p className="clause-quote">“{c.quote}”</p>
              </div>
            );
          })}
        </div>
      ) : (
        <MarkdownView text={item.text} caret={item.writing && !item.locationNote} onCopyCode={actions.onCopyCode} />
      )}
      {!item.reading && item.locationNote && <p className="answer-note left-out">{item.locationNote}</p>}
      {!item.clauses && item.sources.length > 0 && (
        <ul className="source-chips" aria-label="Sources">
          {item.sources.map((g, i) => (
            <li key={g.file}>
              <button
                type="button"
                className={`source-chip${openSource === i ? " open" : ""}`}
                aria-expanded={openSource === i}
                onClick={() => actions.onSource({ messageId: item.id, index: i, pick: 0 })}
              >
                <span className="source-chip-label">{g.label}</span>
                {g.more > 0 && <span className="source-more">+{g.more}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
      {item.stopped && <p className="answer-note">You stopped this answer.</p>}
      {item.cutShort && (
        <p className="answer-note">
          This answer was cut short.{" "}
          <button type="button" className="link-button" onClick={rewrite}>Try again</button>
        </p>
      )}
      {item.showActions && (
        <div className="answer-actions">
          <button type="button" aria-label="Copy answer" title="Copy answer" onClick={() => actions.onCopy(item.text)}>Copy</button>
          <button type="button" aria-label="Write the answer again" title="Write the answer again" onClick={rewrite}>Write again</button>
          <button type="button" aria-label="Answer details" aria-expanded={details} title="Answer details" onClick={() => setDetails((d) => !d)}>Details</button>
        </div>
      )}
      {confirming && (
        <div className="confirm-card" role="alertdialog" aria-label="Write the answer again">
          <p>{REWRITE_QUESTION}</p>
          <div className="error-actions">
            <button
              type="button"
              className="primary"
              onClick={() => {
                setConfirming(false);
                actions.onRegenerate(item.id);
              }}
            >
              Delete and write again
            </button>
            <button type="button" onClick={() => setConfirming(false)}>Cancel</button>
          </div>
        </div>
      )}
      {details && item.showActions && (
        <div className="details-card" ref={card}>
          <dl>
            {answerDetails(item.modelLabel, item.metrics).map((r) => (
              <div key={r.label}><dt>{r.label}</dt><dd>{r.value}</dd></div>
            ))}
          </dl>
          <p>Answered on this computer. Nothing was sent anywhere.</p>
        </div>
      )}
    </div>
  );
}

function ErrorCard({ item, onAction }: { item: ErrorItem; onAction(a: DiagnosisAction): void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="error-card" role="alert">
      <h3>{item.title}</h3>
      <p>{item.body}</p>
      {open && item.detail && <pre className="error-detail">{item.detail}</pre>}
      <div className="error-actions">
        <button type="button" className="primary" onClick={() => onAction(item.primary.action)}>{item.primary.label}</button>
        {item.secondary.map((s) => (
          <button type="button" key={s.action} onClick={() => onAction(s.action)}>{s.label}</button>
        ))}
        {item.detail && <button type="button" className="link-button" onClick={() => setOpen((o) => !o)}>{open ? "Hide details" : "Details"}</button>}
      </div>
    </div>
  );
}

/** A photo of a question: the picture, its name as the user knew it, and its size. */
function StoredImage({ path, images }: { path: string; images: StoredImages }) {
  const [size, setSize] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    // Failures leave the size out; the picture says what it can.
    images.fsStat(path).then((s) => live && setSize(s?.size ?? null), () => undefined);
    return () => {
      live = false;
    };
  }, [images, path]);
  const name = displayName(path);
  return (
    <figure className="attachment photo">
      <FileImage className="photo-image" source={images} path={path} alt={name} />
      <figcaption>
        {name}
        {size !== null && `, ${formatSize(size)}`}
      </figcaption>
    </figure>
  );
}
