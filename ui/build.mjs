// Bundles the UI for embedding: app.js plus the page and stylesheet.
import { build } from "esbuild";
import { copyFile, mkdir, readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = resolve(outIndex >= 0 ? args[outIndex + 1] : join(here, "..", "build", "ui"));
const dev = args.includes("--dev");
// The model publisher (base URL, public key, signed manifest) is compiled in; the
// running app has no way to change it.
const publisherIndex = args.indexOf("--publisher");
const publisherPath = resolve(publisherIndex >= 0 ? args[publisherIndex + 1] : join(here, "..", "build", "publisher", "publisher.json"));
const publisherJson = JSON.parse(await readFile(publisherPath, "utf8"));
const publisher = { baseUrl: publisherJson.baseUrl, publicKeyPem: publisherJson.publicKeyPem, bundled: publisherJson.bundled };
for (const [key, value] of Object.entries(publisher)) {
  if (value === undefined) throw new Error(`${publisherPath} has no ${key}`);
}

await mkdir(out, { recursive: true });
await build({
  entryPoints: [join(here, "app", "main.ts")],
  bundle: true,
  format: "iife",
  target: ["es2022"],
  minify: !dev,
  sourcemap: dev ? "inline" : false,
  legalComments: "none",
  outfile: join(out, "app.js"),
  logLevel: "warning",
  define: { VELMORA_PUBLISHER: JSON.stringify(publisher) },
});
// pdf.js's worker, its own file served beside the page: PDFs are parsed off the page's thread.
await build({
  entryPoints: [join(here, "..", "node_modules", "pdfjs-dist", "legacy", "build", "pdf.worker.mjs")],
  bundle: true,
  format: "esm",
  target: ["es2022"],
  minify: !dev,
  legalComments: "none",
  outfile: join(out, "pdf-worker.js"),
  logLevel: "warning",
});
await copyFile(join(here, "assets", "index.html"), join(out, "index.html"));
await copyFile(join(here, "assets", "style.css"), join(out, "style.css"));
