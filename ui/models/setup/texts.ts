import { deviceRows, deviceSummary, type DeviceRow, type DeviceSummary } from "./device-check";
import { errorText } from "./download-view";
import type { SetupState, SetupStep } from "./types";

export const WELCOME_TEXTS = {
  title: "Your AI stays on this computer.",
  text: "Velmora runs entirely on this computer. Chats, files and photos are never uploaded.",
  points: [
    "Works with no internet after one download",
    "Chats are encrypted on this computer",
    "No account, no analytics, no tracking",
  ],
  button: "Get started",
  footnote: "Setup takes about 15 minutes on a normal connection.",
} as const;

export const DEVICE_CHECK_TEXTS = {
  checking: "Checking this computer…",
  back: "Back",
  checkAgain: "Check again",
} as const;

export const READY_TEXTS = {
  title: "Velmora is ready.",
  text: "Everything from here works without internet. You can disconnect this computer and keep going.",
  suggestionLabel: "Try first",
  suggestion: 'Add a PDF and ask "What are the key points?"',
  button: "Start chatting",
} as const;

const STEP_ORDER: readonly SetupStep[] = ["welcome", "device_check", "download", "ready"];

export interface StepIndicator {
  number: number;
  count: number;
  text: string;
  /** Only the device check can go back. */
  back: string | null;
}

export function stepIndicator(step: SetupStep): StepIndicator {
  const number = STEP_ORDER.indexOf(step) + 1;
  return {
    number,
    count: STEP_ORDER.length,
    text: `Step ${number} of ${STEP_ORDER.length}`,
    back: step === "device_check" ? DEVICE_CHECK_TEXTS.back : null,
  };
}

export type DeviceCheckStep =
  | { kind: "checking"; text: string }
  | { kind: "result"; rows: DeviceRow[]; summary: DeviceSummary }
  | { kind: "failed"; text: string; button: string };

/**
 * The device-check step: a waiting line until a result exists and while a new
 * check runs. A check that could not read the machine leaves its failure in the
 * download view; it is shown here so the step is not left waiting for ever.
 */
export function deviceCheckStep(state: Pick<SetupState, "deviceCheck" | "download">, checking: boolean): DeviceCheckStep {
  const check = state.deviceCheck;
  if (checking) return { kind: "checking", text: DEVICE_CHECK_TEXTS.checking };
  if (check !== null) return { kind: "result", rows: deviceRows(check), summary: deviceSummary(check) };
  if (state.download.phase === "failed") return { kind: "failed", text: errorText(state.download), button: DEVICE_CHECK_TEXTS.checkAgain };
  return { kind: "checking", text: DEVICE_CHECK_TEXTS.checking };
}
