#!/usr/bin/env node
// Fails when a file imports against the layer order, when the UI's imports form a
// cycle, or when native code above the platform layer includes an OS header.
// Layers only point down; each side has one composition root at the top (app).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

/** What each UI folder may import, besides itself. */
export const UI_LAYERS = {
  bridge: [],
  data: ["bridge"],
  inference: ["bridge"],
  models: ["bridge", "data", "inference"],
  documents: ["bridge", "data", "inference"],
  answering: ["bridge", "data", "inference", "models", "documents"],
  screens: ["bridge", "data", "inference", "models", "documents", "answering"],
  app: ["bridge", "data", "inference", "models", "documents", "answering", "screens", "assets"],
  assets: [],
};

/** What each native folder may include, besides itself. Tests, fuzz targets and benchmarks may include anything. */
export const NATIVE_LAYERS = {
  platform: [],
  bus: ["platform"],
  sandbox: ["bus", "platform"],
  store: ["sandbox", "bus", "platform"],
  net: ["sandbox", "bus", "platform"],
  engine: ["net", "sandbox", "bus", "platform"],
  app: ["engine", "net", "store", "sandbox", "bus", "platform"],
};
const NATIVE_ANY = new Set(["tests", "fuzz"]);

/** System headers only the platform layer may include. */
const OS_HEADER = /^(unistd\.h|fcntl\.h|dirent\.h|pthread\.h|dlfcn\.h|poll\.h|signal\.h|spawn\.h|termios\.h|windows\.h|winsock2\.h|ws2tcpip\.h|wincred\.h|bcrypt\.h|shlobj\.h|(sys|arpa|netinet|linux|gtk|gdk|glib|gio|webkit2|jsc|libsecret)\/.*|glib\.h|openssl\/(ssl|x509|x509v3|x509_vfy)\.h)$/;

/**
 * The layer violations and import cycles of a set of UI modules.
 * `modules` maps a path relative to ui/ ("data/index.ts") to the import specifiers it names.
 */
export function checkUi(modules) {
  const problems = [];
  const resolved = new Map();
  const known = new Set(modules.keys());
  for (const [file, specifiers] of modules) {
    const layer = file.split("/")[0];
    const from = file.includes("/") ? layer : null;
    const edges = [];
    if (from === null) problems.push(`ui/${file}: every file belongs to a layer folder`);
    for (const spec of specifiers) {
      if (!spec.startsWith(".")) continue; // packages
      const target = resolveUi(file, spec, known);
      if (target === null) {
        problems.push(`ui/${file}: "${spec}" is outside ui/`);
        continue;
      }
      edges.push(target);
      const to = target.split("/")[0];
      if (from !== null && to !== from && !(UI_LAYERS[from] ?? []).includes(to)) {
        problems.push(`ui/${file}: imports ui/${target}, but ${from} may not depend on ${to}`);
      }
    }
    if (from !== null && !(from in UI_LAYERS)) problems.push(`ui/${file}: "${from}" is not a known layer`);
    resolved.set(file, edges);
  }
  for (const cycle of cyclesOf(resolved)) problems.push(`ui: import cycle ${cycle.map((f) => `ui/${f}`).join(" -> ")}`);
  return problems;
}

/** The layer violations and OS headers of native files; `files` maps "store/x.cpp" to its includes ({name, system}). */
export function checkNative(files) {
  const problems = [];
  for (const [file, includes] of files) {
    const layer = file.split("/")[0];
    if (NATIVE_ANY.has(layer)) continue;
    if (!(layer in NATIVE_LAYERS)) {
      problems.push(`native/${file}: "${layer}" is not a known layer`);
      continue;
    }
    for (const { name, system } of includes) {
      if (system) {
        if (layer !== "platform" && OS_HEADER.test(name)) problems.push(`native/${file}: <${name}> is an OS header; only platform/ may include it`);
        continue;
      }
      const to = name.split("/")[0];
      if (!name.includes("/")) continue; // a header beside the file
      if (to !== layer && !NATIVE_LAYERS[layer].includes(to)) {
        problems.push(`native/${file}: includes ${name}, but ${layer} may not depend on ${to}`);
      }
    }
  }
  return problems;
}

function resolveUi(file, spec, known) {
  const base = join(dirname(file), spec).split(sep).join("/");
  if (base.startsWith("..")) return null;
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (known.has(candidate)) return candidate;
  }
  return base; // unresolved (a stylesheet, a missing file): still judged by its folder
}

/** Every strongly connected group of more than one file, or a file importing itself (Tarjan). */
export function cyclesOf(graph) {
  let index = 0;
  const stack = [];
  const on = new Set();
  const idx = new Map();
  const low = new Map();
  const out = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index);
    index++;
    stack.push(v);
    on.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!graph.has(w)) continue;
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const group = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || (graph.get(v) ?? []).includes(v)) out.push(group.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!idx.has(v)) visit(v);
  return out;
}

function walk(dir, accept) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...walk(path, accept));
    else if (accept(name)) found.push(path);
  }
  return found;
}

export function readUi(uiDir) {
  const modules = new Map();
  for (const path of walk(uiDir, (n) => /\.tsx?$/.test(n) && !n.endsWith(".d.ts"))) {
    const info = ts.preProcessFile(readFileSync(path, "utf8"), true, true);
    const rel = relative(uiDir, path).split(sep).join("/");
    modules.set(rel, info.importedFiles.map((f) => f.fileName));
  }
  return modules;
}

export function readNative(nativeDir) {
  const files = new Map();
  for (const path of walk(nativeDir, (n) => /\.(c|cc|cpp|h|hpp)$/.test(n))) {
    const text = readFileSync(path, "utf8");
    const includes = [...text.matchAll(/^\s*#\s*include\s*([<"])([^>"]+)[>"]/gm)].map((m) => ({ name: m[2], system: m[1] === "<" }));
    files.set(relative(nativeDir, path).split(sep).join("/"), includes);
  }
  return files;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  const problems = [...checkUi(readUi(join(root, "ui"))), ...checkNative(readNative(join(root, "native")))];
  for (const p of problems) console.error(p);
  console.log(problems.length === 0 ? "layers: every import points down" : `layers: ${problems.length} problem(s)`);
  process.exit(problems.length === 0 ? 0 : 1);
}
