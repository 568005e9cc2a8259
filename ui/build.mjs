// Bundles the UI for embedding: app.js plus the page and stylesheet.
import { build } from "esbuild";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { buildLicenses, bundledPackages, writeLicenses } from "../tools/licenses/build-licenses.mjs";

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
const app = (licenses) => ({
  ...common,
  entryPoints: [join(here, "app", "main.ts")],
  format: "iife",
  sourcemap: dev ? "inline" : false,
  outfile: join(out, "app.js"),
  define: { VELMORA_PUBLISHER: JSON.stringify(publisher), VELMORA_LICENSES: JSON.stringify(licenses) },
});

// pdf.js's worker, its own file served beside the page: PDFs are parsed off the page's thread.
const worker = await build({
  ...common,
  entryPoints: [join(root, "node_modules", "pdfjs-dist", "legacy", "build", "pdf.worker.mjs")],
  format: "esm",
  outfile: join(out, "pdf-worker.js"),
});
// The hashing worker: model files are hashed beside the page's own work.
const hashWorker = await build({
  ...common,
  entryPoints: [join(here, "models", "downloads", "hash-worker.ts")],
  format: "esm",
  outfile: join(out, "hash-worker.js"),
});
// The licence list goes into app.js, so which packages app.js takes is asked first, without
// writing; the list only fills a constant, so the real bundle takes the same packages.
const appPass = await build({ ...app([]), write: false });
const licenses = buildLicenses({ metafiles: [appPass.metafile, worker.metafile, hashWorker.metafile], root });
writeLicenses(join(out, "licenses.json"), licenses);
const appBuilt = await build(app(licenses.licenses));

const packages = (meta) => bundledPackages([meta], root).map((p) => p.dir).sort().join("\n");
if (packages(appBuilt.metafile) !== packages(appPass.metafile)) {
  throw new Error("app.js took other npm packages than the licence list was made from");
}
await writeFile(join(out, "app.meta.json"), JSON.stringify(appBuilt.metafile));
await writeFile(join(out, "pdf-worker.meta.json"), JSON.stringify(worker.metafile));
await writeFile(join(out, "hash-worker.meta.json"), JSON.stringify(hashWorker.metafile));
await copyFile(join(here, "assets", "index.html"), join(out, "index.html"));
await copyFile(join(here, "assets", "style.css"), join(out, "style.css"));

if (depfile) {
  const inputs = new Set(licenses.inputs);
  for (const meta of [appBuilt.metafile, worker.metafile, hashWorker.metafile]) {
    // Only real files: esbuild also lists stand-ins such as "<define:VELMORA_LICENSES>".
    for (const input of Object.keys(meta.inputs)) if (existsSync(resolve(root, input))) inputs.add(resolve(root, input));
  }
  for (const f of ["index.html", "style.css"]) inputs.add(join(here, "assets", f));
  const esc = (p) => p.replaceAll(" ", "\\ ");
  await writeFile(depfile, `${esc(join(out, "app.js"))}: ${[...inputs].sort().map(esc).join(" \\\n  ")}\n`);
}
