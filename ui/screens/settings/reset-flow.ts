// The two erase flows as the Settings dialog runs them: which reset, what the
// user is told, and what the app does next.
import type { DeleteKind } from "./settings-texts";

/** The part of a reset's report the dialog reads. */
export interface ResetReport {
  verified: boolean;
  steps: readonly { name: string; status: "ok" | "failed" }[];
}

export interface ResetPort {
  deleteMyData(): Promise<ResetReport>;
  eraseEverything(): Promise<ResetReport>;
}

export const RESET_TEXTS = {
  chatsDeleted: "Chats and files deleted",
  everythingDeleted: "Everything deleted. Setup runs on next start.",
  incomplete: "Some data could not be deleted. Try again.",
  cannotStart: "Velmora cannot delete right now. Close the app and try again.",
  nothingDeleted: "Nothing was deleted. Try again.",
} as const;

/** After the toast: open a new chat and reload the list, start the app again, or nothing. */
export type AfterReset = "new_chat" | "restart" | "none";

export interface ResetOutcome {
  toast: string;
  then: AfterReset;
}

/** A report whose run closed the database: this run's services cannot go on with it. */
function closedDatabase(report: ResetReport): boolean {
  return report.steps.some((s) => s.name === "close-database" && s.status === "ok");
}

export async function runReset(port: ResetPort | undefined, kind: DeleteKind): Promise<ResetOutcome> {
  if (!port) return { toast: RESET_TEXTS.cannotStart, then: "none" };
  let report: ResetReport;
  try {
    report = kind === "chats" ? await port.deleteMyData() : await port.eraseEverything();
  } catch (e) {
    // Refused before any step ran.
    if (e instanceof Error && e.name === "ResetPreconditionError") return { toast: RESET_TEXTS.cannotStart, then: "none" };
    return { toast: RESET_TEXTS.nothingDeleted, then: "none" };
  }
  if (kind === "chats") return { toast: report.verified ? RESET_TEXTS.chatsDeleted : RESET_TEXTS.incomplete, then: "new_chat" };
  if (report.verified) return { toast: RESET_TEXTS.everythingDeleted, then: "restart" };
  // A run that got past closing the database leaves nothing this run can use: start again.
  // One that stopped earlier may still have emptied the chats, so the list is read again.
  return { toast: RESET_TEXTS.incomplete, then: closedDatabase(report) ? "restart" : "new_chat" };
}
