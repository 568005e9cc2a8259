// Bundles the UI for embedding: app.js, pdf.js and the workers, the page, the stylesheet
// and the open-source licence list.
import { build } from "esbuild";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { buildLicenses, writeLicenses } from "../tools/licenses/build-licenses.mjs";
import { servedPdfJs } from "./served-pdfjs.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..");
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = resolve(outIndex >= 0 ? args[outIndex + 1] : join(here, "..", "build", "ui"));
const dev = args.includes("--dev");
// Make-style list of every file the bundles and the licence list were made from.
const depfileIndex = args.indexOf("--depfile");
const depfile = depfileIndex >= 0 ? resolve(args[depfileIndex + 1]) : null;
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
// Metafile input paths are relative to the repository, where the licence list looks for them.
const common = { bundle: true, target: ["es2022"], minify: !dev, legalComments: "none", logLevel: "warning", absWorkingDir: root, metafile: true };
const pdfjsBuild = join(root, "node_modules", "pdfjs-dist", "legacy", "build");
const esm = (entry, name) => build({ ...common, entryPoints: [entry], format: "esm", outfile: join(out, `${name}.js`) });
// Each bundle by the name of its file.
const bundles = {
  app: await build({
    ...common,
    entryPoints: [join(here, "app", "main.ts")],
    format: "iife",
    sourcemap: dev ? "inline" : false,
    outfile: join(out, "app.js"),
    plugins: [servedPdfJs],
    define: { VELMORA_PUBLISHER: JSON.stringify(publisher) },
  }),
  // pdf.js's page half, imported by app.js on first use.
  pdf: await esm(join(pdfjsBuild, "pdf.mjs"), "pdf"),
  // pdf.js's worker: PDFs are parsed off the page's thread. Where no worker starts, the
  // page imports the same file and parses in its own thread.
  "pdf-worker": await esm(join(pdfjsBuild, "pdf.worker.mjs"), "pdf-worker"),
  // The hashing worker: model files are hashed beside the page's own work.
  "hash-worker": await esm(join(here, "models", "downloads", "hash-worker.ts"), "hash-worker"),
};
const metafiles = Object.values(bundles).map((b) => b.metafile);
// The licence list is served beside the page and read when the About page shows it.
const licenses = buildLicenses({ metafiles, root });
writeLicenses(join(out, "licenses.json"), licenses);
for (const [name, b] of Object.entries(bundles)) await writeFile(join(out, `${name}.meta.json`), JSON.stringify(b.metafile));
await copyFile(join(here, "assets", "index.html"), join(out, "index.html"));
await copyFile(join(here, "assets", "style.css"), join(out, "style.css"));

if (depfile) {
  const inputs = new Set(licenses.inputs);
  for (const meta of metafiles) {
    // Only real files: esbuild also lists stand-ins such as "<define:VELMORA_PUBLISHER>".
    for (const input of Object.keys(meta.inputs)) if (existsSync(resolve(root, input))) inputs.add(resolve(root, input));
  }
  for (const f of ["index.html", "style.css"]) inputs.add(join(here, "assets", f));
  const esc = (p) => p.replaceAll(" ", "\\ ");
  await writeFile(depfile, `${esc(join(out, "app.js"))}: ${[...inputs].sort().map(esc).join(" \\\n  ")}\n`);
}
