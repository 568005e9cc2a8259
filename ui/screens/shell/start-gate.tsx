// The start-up gate: loading, a lost key, a failed start with "Try again", or
// the main screen once the services run.
import { useCallback, useEffect, useRef, useState } from "react";
import { SETTING_SETUP_COMPLETE, isBoolean } from "../../data";
import type { CrashModelId } from "../../inference";
import { MainScreen } from "./main-screen";
import { osLabelOf } from "../../models/setup";
import { SetupScreen } from "../setup/setup-screen";
import type { AppServices, AppStart, KeyPlace } from "./app-services";
import { KEY_LOST_TITLE, NO_KEY_STORE_TITLE, keyLostText, noKeyStoreText } from "./key-words";
import { ToastHost } from "./toast";

export type GateState =
  | { kind: "loading" }
  | { kind: "key_lost"; place: KeyPlace }
  | { kind: "key_store_unavailable"; place: KeyPlace; detail: string }
  | { kind: "error"; message: string }
  | { kind: "ready"; services: AppServices; setupComplete: boolean; os: string; crashNotice: string | null };

export function crashNoticeOf(modelId: CrashModelId): string {
  const label = modelId === "embedder" ? "The search model" : modelId === "pro" ? "Velmora Pro" : "Velmora Core";
  return `${label} closed the app the last time it was loaded. Velmora will not pick it automatically. You can try it again in Models.`;
}


export function StartGate({ start }: { start: AppStart }) {
  const [state, setState] = useState<GateState>({ kind: "loading" });
  const [round, setRound] = useState(0);
  const current = useRef<AppServices | null>(null);

  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    void (async () => {
      try {
        const outcome = await start();
        if (!outcome.ok) {
          console.info(`velmora app: ${outcome.reason === "key_lost" ? "key lost" : "no key store"}`);
          if (live) {
            setState(
              outcome.reason === "key_lost"
                ? { kind: "key_lost", place: outcome.place }
                : { kind: "key_store_unavailable", place: outcome.place, detail: outcome.detail },
            );
          }
          return;
        }
        const services = outcome.services;
        current.current = services;
        const setupComplete = (await services.stores.settings.get(SETTING_SETUP_COMPLETE, isBoolean)) === true;
        const crash = await services.engine.checkPreviousCrash().catch(() => null);
        const os = await services.native.sysInfo().then((i) => osLabelOf(i.osName, i.osVersion) ?? "").catch(() => "");
        console.info("velmora app: ready");
        if (live) setState({ kind: "ready", services, setupComplete, os, crashNotice: crash ? crashNoticeOf(crash.modelId) : null });
      } catch (e) {
        const message = e instanceof Error && e.message ? e.message : "Velmora could not start.";
        console.info(`velmora app: start failed: ${message}`);
        if (live) setState({ kind: "error", message });
      }
    })();
    return () => {
      live = false;
    };
  }, [start, round]);

  const restart = useCallback(async () => {
    const old = current.current;
    current.current = null;
    await old?.dispose().catch(() => undefined);
    setRound((r) => r + 1);
  }, []);

  // Toasts outlive a restart of the gate: "Download again" says what happens next, then restarts.
  return <ToastHost>{gateBody(state, restart)}</ToastHost>;
}

function gateBody(state: GateState, restart: () => Promise<void>) {
  switch (state.kind) {
    case "loading":
      return (
        <div className="gate" aria-busy="true">
          <div className="brand-mark large" aria-hidden="true" />
          <p className="gate-text">Starting Velmora…</p>
        </div>
      );
    case "key_lost":
      return (
        <div className="gate" role="alert">
          <h1>{KEY_LOST_TITLE}</h1>
          <p className="gate-text">{keyLostText(state.place)}</p>
        </div>
      );
    case "key_store_unavailable":
      return <NoKeyStore place={state.place} detail={state.detail} onCheck={restart} />;
    case "error":
      return (
        <div className="gate" role="alert">
          <h1>Something went wrong</h1>
          <p className="gate-text">{state.message}</p>
          <button type="button" className="primary" onClick={() => void restart()}>
            Try again
          </button>
        </div>
      );
    case "ready":
      // Setup ends by starting the app again, which then opens the chat.
      if (!state.setupComplete) return <SetupScreen services={state.services} osLabel={state.os || null} onDone={() => void restart()} />;
      return <MainScreen services={state.services} crashNotice={state.crashNotice} restart={restart} />;
  }
}

/** No credential store answers: what that means, what to do, and a check that needs no restart. */
function NoKeyStore({ place, detail, onCheck }: { place: KeyPlace; detail: string; onCheck(): Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  return (
    <div className="gate" role="alert">
      <div className="brand-mark large" aria-hidden="true" />
      <h1>{NO_KEY_STORE_TITLE}</h1>
      {noKeyStoreText(place).map((line) => (
        <p key={line} className="gate-text">{line}</p>
      ))}
      <div className="gate-actions">
        <button
          type="button"
          className="primary"
          disabled={checking}
          onClick={() => {
            setChecking(true);
            void onCheck();
          }}
        >
          Check again
        </button>
        <button type="button" className="link-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? "Hide details" : "Details"}
        </button>
      </div>
      {open && <pre className="error-detail gate-detail">{detail}</pre>}
    </div>
  );
}
