/** One third-party component the program ships, as the build listed it. */
export interface License {
  name: string;
  /** empty when the component names no version of its own */
  version: string;
  /** SPDX identifier or expression where one exists */
  license: string;
  /** the copyright line, empty when there is none (public domain) */
  credit: string;
  /** what the program uses it for and how it is shipped */
  note: string;
  /** the full licence text */
  text: string;
}

/** The list the build wrote beside the page. */
export const LICENSES_FILE = "licenses.json";

const FIELDS = ["name", "version", "license", "credit", "note", "text"] as const;

/** The list as read from its file: every entry with each of its fields as text. */
export function parseLicenses(value: unknown): License[] {
  if (!Array.isArray(value)) throw new Error(`${LICENSES_FILE} is not a list`);
  return value.map((entry: unknown, i) => {
    const e = (typeof entry === "object" && entry !== null ? entry : {}) as Record<string, unknown>;
    const bad = FIELDS.find((f) => typeof e[f] !== "string");
    if (bad) throw new Error(`${LICENSES_FILE}: entry ${i} has no text "${bad}"`);
    return Object.fromEntries(FIELDS.map((f) => [f, e[f]])) as unknown as License;
  });
}

/**
 * The components this build ships, sorted by name, read from the file served beside
 * the page when About shows them: the list is large and most runs never show it.
 * Empty where there is no page to serve it (unit tests).
 */
export async function loadBuiltInLicenses(get: (url: string) => Promise<Response> = (url) => fetch(url), page: string | null = globalThis.location?.href ?? null): Promise<License[]> {
  if (!page) return [];
  const res = await get(new URL(LICENSES_FILE, page).href);
  if (!res.ok) throw new Error(`${LICENSES_FILE} could not be read (HTTP ${res.status})`);
  return parseLicenses(await res.json());
}
