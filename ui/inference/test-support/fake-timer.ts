import type { Timer } from "../timer";

/** A clock that moves only when told; sleeps wake in deadline order. */
export class FakeTimer implements Timer {
  private t = 1_700_000_000_000;
  private sleepers: Array<{ at: number; wake: (elapsed: boolean) => void }> = [];

  now(): number {
    return this.t;
  }

  sleep(ms: number, signal: AbortSignal): Promise<boolean> {
    return new Promise((resolve) => {
      if (signal.aborted) return resolve(false);
      const entry = { at: this.t + ms, wake: resolve };
      this.sleepers.push(entry);
      signal.addEventListener("abort", () => {
        this.sleepers = this.sleepers.filter((s) => s !== entry);
        resolve(false);
      });
    });
  }

  pending(): number {
    return this.sleepers.length;
  }

  /** Moves time forward, waking due sleepers and letting their follow-ups run. */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      this.sleepers.sort((a, b) => a.at - b.at);
      const next = this.sleepers[0];
      if (!next || next.at > end) break;
      this.sleepers.shift();
      this.t = next.at;
      next.wake(true);
      await settle();
    }
    this.t = end;
    await settle();
  }
}

/** Lets queued promise reactions and zero-delay timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
