// @vitest-environment happy-dom
import { act, memo, useState } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { useStableCallbacks } from "./stable-callbacks";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("keeps a memoised child undrawn when its parent redraws with new functions, and calls the newest one", () => {
  let childDraws = 0;
  const Child = memo(function Child({ onPick }: { onPick(n: number): string }) {
    childDraws += 1;
    return <button type="button" onClick={() => (document.title = onPick(1))} />;
  });
  let redraw!: (n: number) => void;
  function Parent() {
    const [round, setRound] = useState(0);
    redraw = setRound;
    // A new function on every draw, reading this draw's state.
    const actions = useStableCallbacks({ onPick: (n: number) => `round ${round}, picked ${n}` });
    return <Child onPick={actions.onPick} />;
  }
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<Parent />));
  act(() => redraw(1));
  act(() => redraw(2));
  expect(childDraws).toBe(1);
  act(() => host.querySelector("button")!.click());
  expect(document.title).toBe("round 2, picked 1");
  act(() => root.unmount());
});
