// Callbacks that keep their identity from render to render and always call the
// latest version given, so a memoised part of the window is not drawn again just
// because its parent made new functions.
import { useLayoutEffect, useMemo, useRef } from "react";

type Callbacks<T> = { [K in keyof T]: (...args: never[]) => unknown };

export function useStableCallbacks<T extends Callbacks<T>>(callbacks: T): T {
  const latest = useRef(callbacks);
  useLayoutEffect(() => {
    latest.current = callbacks;
  });
  // The names are fixed for the component's life; the functions behind them are not.
  return useMemo(() => {
    const stable: Record<string, unknown> = {};
    for (const name of Object.keys(latest.current)) {
      stable[name] = (...args: never[]) => (latest.current[name as keyof T] as (...a: never[]) => unknown)(...args);
    }
    return stable as T;
  }, []);
}
