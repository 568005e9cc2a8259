// The Settings dialog: General, Privacy, Your data and About.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  ChatExporter,
  SETTING_CONVERSATION_MEMORY,
  SETTING_SETUP_COMPLETE,
  contextCapOf,
  exportAllMessage,
  exportSink,
  isConversationMemory,
  summarizeMetrics,
  type ConversationMemory,
  type ExportFormat,
} from "../../data";
import { loadBuiltInLicenses } from "../../bridge/licenses";
import { APP_VERSION } from "../../models";
import type { AppServices } from "../shell/app-services";
import { keyStoreSentence } from "../shell/key-words";
import { SHORTCUTS_TEXT } from "../shell/navigation";
import { useToast } from "../shell/toast";
import { licenseDetails, toggleRow, type License } from "./licenses";
import { RESET_TEXTS, runReset } from "./reset-flow";
import {
  ABOUT_TEXTS,
  CONFIRM_WORD,
  DELETE_TEXTS,
  MEMORY_CHOICES,
  MEMORY_TEXT,
  METRICS_READ,
  METRICS_SUMMED,
  PRIVACY_STATEMENTS,
  TABS,
  WORDS_SENTENCE,
  canConfirm,
  memoryToast,
  performanceFigures,
  type DeleteKind,
  type PerformanceFigures,
  type SettingsTab,
} from "./settings-texts";

const COULD_NOT_CHANGE = "Velmora could not save that change. Try again.";
const NO_FIGURES: PerformanceFigures = { wordsPerSecond: "–", firstWord: "–", measured: "0" };

export interface SettingsDialogProps {
  services: AppServices;
  tab: SettingsTab;
  onTab(tab: SettingsTab): void;
  onClose(): void;
  /** After chats were deleted: a new empty chat, and the history read again. */
  onChatsDeleted(): void;
  /** Starts the app again from the start-up gate. */
  restart(): Promise<void>;
}

export function SettingsDialog({ services, tab, onTab, onClose, onChatsDeleted, restart }: SettingsDialogProps) {
  const toast = useToast();
  const [memory, setMemory] = useState<ConversationMemory>("standard");
  const [figures, setFigures] = useState<PerformanceFigures>(NO_FIGURES);
  const [keyStore, setKeyStore] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const closeButton = useRef<HTMLButtonElement>(null);

  // Read afresh on every opening, and after a deletion.
  useEffect(() => {
    let live = true;
    void (async () => {
      const stored = await services.stores.settings.get(SETTING_CONVERSATION_MEMORY, isConversationMemory).catch(() => null);
      const records = await services.stores.metrics.recent(METRICS_READ).catch(() => []);
      if (!live) return;
      setMemory(stored ?? "standard");
      setFigures(performanceFigures(summarizeMetrics(records, METRICS_SUMMED)));
    })();
    return () => {
      live = false;
    };
  }, [services, round]);
  useEffect(() => {
    void services.native.appInfo().then(
      (info) => setKeyStore(keyStoreSentence(info.platform, info.keyStore ?? "")),
      () => setKeyStore(null),
    );
  }, [services]);
  useEffect(() => closeButton.current?.focus(), []);

  const chooseMemory = async (m: ConversationMemory) => {
    services.engine.setContextCap(contextCapOf(m));
    setMemory(m);
    try {
      await services.stores.settings.set(SETTING_CONVERSATION_MEMORY, m);
      toast(memoryToast(m));
    } catch (e) {
      console.error(e);
      toast(COULD_NOT_CHANGE);
    }
  };

  const reload = useCallback(() => setRound((r) => r + 1), []);

  return (
    <div className="overlay settings-overlay">
      <button type="button" className="scrim" aria-label="Close settings" tabIndex={-1} onClick={onClose} />
      <div className="dialog settings-dialog" role="dialog" aria-label="Settings" aria-modal="true">
        <header className="settings-head">
          <h2>Settings</h2>
          <button ref={closeButton} type="button" className="settings-close" aria-label="Close settings" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="settings-body">
          <div className="settings-tabs" role="tablist" aria-label="Settings" aria-orientation="vertical">
            {TABS.map((t) => (
              <button
                key={t.key}
                type="button"
                role="tab"
                id={`settings-tab-${t.key}`}
                aria-selected={tab === t.key}
                aria-controls="settings-panel"
                className={tab === t.key ? "settings-tab current" : "settings-tab"}
                onClick={() => onTab(t.key)}
              >
                {t.label}
              </button>
            ))}
          </div>
          <div className="settings-panel" id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`}>
            {tab === "general" && <General memory={memory} figures={figures} onMemory={(m) => void chooseMemory(m)} />}
            {tab === "privacy" && <Privacy keyStore={keyStore} />}
            {tab === "data" && <YourData services={services} onChatsDeleted={onChatsDeleted} restart={restart} reload={reload} />}
            {tab === "about" && <About services={services} restart={restart} />}
          </div>
        </div>
      </div>
    </div>
  );
}

function General({ memory, figures, onMemory }: { memory: ConversationMemory; figures: PerformanceFigures; onMemory(m: ConversationMemory): void }) {
  return (
    <>
      <section className="settings-section">
        <h3>Conversation memory</h3>
        <p className="settings-text">{MEMORY_TEXT}</p>
        <div className="segmented" role="radiogroup" aria-label="Conversation memory">
          {MEMORY_CHOICES.map((c) => (
            <button key={c.value} type="button" role="radio" aria-checked={memory === c.value} className={memory === c.value ? "on" : ""} onClick={() => onMemory(c.value)}>
              {c.label}
            </button>
          ))}
        </div>
      </section>
      <section className="settings-section">
        <h3>Performance on this computer</h3>
        <dl className="figures" aria-label="Performance on this computer">
          <div>
            <dt>words per sec</dt>
            <dd>{figures.wordsPerSecond}</dd>
          </div>
          <div>
            <dt>to first word</dt>
            <dd>{figures.firstWord}</dd>
          </div>
          <div>
            <dt>answers measured</dt>
            <dd>{figures.measured}</dd>
          </div>
        </dl>
        <p className="settings-text">{WORDS_SENTENCE}</p>
      </section>
      <section className="settings-section">
        <h3>Keyboard shortcuts</h3>
        <p className="settings-text">{SHORTCUTS_TEXT}</p>
      </section>
    </>
  );
}

function Privacy({ keyStore }: { keyStore: string | null }) {
  return (
    <section className="settings-section">
      <h3>Privacy</h3>
      <ul className="privacy-list">
        {PRIVACY_STATEMENTS.map((s) => (
          <li key={s}>
            <span className="privacy-mark" aria-hidden="true">
              ✓
            </span>
            {s}
          </li>
        ))}
      </ul>
      {keyStore && (
        <p className="settings-text" data-testid="key-store">
          {keyStore}
        </p>
      )}
    </section>
  );
}

function YourData({
  services,
  onChatsDeleted,
  restart,
  reload,
}: {
  services: AppServices;
  onChatsDeleted(): void;
  restart(): Promise<void>;
  reload(): void;
}) {
  const toast = useToast();
  const [exporting, setExporting] = useState(false);
  const [confirm, setConfirm] = useState<{ kind: DeleteKind; typed: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  // A second press while a deletion runs is ignored, even before the button shows it.
  const running = useRef(false);
  const openKind = confirm?.kind ?? null;
  useEffect(() => {
    if (openKind !== null) field.current?.focus();
  }, [openKind]);

  const exportAll = async (format: ExportFormat) => {
    setExporting(true);
    try {
      const outcome = await new ChatExporter(services.stores.conversations, exportSink(services.native)).all(format);
      toast(exportAllMessage(outcome, format));
    } finally {
      setExporting(false);
    }
  };

  const ask = (kind: DeleteKind) => {
    // Without a reset service there is nothing to confirm.
    if (!services.reset) {
      toast(RESET_TEXTS.cannotStart);
      return;
    }
    setConfirm({ kind, typed: "" });
  };

  const erase = async () => {
    if (!confirm || !canConfirm(confirm.typed, running.current)) return;
    running.current = true;
    setBusy(true);
    const outcome = await runReset(services.reset, confirm.kind);
    toast(outcome.toast);
    running.current = false;
    setBusy(false);
    setConfirm(null);
    if (outcome.then === "restart") {
      await restart();
      return;
    }
    if (outcome.then === "new_chat") {
      // The stored choice of conversation memory went with the settings: the engine follows the default again.
      const memory = await services.stores.settings.get(SETTING_CONVERSATION_MEMORY, isConversationMemory).catch(() => null);
      services.engine.setContextCap(contextCapOf(memory ?? "standard"));
      onChatsDeleted();
    }
    reload();
  };

  const texts = confirm ? DELETE_TEXTS[confirm.kind] : null;
  return (
    <>
      <section className="settings-section">
        <h3>Export</h3>
        <div className="settings-actions">
          <button type="button" className="secondary" disabled={exporting} onClick={() => void exportAll("json")}>
            Export chats as JSON
          </button>
          <button type="button" className="secondary" disabled={exporting} onClick={() => void exportAll("csv")}>
            Export chats as CSV
          </button>
        </div>
      </section>
      <section className="settings-section">
        <h3>Delete</h3>
        <div className="settings-actions">
          {(["chats", "all"] as const).map((kind) => (
            <button key={kind} type="button" className="danger" disabled={busy} onClick={() => ask(kind)}>
              {DELETE_TEXTS[kind].button}
            </button>
          ))}
        </div>
        {confirm && texts && (
          <div className="confirm-card delete-card" role="group" aria-label={texts.title}>
            <h4>{texts.title}</h4>
            <p>{texts.text}</p>
            <label className="confirm-field">
              <span>Type DELETE to confirm</span>
              <input
                ref={field}
                type="text"
                value={confirm.typed}
                placeholder={`Type ${CONFIRM_WORD}`}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => setConfirm({ kind: confirm.kind, typed: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void erase();
                }}
              />
            </label>
            <div className="settings-actions">
              <button type="button" className="danger solid" disabled={!canConfirm(confirm.typed, busy)} onClick={() => void erase()}>
                Delete
              </button>
              <button type="button" className="secondary" disabled={busy} onClick={() => setConfirm(null)}>
                Cancel
              </button>
            </div>
          </div>
        )}
      </section>
    </>
  );
}

function About({ services, restart }: { services: AppServices; restart(): Promise<void> }) {
  const toast = useToast();
  const [open, setOpen] = useState<number | null>(null);
  const [licenses, setLicenses] = useState<License[]>([]);
  const [unread, setUnread] = useState(false);
  useEffect(() => {
    let shown = true;
    // The build's own list unless the app was given another.
    (services.licenses ?? (() => loadBuiltInLicenses()))().then(
      (list) => {
        if (shown) setLicenses(list);
      },
      (e: unknown) => {
        console.error(e);
        if (shown) setUnread(true);
      },
    );
    return () => {
      shown = false;
    };
  }, [services]);

  const runSetup = async () => {
    try {
      await services.stores.settings.set(SETTING_SETUP_COMPLETE, false);
    } catch (e) {
      console.error(e);
      toast(COULD_NOT_CHANGE);
      return;
    }
    toast(ABOUT_TEXTS.runSetupToast);
    await restart();
  };

  return (
    <>
      <section className="settings-section">
        <h3>{ABOUT_TEXTS.title}</h3>
        <dl className="about-rows">
          <div>
            <dt>{ABOUT_TEXTS.version}</dt>
            <dd>{APP_VERSION}</dd>
          </div>
        </dl>
        <button type="button" className="secondary" onClick={() => void runSetup()}>
          {ABOUT_TEXTS.runSetup}
        </button>
      </section>
      <section className="settings-section">
        <h3>{ABOUT_TEXTS.licenses}</h3>
        <p className="settings-text">{ABOUT_TEXTS.licensesText}</p>
        {unread && (
          <p className="settings-text" role="status">
            {ABOUT_TEXTS.licensesUnread}
          </p>
        )}
        {licenses.length > 0 && (
          <ul className="license-list" aria-label={ABOUT_TEXTS.licenses}>
            {licenses.map((l, i) => (
              <li key={`${l.name}@${l.version}`} className={open === i ? "open" : ""}>
                <button type="button" className="license-row" aria-expanded={open === i} onClick={() => setOpen((o) => toggleRow(o, i))}>
                  <span className="license-name">
                    {l.name}
                    {l.version && <span className="license-version"> {l.version}</span>}
                  </span>
                  <span className="license-kind">{l.license}</span>
                </button>
                {open === i && (
                  <div className="license-detail">
                    {licenseDetails(l).map((d) =>
                      d.kind === "text" ? (
                        <pre key={d.kind} className="license-text">
                          {d.value}
                        </pre>
                      ) : (
                        <p key={d.kind} className={`license-${d.kind}`}>
                          {d.value}
                        </p>
                      ),
                    )}
                  </div>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}
