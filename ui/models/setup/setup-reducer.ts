import { idleView } from "./download-view";
import type { SetupEffect, SetupEvent, SetupState } from "./types";

export function initialSetupState(): SetupState {
  return { step: "welcome", deviceCheck: null, allowCellular: false, waitForWifi: false, download: idleView() };
}

export interface Reduction {
  state: SetupState;
  effect: SetupEffect;
}

const unchanged = (state: SetupState): Reduction => ({ state, effect: "none" });

/** The setup flow's steps. `continue` on the closing step finishes the flow outside this table. */
export function setupReducer(state: SetupState, event: SetupEvent): Reduction {
  switch (event.type) {
    case "continue":
      if (state.step === "welcome") return { state: { ...state, step: "device_check" }, effect: "run_device_check" };
      if (state.step === "device_check") {
        const check = state.deviceCheck;
        if (check && check.core !== "blocked" && check.storage.ok) return { state: { ...state, step: "download" }, effect: "start_download" };
        return unchanged(state);
      }
      if (state.step === "download" && state.download.phase === "done") return { state: { ...state, step: "ready" }, effect: "none" };
      return unchanged(state);
    case "back":
      return state.step === "device_check" ? { state: { ...state, step: "welcome" }, effect: "none" } : unchanged(state);
    case "device_checked":
      return { state: { ...state, deviceCheck: event.check }, effect: "none" };
    case "recheck":
      return state.step === "device_check" ? { state, effect: "run_device_check" } : unchanged(state);
    case "allow_cellular":
      return { state: { ...state, allowCellular: true }, effect: "allow_cellular_and_resume" };
    case "wait_for_wifi":
      return { state: { ...state, waitForWifi: true }, effect: "none" };
    case "pause":
      if (state.step !== "download") return unchanged(state);
      return {
        state: {
          ...state,
          download: { ...state.download, phase: "paused", pausedByUser: true, bytesPerSecond: null, etaSeconds: null },
        },
        effect: "pause_download",
      };
    case "resume":
      if (state.step !== "download") return unchanged(state);
      return { state: { ...state, download: { ...state.download, pausedByUser: false } }, effect: "resume_download" };
    case "download_update": {
      const step = state.step === "download" && event.view.phase === "done" ? "ready" : state.step;
      return { state: { ...state, step, download: event.view }, effect: "none" };
    }
    case "retry":
      if (state.step !== "download" || state.download.phase !== "failed") return unchanged(state);
      return {
        state: { ...state, download: { ...state.download, phase: "idle", errorKind: null, errorMessage: null } },
        effect: "retry_download",
      };
    case "files_imported":
      if (state.step !== "download") return unchanged(state);
      return { state: { ...state, step: "ready", download: { ...state.download, phase: "done" } }, effect: "none" };
  }
}
