// The "Model" popover: Core always, Pro when its files and the memory allow it.
import type { ModelId } from "../../data";

export interface ProAvailability {
  installed: boolean;
  enoughMemory: boolean;
}

export function proNote(a: ProAvailability): string | null {
  if (a.installed && a.enoughMemory) return null;
  return a.enoughMemory ? "Download it in Models first." : "Needs 12 GB of memory.";
}

export function ModelPopover(p: { current: ModelId; pro: ProAvailability; onChoose(id: ModelId): void; onManage(): void }) {
  const note = proNote(p.pro);
  return (
    <div className="popover model-popover" role="dialog" aria-label="Model" data-floating>
      <button type="button" role="menuitemradio" aria-checked={p.current === "core"} className="model-row" onClick={() => p.onChoose("core")}>
        <span className="model-name">Velmora Core</span>
        <span className="model-sub">Fast everyday answers</span>
        {p.current === "core" && <span className="check" aria-hidden="true">✓</span>}
      </button>
      {note === null ? (
        <button type="button" role="menuitemradio" aria-checked={p.current === "pro"} className="model-row" onClick={() => p.onChoose("pro")}>
          <span className="model-name">Velmora Pro</span>
          <span className="model-sub">More thorough, slower</span>
          {p.current === "pro" && <span className="check" aria-hidden="true">✓</span>}
        </button>
      ) : (
        <p className="model-note">Velmora Pro: {note}</p>
      )}
      <button type="button" className="link-button" onClick={p.onManage}>
        Manage models
      </button>
    </div>
  );
}
