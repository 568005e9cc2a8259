/**
 * The page-side half of the host shell's command bus. One concrete transport
 * exists per shell; nothing above the bridge knows which one is running.
 */
export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}
