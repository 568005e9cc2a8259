// The UI's own bridge code, loaded into a page the host served, so a test can
// drive the real NativeBridge over the real browser-mode transport.
import { build } from "esbuild";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { repoRoot } from "./host";

let bundled: Promise<string> | null = null;

function bridgeBundle(): Promise<string> {
  bundled ??= build({
    stdin: {
      contents: `
        import * as bridge from "./bridge/index.ts";
        import { HttpTransport } from "./bridge/transport-http.ts";
        globalThis.velmoraTest = { ...bridge, HttpTransport };
      `,
      resolveDir: join(repoRoot, "ui"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    target: ["es2022"],
    write: false,
    logLevel: "warning",
  }).then((r) => r.outputFiles[0]!.text);
  return bundled;
}

/** Makes `globalThis.velmoraTest` ({NativeBridge, HttpTransport, ...}) in the page.
 * Evaluated through the debugging protocol, which the page's content policy does not govern. */
export async function installPageBridge(page: Page): Promise<void> {
  await page.evaluate(await bridgeBundle());
}
