import { describe, expect, it } from "vitest";
import { checkDevice } from "./device-check";
import { failedView, idleView } from "./download-view";
import { GIB } from "./formats";
import { initialSetupState, setupReducer } from "./setup-reducer";
import type { DeviceCheck, DownloadPhase, DownloadView, SetupEvent, SetupState, SetupStep } from "./types";

const FIRST_RUN = 2_232_294_656;
const device = (total: number, free: number): DeviceCheck =>
  checkDevice({ totalMemoryBytes: total, freeStorageBytes: free, requiredDownloadBytes: FIRST_RUN, availableMemoryBytes: 4 * GIB });
const GOOD = device(16 * GIB, 100e9);
const BLOCKED = device(6.4 * GIB, 100e9);
const FULL = device(16 * GIB, 2.4e9);

const view = (phase: DownloadPhase, over: Partial<DownloadView> = {}): DownloadView => ({ ...idleView(), phase, ...over });
const DOWNLOADING = view("downloading", { bytesDone: 10, bytesTotal: 100, bytesPerSecond: 5, etaSeconds: 18 });
const FAILED = { ...failedView("offline", "The model list could not be reached. Check your connection."), bytesDone: 10 };
const DONE = view("done", { bytesDone: 100, bytesTotal: 100 });

const at = (step: SetupStep, over: Partial<SetupState> = {}): SetupState => ({ ...initialSetupState(), step, ...over });

describe("setupReducer", () => {
  it("starts on the welcome step with nothing known", () => {
    expect(initialSetupState()).toEqual({ step: "welcome", deviceCheck: null, allowCellular: false, waitForWifi: false, download: idleView() });
  });

  it.each<[string, SetupState, SetupEvent, Partial<SetupState>, string]>([
    ["continue from welcome", at("welcome"), { type: "continue" }, { step: "device_check" }, "run_device_check"],
    ["continue from a passing check", at("device_check", { deviceCheck: GOOD }), { type: "continue" }, { step: "download" }, "start_download"],
    ["continue when the download is done", at("download", { download: DONE }), { type: "continue" }, { step: "ready" }, "none"],
    ["back from the check", at("device_check", { deviceCheck: GOOD }), { type: "back" }, { step: "welcome", deviceCheck: GOOD }, "none"],
    ["a check arriving", at("device_check"), { type: "device_checked", check: BLOCKED }, { deviceCheck: BLOCKED }, "none"],
    ["a check arriving on another step", at("welcome"), { type: "device_checked", check: GOOD }, { step: "welcome", deviceCheck: GOOD }, "none"],
    ["recheck", at("device_check", { deviceCheck: BLOCKED }), { type: "recheck" }, { deviceCheck: BLOCKED }, "run_device_check"],
    ["allow cellular", at("download", { download: view("waiting_for_wifi") }), { type: "allow_cellular" }, { allowCellular: true }, "allow_cellular_and_resume"],
    ["allow cellular before the download", at("welcome"), { type: "allow_cellular" }, { allowCellular: true }, "allow_cellular_and_resume"],
    ["wait for wifi", at("download", { download: view("waiting_for_wifi") }), { type: "wait_for_wifi" }, { waitForWifi: true }, "none"],
    [
      "pause",
      at("download", { download: DOWNLOADING }),
      { type: "pause" },
      { download: { ...DOWNLOADING, phase: "paused", pausedByUser: true, bytesPerSecond: null, etaSeconds: null } },
      "pause_download",
    ],
    [
      "resume",
      at("download", { download: view("paused", { pausedByUser: true }) }),
      { type: "resume" },
      { download: view("paused", { pausedByUser: false }) },
      "resume_download",
    ],
    ["an update", at("download"), { type: "download_update", view: DOWNLOADING }, { step: "download", download: DOWNLOADING }, "none"],
    ["a done update in the download step", at("download", { download: DOWNLOADING }), { type: "download_update", view: DONE }, { step: "ready", download: DONE }, "none"],
    ["a done update elsewhere", at("device_check"), { type: "download_update", view: DONE }, { step: "device_check", download: DONE }, "none"],
    ["retry after a failure", at("download", { download: FAILED }), { type: "retry" }, { download: { ...FAILED, phase: "idle", errorKind: null, errorMessage: null } }, "retry_download"],
    ["files imported", at("download", { download: FAILED }), { type: "files_imported" }, { step: "ready", download: { ...FAILED, phase: "done" } }, "none"],
  ])("%s", (_label, before, event, changes, effect) => {
    const frozen = structuredClone(before);
    const r = setupReducer(before, event);
    expect(r).toEqual({ state: { ...before, ...changes }, effect });
    expect(before).toEqual(frozen);
  });

  // Every combination the table does not name must change nothing.
  const steps: SetupStep[] = ["welcome", "device_check", "download", "ready"];
  const checks = [null, GOOD, BLOCKED, FULL];
  const views = [idleView(), DOWNLOADING, view("paused", { pausedByUser: true }), FAILED, DONE];
  const events: SetupEvent[] = [
    { type: "continue" },
    { type: "back" },
    { type: "recheck" },
    { type: "pause" },
    { type: "resume" },
    { type: "retry" },
    { type: "files_imported" },
  ];
  const named = (s: SetupState, e: SetupEvent): boolean => {
    switch (e.type) {
      case "continue":
        return (
          s.step === "welcome" ||
          (s.step === "device_check" && s.deviceCheck !== null && s.deviceCheck.core === "ok" && s.deviceCheck.storage.ok) ||
          (s.step === "download" && s.download.phase === "done")
        );
      case "back":
      case "recheck":
        return s.step === "device_check";
      case "pause":
      case "resume":
      case "files_imported":
        return s.step === "download";
      case "retry":
        return s.step === "download" && s.download.phase === "failed";
      default:
        return true;
    }
  };
  const others: [string, SetupState, SetupEvent][] = [];
  for (const step of steps)
    for (const deviceCheck of checks)
      for (const download of views)
        for (const event of events) {
          const s = at(step, { deviceCheck, download });
          if (!named(s, event)) others.push([`${event.type} on ${step}, ${download.phase}, ${deviceCheck ? `${deviceCheck.core}/${deviceCheck.storage.ok}` : "no check"}`, s, event]);
        }

  it("leaves the other combinations alone", () => {
    expect(others.length).toBeGreaterThan(100);
    for (const [label, s, event] of others) {
      const r = setupReducer(s, event);
      expect(r.effect, label).toBe("none");
      expect(r.state, label).toBe(s);
    }
  });

  it("cannot pass a blocked device or one short of storage", () => {
    for (const deviceCheck of [null, BLOCKED, FULL]) {
      expect(setupReducer(at("device_check", { deviceCheck }), { type: "continue" }).state.step).toBe("device_check");
    }
  });
});
