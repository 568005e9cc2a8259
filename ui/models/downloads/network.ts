import type { NetStatus } from "../../bridge";
import type { NetworkInfo } from "./types";

/** How the download manager sees the host's network status. */
export function networkOf(status: NetStatus): NetworkInfo {
  if (!status.online) return { type: "none", metered: false };
  return status.metered ? { type: "unknown", metered: true } : { type: "ethernet", metered: false };
}
