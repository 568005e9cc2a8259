import type { Transport } from "../transport";

type CommandHandler = (args: Record<string, unknown>) => unknown;

/**
 * In-memory stand-in for a shell: scripted command answers and events emitted
 * on cue. A handler that throws (or returns a rejected promise) is a rejection.
 */
export class FakeTransport implements Transport {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  readonly listenCalls: string[] = [];
  private readonly commands = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly listenFailures = new Map<string, unknown[]>();

  on(command: string, handler: CommandHandler): this {
    this.commands.set(command, handler);
    return this;
  }

  answer(command: string, value: unknown): this {
    return this.on(command, () => value);
  }

  /** The next listen() calls for `event` reject with these values, one each. */
  failListen(event: string, ...errors: unknown[]): this {
    this.listenFailures.set(event, [...(this.listenFailures.get(event) ?? []), ...errors]);
    return this;
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.commands.get(command);
    if (!handler) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    this.listenCalls.push(event);
    const failures = this.listenFailures.get(event);
    if (failures && failures.length > 0) return Promise.reject(failures.shift());
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(command: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}
