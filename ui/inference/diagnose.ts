// What the chat screen says when a model did not load.
import { messageOf } from "./classify";
import { DEFAULT_MESSAGES, EngineError, type EngineErrorKind } from "./engine-error";
import { gb, type ModelProfile } from "./profiles";

export type DiagnosisAction = "switch_to_core" | "free_memory" | "lower_context" | "reinstall" | "check_files" | "try_again";

export interface Diagnosis {
  kind: EngineErrorKind;
  title: string;
  sentence: string;
  hint: string;
  primaryAction: DiagnosisAction;
  secondaryActions: DiagnosisAction[];
  details: string;
}

export interface MemoryFacts {
  /** The model's estimate at the effective context, with the projector. */
  neededBytes: number;
  totalBytes: number | null;
  freeBytes: number | null;
}

const TRY_AGAIN = "Try again. If it keeps happening, restart the app.";

export function diagnoseError(error: unknown, profile: ModelProfile, memory: MemoryFacts): Diagnosis {
  const kind: EngineErrorKind = error instanceof EngineError ? error.kind : "engine_failure";
  const details = error instanceof EngineError ? (error.raw ?? error.message) : messageOf(error);
  const label = profile.label;
  const base = { kind, details };
  switch (kind) {
    case "out_of_memory": {
      const needs = `${label} needs about ${gb(memory.neededBytes)} GB at this context`;
      let sentence =
        memory.totalBytes === null
          ? `${needs} and this device does not report its total memory.`
          : `${needs} and this device reports ${gb(memory.totalBytes)} GB in total.`;
      if (memory.freeBytes !== null) sentence += ` About ${gb(memory.freeBytes)} GB is free right now.`;
      const pro = profile.id === "pro";
      return {
        ...base,
        title: "Not enough memory",
        sentence,
        hint: pro
          ? "Velmora Core needs much less and fits this device. Switch to it, or close some apps to free memory and try again."
          : "Close some apps to free memory, then try again.",
        primaryAction: pro ? "switch_to_core" : "free_memory",
        secondaryActions: pro ? ["free_memory"] : ["lower_context"],
      };
    }
    case "file_corrupt":
      return {
        ...base,
        title: "Model file damaged",
        sentence: `The ${label} model file did not pass the engine's checks and cannot be read.`,
        hint: "Check the model files. If the check fails, download the model again; your chats and notes are not affected.",
        primaryAction: "reinstall",
        secondaryActions: ["check_files"],
      };
    case "file_missing":
      return {
        ...base,
        title: "Model file missing",
        sentence: `A file that ${label} needs is no longer on this device.`,
        hint: "Download the model again to continue. Your chats and notes are not affected.",
        primaryAction: "reinstall",
        secondaryActions: [],
      };
    case "unsupported":
      return {
        ...base,
        title: "Model not supported",
        sentence: `This version of Velmora cannot run the ${label} model file.`,
        hint: "Download the model again. If this keeps happening, update Velmora.",
        primaryAction: "reinstall",
        secondaryActions: [],
      };
    case "engine_failure":
      return {
        ...base,
        title: "The model did not start",
        sentence: `The engine stopped while starting ${label}. The model files are fine.`,
        hint: TRY_AGAIN,
        primaryAction: "try_again",
        secondaryActions: [],
      };
    default:
      return {
        ...base,
        title: "The model did not start",
        sentence: DEFAULT_MESSAGES[kind],
        hint: TRY_AGAIN,
        primaryAction: "try_again",
        secondaryActions: [],
      };
  }
}
