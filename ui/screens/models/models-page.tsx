// The Models page: the Core and Pro cards, drawn from the model actions' view.
import { useEffect, useState } from "react";
import type { ModelId } from "../../data";
import type { ModelActions, ModelsView } from "../../models/model-actions";
import type { ShowToast } from "../shell/toast";
import { CHECK_LABELS, cardText, downloadProLabel, lockedNote, progressText, proState } from "./model-cards";

export interface ModelsPageProps {
  actions: ModelActions;
  /** The chosen chat model. */
  current: ModelId;
  /** Chooses a model as the model chooser does; quiet leaves out the "Using …" toast. */
  onUse(id: ModelId, quiet?: boolean): Promise<void>;
  toast: ShowToast;
  onBack(): void;
}

export function ModelsPage({ actions, current, onUse, toast, onBack }: ModelsPageProps) {
  const [view, setView] = useState<ModelsView>(() => actions.view());
  const [deleting, setDeleting] = useState(false);
  useEffect(() => {
    const off = actions.subscribe(setView);
    setView(actions.view());
    void actions.refresh();
    return off;
  }, [actions]);

  const check = async () => toast((await actions.verify("core")).message);
  const download = async () => toast((await actions.install("pro")).message);
  const deletePro = async () => {
    setDeleting(true);
    try {
      const r = await actions.remove("pro");
      // A chosen Pro whose files are gone gives way to Core without a word of its own.
      if (current === "pro" && !actions.view().cards.pro.installed) await onUse("core", true);
      toast(r.message);
    } finally {
      setDeleting(false);
    }
  };

  const pro = proState(view.cards.pro, view.downloading);
  return (
    <section className="page models-page" aria-label="Models">
      <header className="page-header">
        <h1>Models</h1>
        <button type="button" onClick={onBack}>
          Back to chat
        </button>
      </header>
      <div className="model-cards">
        <article className="model-card" aria-label="Velmora Core">
          <div className="model-card-head">
            <h2>Velmora Core</h2>
            {current === "core" && <span className="badge">In use</span>}
          </div>
          <p className="model-card-text">{cardText("core", view.sizeLabels.core)}</p>
          <div className="model-card-actions">
            {current !== "core" && (
              <button type="button" className="primary" onClick={() => void onUse("core")}>
                Use Core
              </button>
            )}
            <button type="button" className="secondary" disabled={view.check === "running"} onClick={() => void check()}>
              {CHECK_LABELS[view.check]}
            </button>
          </div>
        </article>

        <article className="model-card" aria-label="Velmora Pro">
          <div className="model-card-head">
            <h2>Velmora Pro</h2>
            {current === "pro" && <span className="badge">In use</span>}
          </div>
          <p className="model-card-text">{cardText("pro", view.sizeLabels.pro)}</p>
          {pro === "locked" && <p className="model-card-note">{lockedNote(view.totalMemoryBytes)}</p>}
          {pro === "download" && (
            <div className="model-card-actions">
              <button type="button" className="primary" onClick={() => void download()}>
                {downloadProLabel(view.sizeLabels.pro)}
              </button>
            </div>
          )}
          {pro === "downloading" && (
            <div className="model-progress">
              <div
                className="model-bar"
                role="progressbar"
                aria-label="Downloading Velmora Pro"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={view.percent ?? undefined}
              >
                <div className="model-bar-fill" style={{ width: `${view.percent ?? 0}%` }} />
              </div>
              <p className="model-card-note">{progressText(view.percent)}</p>
            </div>
          )}
          {pro === "ready" && (
            <div className="model-card-actions">
              {current !== "pro" && (
                <button type="button" className="primary" onClick={() => void onUse("pro")}>
                  Use Pro
                </button>
              )}
              <button type="button" className="danger" disabled={deleting} onClick={() => void deletePro()}>
                Delete Pro
              </button>
            </div>
          )}
          {view.message && <p className="model-card-message">{view.message}</p>}
        </article>
      </div>
    </section>
  );
}
