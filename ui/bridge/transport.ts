/**
 * The page-side half of the host shell's command bus. One concrete transport
 * exists per shell; nothing above the bridge knows which one is running.
 */
export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /**
   * The same command with its bytes as they are, where the shell can carry them:
   * `bytes` fills the argument `bytesKey` (a base64 argument on the other shells),
   * and a binary result comes back as a Uint8Array rather than base64 text.
   */
  invokeBytes?(command: string, args: Record<string, unknown>, bytesKey?: string, bytes?: Uint8Array): Promise<unknown>;
  /**
   * An address an image element can show a file under attachments, imports or
   * cache from (the shell's asset protocol), and its release when the page is
   * done with it. Shells without one leave it out.
   */
  fileUrl?(path: string, mimeType: string): Promise<{ url: string; release(): void }>;
}
