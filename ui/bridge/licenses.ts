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

// Put in by the bundler from the list the build made of what it shipped; absent in unit tests.
declare const VELMORA_LICENSES: License[] | undefined;

/** The components this build ships, sorted by name; empty where none was built in. */
export function builtInLicenses(): License[] {
  return typeof VELMORA_LICENSES === "undefined" ? [] : VELMORA_LICENSES;
}
