// Everything that must hold before a reset touches anything; all problems are
// collected so the one refusal names each of them.

export type ResetLevel = "delete-my-data" | "erase-everything";

export const HOOK_NAMES = ["stopDownloads", "unloadEngines", "clearCaches"] as const;
export type HookName = (typeof HOOK_NAMES)[number];

export interface PreconditionInput {
  level: ResetLevel;
  erased: boolean;
  running: boolean;
  hooks: Partial<Record<HookName, unknown>> | null | undefined;
  userDataDirs: readonly unknown[];
  modelDirs: readonly unknown[] | null | undefined;
  databasePath: string | null | undefined;
  hasKeyStorage: boolean;
}

/** Repeated slashes as one, no trailing slash (a lone "/" stays). */
function comparable(path: string): string {
  const collapsed = path.replace(/\/+/g, "/");
  return collapsed.length > 1 ? collapsed.replace(/\/$/, "") : collapsed;
}

function isUnsafeDir(folder: unknown): boolean {
  return typeof folder !== "string" || folder.trim() === "" || folder.replace(/\/+/g, "/") === "/";
}

export function resetProblems(input: PreconditionInput): string[] {
  const problems: string[] = [];
  if (input.erased) problems.push("the database was already erased; restart the app");
  if (input.running) problems.push("another reset is already running");
  for (const name of HOOK_NAMES) {
    if (typeof input.hooks?.[name] !== "function") problems.push(`required hook "${name}" is missing`);
  }

  const everything = input.level === "erase-everything";
  const modelDirs = Array.isArray(input.modelDirs) ? input.modelDirs : [];
  const dbPath = typeof input.databasePath === "string" && input.databasePath !== "" ? comparable(input.databasePath) : null;
  for (const folder of everything ? [...input.userDataDirs, ...modelDirs] : input.userDataDirs) {
    if (isUnsafeDir(folder)) problems.push(`unsafe directory "${String(folder)}"`);
    else if (dbPath !== null && comparable(folder as string) === dbPath) problems.push("a listed directory is the database file");
  }

  if (everything) {
    if (modelDirs.length === 0) problems.push("modelDirs is required for erase everything");
    if (dbPath === null) problems.push("databasePath is required for erase everything");
    if (!input.hasKeyStorage) problems.push("keyStorage is required for erase everything");
  }
  return problems;
}
