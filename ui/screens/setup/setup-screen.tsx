// First-run setup: welcome, the check of this computer, the download of the
// first models and the closing screen. The flow's logic and every text come from
// the setup controller; this screen draws its state and sends the user's choices.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  READY_TEXTS,
  WELCOME_TEXTS,
  createSetupController,
  deviceCheckStep,
  downloadStep,
  stepIndicator,
  type ProgressCard,
  type SetupController,
  type SetupEvent,
  type SetupScreenState,
} from "../../models/setup";
import type { AppServices } from "../shell/app-services";

export interface SetupScreenProps {
  services: AppServices;
  /** The operating system's name and version, or null. */
  osLabel: string | null;
  /** The user finished setup: the gate starts the app again. */
  onDone(): void;
}

export function SetupScreen({ services, osLabel, onDone }: SetupScreenProps) {
  const [screen, setScreen] = useState<SetupScreenState | null>(null);
  const controller = useRef<SetupController | null>(null);
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const { native, fs, dirs, library, stores } = services;
    // Total memory is read once per run; the rest each time the computer is checked.
    let total: Promise<number> | null = null;
    const c = createSetupController({
      fetchManifest: (memory) => library.catalog.fetchManifest(memory),
      bundledManifest: (memory) => library.catalog.bundledManifest(memory),
      downloads: library.downloads,
      settings: stores.settings,
      device: {
        totalMemoryBytes: () => (total ??= native.sysInfo().then((i) => i.totalMemoryBytes)),
        availableMemoryBytes: () => native.sysInfo().then((i) => i.availableMemoryBytes).catch(() => null),
        freeStorageBytes: () => native.freeBytes(dirs.base),
      },
      firstRunBytes: library.firstRunBytes(),
      osLabel,
      pickModelFiles: async () => (await native.pickFiles({ kind: "model", multiple: true })).map((f) => ({ path: f.path, name: f.name })),
      modelFileExists: (name) => fs.exists(`${dirs.models}/${name}`),
      onDone: () => done.current(),
      onState: setScreen,
    });
    controller.current = c;
    setScreen(c.current());
    return () => {
      controller.current = null;
      c.dispose();
    };
  }, [services, osLabel]);

  if (!screen) return null;
  const send = (event: SetupEvent) => void controller.current?.dispatch(event);
  const { state } = screen;
  const step = stepIndicator(state.step);

  let body: ReactNode;
  switch (state.step) {
    case "welcome":
      body = (
        <>
          <h1>{WELCOME_TEXTS.title}</h1>
          <p className="setup-text">{WELCOME_TEXTS.text}</p>
          <ul className="setup-points">
            {WELCOME_TEXTS.points.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
          <div className="setup-actions">
            <Primary label={WELCOME_TEXTS.button} onClick={() => send({ type: "continue" })} />
          </div>
          <p className="setup-footnote">{WELCOME_TEXTS.footnote}</p>
        </>
      );
      break;
    case "device_check":
      body = <DeviceCheckBody screen={screen} back={step.back} send={send} />;
      break;
    case "download":
      body = (
        <DownloadBody
          screen={screen}
          firstRunBytes={services.library.firstRunBytes()}
          send={send}
          importFiles={() => void controller.current?.importFiles()}
        />
      );
      break;
    case "ready":
      body = (
        <>
          <h1>{READY_TEXTS.title}</h1>
          <p className="setup-text">{READY_TEXTS.text}</p>
          <div className="setup-suggestion">
            <span className="setup-label">{READY_TEXTS.suggestionLabel}</span>
            <span>{READY_TEXTS.suggestion}</span>
          </div>
          <div className="setup-actions">
            <Primary label={READY_TEXTS.button} onClick={() => send({ type: "continue" })} />
          </div>
        </>
      );
      break;
  }

  return (
    <main className="setup" aria-labelledby="setup-step">
      <div className="setup-top">
        <div className="brand-mark" aria-hidden="true" />
        <span className="setup-brand">Velmora</span>
        <span id="setup-step" className="setup-step" aria-live="polite">
          {step.text}
        </span>
      </div>
      <section className="setup-body">{body}</section>
      {screen.notice && (
        <div className="setup-notice" role="status">
          {screen.notice}
        </div>
      )}
    </main>
  );
}

/** The step's main button; it takes the focus so Enter moves on. */
function Primary({ label, onClick, disabled }: { label: string; onClick(): void; disabled?: boolean }) {
  return (
    <button type="button" className="primary" autoFocus onClick={onClick} disabled={disabled}>
      {label}
    </button>
  );
}

function DeviceCheckBody({ screen, back, send }: { screen: SetupScreenState; back: string | null; send(e: SetupEvent): void }) {
  const view = deviceCheckStep(screen.state, screen.checking);
  const backButton = back && (
    <button type="button" className="secondary" onClick={() => send({ type: "back" })}>
      {back}
    </button>
  );
  if (view.kind === "checking") {
    return (
      <div aria-busy="true">
        <p className="setup-text">{view.text}</p>
      </div>
    );
  }
  if (view.kind === "failed") {
    return (
      <>
        <p className="setup-error" role="alert">
          {view.text}
        </p>
        <div className="setup-actions">
          {backButton}
          <Primary label={view.button} onClick={() => send({ type: "recheck" })} />
        </div>
      </>
    );
  }
  const { rows, summary } = view;
  return (
    <>
      <h1>{summary.title}</h1>
      <p className="setup-text">{summary.text}</p>
      <ul className="device-rows" aria-label="This computer">
        {rows.map((r) => (
          <li key={r.title} className={`device-row ${r.level}`}>
            <span className="device-level" aria-hidden="true">
              {r.level === "ok" ? "✓" : r.level === "warn" ? "!" : "✕"}
            </span>
            <span className="device-title">{r.title}</span>
            <span className="device-detail">{r.detail}</span>
          </li>
        ))}
      </ul>
      {summary.advice && <p className="setup-advice">{summary.advice}</p>}
      <div className="setup-actions">
        {backButton}
        <Primary label={summary.button} onClick={() => send(summary.event)} />
      </div>
    </>
  );
}

function DownloadBody({
  screen,
  firstRunBytes,
  send,
  importFiles,
}: {
  screen: SetupScreenState;
  firstRunBytes: number;
  send(e: SetupEvent): void;
  importFiles(): void;
}) {
  const step = downloadStep(screen.state, firstRunBytes);
  const b = step.body;
  let main: ReactNode = null;
  switch (b.kind) {
    case "offline":
      main = (
        <>
          <h1>{b.title}</h1>
          <p className="setup-text">{b.intro}</p>
          <div className="setup-box" role="alert">
            <h2>{b.boxTitle}</h2>
            <p>{b.boxText}</p>
            <Primary label={b.button.label} onClick={() => send(b.button.event)} />
          </div>
        </>
      );
      break;
    case "metered":
      main = (
        <>
          <h1>{b.title}</h1>
          <p className="setup-text">{b.intro}</p>
          <div className="setup-box">
            <h2>{b.boxTitle}</h2>
            <p>{b.boxText}</p>
            <div className="setup-actions">
              <button type="button" className="secondary" onClick={() => send(b.wait.event)}>
                {b.wait.label}
              </button>
              <Primary label={b.use.label} onClick={() => send(b.use.event)} />
            </div>
          </div>
        </>
      );
      break;
    case "failed":
      main = (
        <>
          <p className="setup-error" role="alert">
            {b.text}
          </p>
          <div className="setup-actions">
            <Primary label={b.button.label} onClick={() => send(b.button.event)} />
          </div>
        </>
      );
      break;
    case "progress":
      main = (
        <>
          <h1>{b.title}</h1>
          <p className="setup-text">{b.intro}</p>
          <Progress card={b.card} />
          <div className="setup-actions">
            <Primary label={b.button.label} onClick={() => send(b.button.event)} />
          </div>
        </>
      );
      break;
    case "none":
      main = (
        <div aria-busy="true">
          <p className="setup-text">Starting…</p>
        </div>
      );
      break;
  }
  return (
    <>
      {main}
      <p className="setup-note">{step.note}</p>
      <button type="button" className="link-button" onClick={importFiles} disabled={screen.importing}>
        {step.importLabel}
      </button>
    </>
  );
}

function Progress({ card }: { card: ProgressCard }) {
  const percent = Math.round(card.fraction * 100);
  return (
    <div className="setup-progress">
      <div className="setup-figures">
        <span className="setup-done">{card.done}</span> <span className="setup-of">{card.ofTotal}</span>
      </div>
      <div
        className="setup-bar"
        role="progressbar"
        aria-label="Download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="setup-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <p className="setup-status" aria-live="polite">
        {card.status}
      </p>
      <ul className="setup-files">
        {card.files.map((f) => (
          <li key={f.label}>
            <span className="setup-file-label">{f.label}</span>
            <span className="setup-file-state">{f.status}</span>
            <span className="setup-file-size">{f.size}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
