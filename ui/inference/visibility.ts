// The page's visibility, as the engine manager's background signal: hidden
// for a full minute means background; visible again or focused means back.
import type { Timer } from "./timer";

export const HIDDEN_DELAY_MS = 60_000;

export interface VisibilitySource {
  readonly visibilityState: string;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

export interface FocusSource {
  addEventListener(type: "focus", listener: () => void): void;
  removeEventListener(type: "focus", listener: () => void): void;
}

export interface BackgroundTarget {
  onBackground(): void;
  onForeground(): void;
}

/** Starts watching; the returned function stops it. */
export function watchVisibility(
  target: BackgroundTarget,
  page: VisibilitySource,
  focus: FocusSource | null,
  timer: Timer,
): () => void {
  let waiting: AbortController | null = null;
  let inBackground = false;

  const back = (): void => {
    waiting?.abort();
    waiting = null;
    if (inBackground) {
      inBackground = false;
      target.onForeground();
    }
  };
  const hidden = (): void => {
    if (waiting || inBackground) return;
    const controller = new AbortController();
    waiting = controller;
    void timer.sleep(HIDDEN_DELAY_MS, controller.signal).then((elapsed) => {
      if (!elapsed || waiting !== controller) return;
      waiting = null;
      inBackground = true;
      target.onBackground();
    });
  };
  const onChange = (): void => {
    if (page.visibilityState === "hidden") hidden();
    else back();
  };

  page.addEventListener("visibilitychange", onChange);
  focus?.addEventListener("focus", back);
  if (page.visibilityState === "hidden") hidden();
  return () => {
    waiting?.abort();
    waiting = null;
    page.removeEventListener("visibilitychange", onChange);
    focus?.removeEventListener("focus", back);
  };
}
