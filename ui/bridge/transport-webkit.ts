// The window shell's transport: the bridge object its injected script provides.
import type { Transport } from "./transport";

interface InjectedBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  invokeBytes?(command: string, args: Record<string, unknown>, bytesKey?: string, bytes?: Uint8Array): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export function webkitTransport(): Transport | null {
  const injected = (globalThis as { __velmora?: InjectedBridge }).__velmora;
  if (!injected) return null;
  const invokeBytes = injected.invokeBytes?.bind(injected);
  return {
    invoke: (command, args) => injected.invoke(command, args),
    ...(invokeBytes ? { invokeBytes } : {}),
    listen: (event, handler) => injected.listen(event, handler),
    fileUrl: async (path) => ({ url: assetUrl(path), release: () => undefined }),
  };
}

/** The asset protocol's address of a file: its absolute path, each part escaped. */
export function assetUrl(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/").map(encodeURIComponent).join("/");
  return `asset://localhost${parts.startsWith("/") ? "" : "/"}${parts}`;
}
