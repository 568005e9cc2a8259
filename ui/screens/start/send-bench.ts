// The app itself, driven from inside the page: types a question, presses Enter and
// times the first word of the answer on screen, then stops it and starts a new chat.
// The first send also starts the engine. Figures go to the console as one JSON line,
// so a window without a test driver can be measured as well as a browser page.

export interface SendFigures {
  coldMs: number;
  runsMs: number[];
}

const QUESTION = "Tell me about the lighthouse by the sea.";
const q = <T extends Element>(selector: string) => document.querySelector<T>(selector);
const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

async function until<T>(test: () => T | null | undefined | false, timeoutMs = 120_000): Promise<T> {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const v = test();
    if (v) return v;
    if (performance.now() > end) throw new Error("the app did not get there in time");
    await frame();
  }
}

/** Milliseconds from the Enter key to the first streamed text drawn. */
async function sendOnce(): Promise<number> {
  const field = await until(() => q<HTMLTextAreaElement>('textarea[aria-label="Message"]'));
  // React sees a value only through the element's own setter and an input event.
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(field, QUESTION);
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => !q<HTMLButtonElement>('button[aria-label="Send"]')?.disabled);
  const start = performance.now();
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
  await until(() => (q(".msg.answer.streaming .md")?.textContent ?? "").trim() !== "");
  const ms = performance.now() - start;
  q<HTMLButtonElement>('button[aria-label="Stop answer"]')?.click();
  await until(() => q('button[aria-label="Send"]'));
  return ms;
}

/** Shows the app with `showApp`, then measures it. */
export async function runSendBench(showApp: () => void, runs = 9): Promise<void> {
  showApp();
  try {
    const coldMs = await sendOnce();
    const runsMs: number[] = [];
    for (let i = 0; i < runs; i++) {
      [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.startsWith("New chat"))?.click();
      await until(() => q(".empty-chat"));
      runsMs.push(await sendOnce());
    }
    const figures: SendFigures = { coldMs, runsMs };
    console.info(`velmora send-bench: ${JSON.stringify(figures)}`);
  } catch (e) {
    console.info(`velmora send-bench: failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}
