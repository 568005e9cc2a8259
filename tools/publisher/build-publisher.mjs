#!/usr/bin/env node
// Builds the publisher the app is compiled against: its base URL, public key and built-in
// manifest, written to <out>/publisher.json.
//
//   node tools/publisher/build-publisher.mjs --config <dir> --out <dir> [--now <date-time>]
//
// A release configuration carries a manifest signed elsewhere; it is checked against the
// public key and used as it is. The development configuration keeps its signing key in the
// repository: the models are generated, served from <out>/site by tools/dist-host, listed
// in a manifest signed here, and <out>/tls holds a test CA and the host's certificate.
//
// Runs on every build: when the outputs are newer than every input, nothing is done. The
// same inputs give the same bytes (Ed25519 signatures are deterministic).
import { execFileSync } from "node:child_process";
import { createHash, createPrivateKey, createPublicKey, sign, X509Certificate } from "node:crypto";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, isAbsolute, join, relative, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const SELF = fileURLToPath(import.meta.url);
const TEST_MODELS = join(REPO, "tools", "test-models.mjs");

export const CHUNK_SIZE = 67108864;
export const GENERATED_AT = "2026-10-01T02:42:37.060Z";
export const EXPIRES_AT = "2027-10-01T02:42:37.060Z";
const STAMP = ".publisher-stamp.json";
const CONFIG_KEYS = ["label", "base_url", "public_key", "signing_key", "files", "manifest"];

/** What each served file is made from: the generated models of seed 1 (core) and seed 2 (pro). */
const SERVED = [
  { model: "core", kind: "model", name: "velmora-core-iq4xs.gguf", quant: "IQ4_XS", from: ["seed1", "chat"] },
  { model: "core", kind: "vision_projector", name: "velmora-core-vision-q8.gguf", quant: "Q8_0", from: ["seed1", "vision"] },
  { model: "pro", kind: "model", name: "velmora-pro-iq4xs.gguf", quant: "IQ4_XS", from: ["seed2", "chat"] },
  { model: "pro", kind: "vision_projector", name: "velmora-pro-vision-q8.gguf", quant: "Q8_0", from: ["seed2", "vision"] },
  { model: "embed", kind: "embedder", name: "velmora-embed-q8.gguf", quant: "Q8_0", from: ["seed1", "embed"] },
];

const MODELS = [
  {
    id: "core",
    role: "chat",
    display_name: "Velmora Core",
    version: "1",
    default: true,
    min_ram_gb: 8,
    context_default: 4096,
    context_max: 4096,
    thinking_default: false,
  },
  {
    id: "pro",
    role: "chat",
    display_name: "Velmora Pro",
    version: "1",
    default: false,
    min_ram_gb: 12,
    context_default: 4096,
    context_max: 4096,
    thinking_default: false,
  },
  { id: "embed", role: "embedding", display_name: "Velmora Search", version: "1", default: true, context_default: 512, context_max: 512 },
];

export class PublisherError extends Error {
  constructor(message) {
    super(message);
    this.name = "PublisherError";
  }
}

// ---- the UI's own manifest code, bundled for node ----

let manifestTools;

/**
 * The UI's canonical form, signature check and acceptance gate, so what is signed here is
 * exactly what the app will check. Returns the modules and the files they were built from.
 */
async function loadManifestTools() {
  if (manifestTools) return manifestTools;
  const esbuild = await import("esbuild");
  const entry = [
    'export { acceptManifest, APP_VERSION } from "./ui/models/catalog.ts";',
    'export { readManifestJson } from "./ui/models/manifest-json.ts";',
    'export { keyIdOf, signedMessage, spkiFromPem } from "./ui/models/signature.ts";',
  ].join("\n");
  const built = await esbuild.build({
    stdin: { contents: entry, resolveDir: REPO, loader: "ts" },
    bundle: true,
    write: false,
    format: "esm",
    platform: "neutral",
    metafile: true,
    logLevel: "silent",
  });
  const code = built.outputFiles[0].text;
  const mod = await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
  const sources = Object.keys(built.metafile.inputs)
    .filter((p) => !p.startsWith("<"))
    .map((p) => resolve(REPO, p));
  manifestTools = { ...mod, sources };
  return manifestTools;
}

// ---- configuration ----

/** Reads <dir>/publisher.json; relative file names are taken from the configuration folder. */
export function readConfig(configDir) {
  const dir = resolve(configDir);
  const file = join(dir, "publisher.json");
  let raw;
  try {
    raw = JSON.parse(readFileSync(file, "utf8"));
  } catch (e) {
    throw new PublisherError(`cannot read ${file}: ${e.message}`);
  }
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) throw new PublisherError(`${file} must hold a JSON object`);
  for (const key of Object.keys(raw)) {
    if (!CONFIG_KEYS.includes(key)) throw new PublisherError(`${file} has an unknown field "${key}"`);
  }
  for (const key of Object.keys(raw)) {
    if (typeof raw[key] !== "string") throw new PublisherError(`${file}: "${key}" must be a string`);
  }
  for (const key of ["base_url", "public_key"]) {
    if (raw[key] === undefined) throw new PublisherError(`${file} is missing "${key}"`);
  }
  const { host, port } = splitBaseUrl(raw.base_url, file);
  const at = (name) => (isAbsolute(name) ? name : join(dir, name));
  const signs = raw.signing_key !== undefined || raw.files !== undefined;
  if (signs && raw.manifest !== undefined) {
    throw new PublisherError(`${file}: a configuration either signs its own manifest (signing_key, files) or carries a signed one (manifest), not both`);
  }
  const common = { dir, file, label: raw.label ?? null, baseUrl: raw.base_url, host, port, publicKey: at(raw.public_key) };
  if (signs) {
    if (raw.signing_key === undefined || raw.files === undefined) {
      throw new PublisherError(`${file}: "signing_key" and "files" go together`);
    }
    if (raw.files !== "test-models") throw new PublisherError(`${file}: "files" must be "test-models", got "${raw.files}"`);
    return { ...common, kind: "development", signingKey: at(raw.signing_key) };
  }
  if (raw.manifest === undefined) throw new PublisherError(`${file} needs either "manifest" or "signing_key" with "files"`);
  return { ...common, kind: "release", manifest: at(raw.manifest) };
}

function splitBaseUrl(text, file) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new PublisherError(`${file}: base_url "${text}" is not a URL`);
  }
  if (url.protocol !== "https:") throw new PublisherError(`${file}: base_url must be an https URL, got "${text}"`);
  if (!text.endsWith("/") || url.search || url.hash || url.username || url.password || url.href !== text) {
    throw new PublisherError(`${file}: base_url must be a plain https URL ending in "/", such as https://models.example/, got "${text}"`);
  }
  return { host: url.hostname, port: url.port === "" ? 443 : Number(url.port) };
}

// ---- helpers ----

function sha256Hex(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

/** Write to a temporary name, then rename, so the host never serves half a file. */
function writeAtomic(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  const tmp = `${path}.tmp-${process.pid}`;
  writeFileSync(tmp, data);
  renameSync(tmp, path);
}

function json(value) {
  return `${JSON.stringify(value, null, 2)}\n`;
}

function mtime(path) {
  try {
    return statSync(path).mtimeMs;
  } catch {
    return null;
  }
}

function checkNotExpired(expiresAt, nowMs, what) {
  const expires = Date.parse(expiresAt);
  if (!Number.isFinite(expires)) throw new PublisherError(`${what}: expires_at "${expiresAt}" cannot be read`);
  if (nowMs >= expires) {
    throw new PublisherError(
      `${what} expired on ${expiresAt} (the build time is ${new Date(nowMs).toISOString()}); ` +
        "the app would refuse it, so the build stops here",
    );
  }
}

// ---- the manifest of the development publisher ----

/** The served files: name, bytes and site path under the path convention. */
export async function developmentFiles() {
  const { writeTestModels } = await import(pathToFileURL(TEST_MODELS).href);
  const scratch = mkdtempSync(join(tmpdir(), "velmora-publisher-"));
  try {
    const made = {
      seed1: writeTestModels(join(scratch, "seed1"), { seed: 1 }),
      seed2: writeTestModels(join(scratch, "seed2"), { seed: 2 }),
    };
    return SERVED.map((f) => {
      const bytes = readFileSync(made[f.from[0]][f.from[1]]);
      const sha256 = sha256Hex(bytes);
      return { ...f, bytes, sha256, path: `/v1/${sha256.slice(0, 16)}/${f.name}` };
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

function fileEntry(f) {
  const chunks = [];
  for (let at = 0; at < f.bytes.length; at += CHUNK_SIZE) chunks.push(sha256Hex(f.bytes.subarray(at, at + CHUNK_SIZE)));
  return {
    kind: f.kind,
    name: f.name,
    path: f.path,
    size_bytes: f.bytes.length,
    sha256: f.sha256,
    quant: f.quant,
    chunk_size: CHUNK_SIZE,
    chunk_sha256: chunks,
    required: true,
  };
}

/** The unsigned manifest over the given files. */
export function developmentManifestBody(baseUrl, files) {
  return {
    schema_version: 1,
    manifest_version: 2,
    generated_at: GENERATED_AT,
    expires_at: EXPIRES_AT,
    min_app_version: "0.1.0",
    base_url: baseUrl,
    models: MODELS.map((m) => ({ ...m, files: files.filter((f) => f.model === m.id).map(fileEntry) })),
  };
}

/** Signs over the canonical form of the manifest without its signature. */
async function signManifest(body, publicKeyPem, signingKeyPem) {
  const tools = await loadManifestTools();
  const spki = tools.spkiFromPem(publicKeyPem);
  if (spki === null) throw new PublisherError("the public key is not a PEM public key");
  const value = sign(null, Buffer.from(tools.signedMessage(body)), createPrivateKey(signingKeyPem)).toString("base64");
  return { ...body, signature: { alg: "ed25519", key_id: tools.keyIdOf(spki), value } };
}

/** The app's own gate: structure, signature, expiry and minimum app version. */
async function accept(manifest, cfg, publicKeyPem, nowMs, what) {
  const tools = await loadManifestTools();
  const r = tools.acceptManifest(manifest, null, { baseUrl: cfg.baseUrl, publicKeyPem, appVersion: tools.APP_VERSION, nowMs });
  if (!r.ok) throw new PublisherError(`${what} is not accepted by the app: ${r.message}`);
}

function keysBelong(publicKeyPem, signingKeyPem, cfg) {
  let derived;
  let given;
  try {
    derived = createPublicKey(createPrivateKey(signingKeyPem)).export({ type: "spki", format: "der" });
    given = createPublicKey(publicKeyPem).export({ type: "spki", format: "der" });
  } catch (e) {
    throw new PublisherError(`${cfg.file}: cannot read the key pair: ${e.message}`);
  }
  if (!derived.equals(given)) throw new PublisherError(`${cfg.file}: the signing key does not belong to the public key`);
}

// ---- TLS for the development host ----

export const TLS_FILES = ["ca-key.pem", "ca-cert.pem", "server-key.pem", "server-cert.pem", "ca-bundle.pem"];
const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
const RENEW_BEFORE_MS = 30 * 24 * 3600 * 1000;

function certUsable(certPath, nowMs, issuerPath) {
  try {
    const cert = new X509Certificate(readFileSync(certPath));
    if (Date.parse(cert.validTo) - nowMs < RENEW_BEFORE_MS) return false;
    if (!issuerPath) return true;
    const issuer = new X509Certificate(readFileSync(issuerPath));
    return cert.checkIssued(issuer) && cert.verify(issuer.publicKey);
  } catch {
    return false;
  }
}

function openssl(args, cwd) {
  try {
    execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    throw new PublisherError(`openssl ${args[0]} failed: ${e.stderr?.toString().trim() || e.message}`);
  }
}

/**
 * A test CA and the host's certificate for localhost and 127.0.0.1, made once (and again
 * only when missing, about to expire or no longer issued by the CA), and a bundle of the
 * system's roots plus the test CA for SSL_CERT_FILE. Returns the names written.
 */
export function ensureTls(tlsDir, nowMs = Date.now()) {
  mkdirSync(tlsDir, { recursive: true, mode: 0o700 });
  const at = (n) => join(tlsDir, n);
  const made = [];
  // RSA rather than ECDSA: Wine's certificate check rejects a valid ECDSA signature
  // now and then, and the Windows build runs under Wine against this host.
  const keyArgs = ["-newkey", "rsa:2048", "-nodes"];
  if (!existsSync(at("ca-key.pem")) || !certUsable(at("ca-cert.pem"), nowMs)) {
    openssl(
      [
        "req", "-x509", ...keyArgs, "-keyout", "ca-key.pem", "-out", "ca-cert.pem", "-days", "3650",
        "-subj", "/CN=Velmora development CA (test only)",
        "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
      ],
      tlsDir,
    );
    rmSync(at("server-cert.pem"), { force: true });
    made.push("ca-key.pem", "ca-cert.pem");
  }
  if (!existsSync(at("server-key.pem")) || !certUsable(at("server-cert.pem"), nowMs, at("ca-cert.pem"))) {
    const ext = [
      "subjectAltName=DNS:localhost,IP:127.0.0.1",
      "basicConstraints=critical,CA:FALSE",
      "keyUsage=critical,digitalSignature",
      "extendedKeyUsage=serverAuth",
    ].join("\n");
    writeFileSync(at("server.ext"), `${ext}\n`);
    try {
      openssl(["req", ...keyArgs, "-keyout", "server-key.pem", "-out", "server.csr", "-subj", "/CN=localhost"], tlsDir);
      openssl(
        [
          "x509", "-req", "-in", "server.csr", "-CA", "ca-cert.pem", "-CAkey", "ca-key.pem", "-set_serial",
          `0x${sha256Hex(readFileSync(at("server.csr"))).slice(0, 30)}`, "-days", "825", "-extfile", "server.ext",
          "-out", "server-cert.pem",
        ],
        tlsDir,
      );
    } finally {
      rmSync(at("server.csr"), { force: true });
      rmSync(at("server.ext"), { force: true });
    }
    made.push("server-key.pem", "server-cert.pem");
  }
  const system = existsSync(SYSTEM_BUNDLE) ? readFileSync(SYSTEM_BUNDLE, "utf8") : "";
  const bundle = `${system}${system === "" || system.endsWith("\n") ? "" : "\n"}${readFileSync(at("ca-cert.pem"), "utf8")}`;
  if (!existsSync(at("ca-bundle.pem")) || readFileSync(at("ca-bundle.pem"), "utf8") !== bundle) {
    writeAtomic(at("ca-bundle.pem"), bundle);
    made.push("ca-bundle.pem");
  }
  return made;
}

// ---- the build ----

/** Output files of a build, relative to the output folder. */
function outputsOf(cfg, files) {
  const out = ["publisher.json"];
  if (cfg.kind === "development") out.push("site/v1/manifest.json", ...files.map((f) => `site${f.path}`));
  return out;
}

function inputsOf(cfg, sources) {
  const own = cfg.kind === "development" ? [cfg.file, cfg.publicKey, cfg.signingKey, TEST_MODELS] : [cfg.file, cfg.publicKey, cfg.manifest];
  return [...own, SELF, ...sources];
}

/** True when an earlier build of this configuration left every output newer than every input. */
function upToDate(cfg, outDir) {
  let stamp;
  try {
    stamp = JSON.parse(readFileSync(join(outDir, STAMP), "utf8"));
  } catch {
    return false;
  }
  if (stamp.config !== cfg.dir || !Array.isArray(stamp.inputs) || !Array.isArray(stamp.outputs)) return false;
  const own = inputsOf(cfg, []);
  if (!own.every((p) => stamp.inputs.includes(p))) return false;
  let newestInput = 0;
  for (const p of stamp.inputs) {
    const t = mtime(p);
    if (t === null) return false;
    newestInput = Math.max(newestInput, t);
  }
  for (const rel of [...stamp.outputs, STAMP]) {
    const t = mtime(join(outDir, rel));
    if (t === null || t < newestInput) return false;
  }
  return true;
}

/** Removes entries under site/v1 that the current manifest does not list. */
function pruneSite(siteV1, files) {
  const keep = new Set(files.map((f) => f.path.split("/")[2]));
  for (const entry of readdirSync(siteV1)) {
    if (entry === "manifest.json") continue;
    const full = join(siteV1, entry);
    if (!keep.has(entry)) {
      rmSync(full, { recursive: true, force: true });
      continue;
    }
    const names = new Set(files.filter((f) => f.path.split("/")[2] === entry).map((f) => f.name));
    for (const name of readdirSync(full)) if (!names.has(name)) rmSync(join(full, name), { recursive: true, force: true });
  }
}

/**
 * Builds <out> from the configuration. Returns {built, manifest, files}: built is false when
 * the outputs were already up to date.
 */
export async function buildPublisher({ config, out, nowMs = Date.now() }) {
  const cfg = readConfig(config);
  const outDir = resolve(out);
  const publicKeyPem = readInput(cfg.publicKey, "public key");

  if (cfg.kind === "release") {
    const text = readInput(cfg.manifest, "manifest");
    let expiresAt;
    try {
      expiresAt = JSON.parse(text)?.expires_at;
    } catch {
      expiresAt = undefined;
    }
    if (typeof expiresAt === "string") checkNotExpired(expiresAt, nowMs, `the release manifest ${cfg.manifest}`);
  } else {
    checkNotExpired(EXPIRES_AT, nowMs, `the development manifest (move GENERATED_AT and EXPIRES_AT on in ${relative(REPO, SELF)})`);
  }

  if (upToDate(cfg, outDir)) {
    if (cfg.kind === "development") ensureTls(join(outDir, "tls"), nowMs);
    return { built: false };
  }

  const tools = await loadManifestTools();
  let manifest;
  let files = [];
  if (cfg.kind === "release") {
    let value;
    try {
      value = tools.readManifestJson(readInput(cfg.manifest, "manifest"));
    } catch (e) {
      throw new PublisherError(`the release manifest ${cfg.manifest} cannot be read: ${e.reason ?? e.message}`);
    }
    await accept(value, cfg, publicKeyPem, nowMs, `the release manifest ${cfg.manifest}`);
    manifest = value;
  } else {
    const signingKeyPem = readInput(cfg.signingKey, "signing key");
    keysBelong(publicKeyPem, signingKeyPem, cfg);
    files = await developmentFiles();
    manifest = await signManifest(developmentManifestBody(cfg.baseUrl, files), publicKeyPem, signingKeyPem);
    await accept(manifest, cfg, publicKeyPem, nowMs, "the development manifest");

    const siteV1 = join(outDir, "site", "v1");
    mkdirSync(siteV1, { recursive: true });
    pruneSite(siteV1, files);
    for (const f of files) writeAtomic(join(outDir, "site", f.path), f.bytes);
    writeAtomic(join(siteV1, "manifest.json"), json(manifest));
    ensureTls(join(outDir, "tls"), nowMs);
  }

  writeAtomic(
    join(outDir, "publisher.json"),
    json({ baseUrl: cfg.baseUrl, publicKeyPem, bundled: manifest, host: cfg.host, port: cfg.port }),
  );
  writeAtomic(
    join(outDir, STAMP),
    json({ config: cfg.dir, inputs: inputsOf(cfg, tools.sources), outputs: outputsOf(cfg, files) }),
  );
  return { built: true, manifest, files };
}

function readInput(path, what) {
  try {
    return readFileSync(path, "utf8");
  } catch (e) {
    throw new PublisherError(`cannot read the ${what} ${path}: ${e.code === "ENOENT" ? "no such file" : e.message}`);
  }
}

function parseArgs(argv) {
  const usage = "usage: node tools/publisher/build-publisher.mjs --config <dir> --out <dir> [--now <date-time>]";
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if ((a === "--config" || a === "--out" || a === "--now") && v !== undefined) {
      args[a.slice(2)] = v;
      i++;
    } else {
      throw new PublisherError(`unexpected argument: ${a}\n${usage}`);
    }
  }
  if (!args.config || !args.out) throw new PublisherError(usage);
  let nowMs = Date.now();
  if (args.now !== undefined) {
    nowMs = Date.parse(args.now);
    if (!Number.isFinite(nowMs)) throw new PublisherError(`--now "${args.now}" is not a date-time`);
  }
  return { config: args.config, out: args.out, nowMs };
}

async function main(argv) {
  const { config, out, nowMs } = parseArgs(argv);
  const r = await buildPublisher({ config, out, nowMs });
  const where = relative(process.cwd(), resolve(out)) || ".";
  process.stdout.write(`publisher: ${r.built ? "built" : "up to date"} in ${where}\n`);
}

if (process.argv[1] && resolve(process.argv[1]) === SELF) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`build-publisher: ${e instanceof PublisherError ? e.message : e.stack ?? e}\n`);
    process.exit(1);
  });
}
