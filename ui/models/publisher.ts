import type { Publisher } from "./catalog";

// Put in by the bundler from the publisher chosen at build time; absent in unit tests.
declare const VELMORA_PUBLISHER: Publisher | undefined;

/** The publisher this program was built for, or null where none was built in. */
export function builtInPublisher(): Publisher | null {
  return typeof VELMORA_PUBLISHER === "undefined" ? null : VELMORA_PUBLISHER;
}
