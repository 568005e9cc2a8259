import { ManifestError } from "./manifest-error";
import {
  FILE_KINDS,
  MODEL_IDS,
  ROLES,
  type Manifest,
  type ManifestFile,
  type ManifestModel,
  type ManifestSignature,
} from "./manifest-types";

type Obj = Record<string, unknown>;

const TOP_FIELDS = [
  "schema_version",
  "manifest_version",
  "generated_at",
  "expires_at",
  "min_app_version",
  "base_url",
  "models",
  "signature",
];
const MODEL_FIELDS = [
  "id",
  "role",
  "display_name",
  "version",
  "default",
  "min_ram_gb",
  "context_default",
  "context_max",
  "thinking_default",
  "files",
];
const FILE_FIELDS = ["kind", "name", "path", "size_bytes", "sha256", "quant", "chunk_size", "chunk_sha256", "required"];
const SIGNATURE_FIELDS = ["alg", "key_id", "value"];

const FILE_NAME = /^velmora-[a-z0-9-]+\.gguf$/;
const FILE_PATH = /^\/v1\/[A-Za-z0-9._\-/]+$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;
const KEY_ID = /^[0-9a-f]{16}$/;
const BASE64_SHAPE = /^[A-Za-z0-9+/]*={0,2}$/;
const APP_VERSION = /^\d+(\.\d+){0,3}$/;
const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))$/;

const own = (o: Obj, key: string): boolean => Object.prototype.hasOwnProperty.call(o, key);

function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * An ISO 8601 date-time that names a real instant. The pattern alone lets
 * through 2026-02-30 and 24:00, which Date.parse quietly rolls over.
 */
export function isDateTime(text: string): boolean {
  const m = DATE_TIME.exec(text);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12 || day < 1) return false;
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > daysInMonth || hour > 23 || minute > 59 || second > 59) return false;
  if (m[9] !== undefined && (Number(m[9]) > 23 || Number(m[10]) > 59)) return false;
  return Number.isFinite(Date.parse(text));
}

/** Checks one object's member names and reads its members by path. */
class Reader {
  constructor(
    readonly o: Obj,
    private readonly where: string,
    private readonly child: (key: string) => string,
  ) {}

  static of(value: unknown, where: string, allowed: readonly string[], child: (key: string) => string): Reader {
    if (!isObject(value)) throw new ManifestError("not_an_object", `${where} must be an object`);
    for (const key of Object.keys(value)) {
      if (!allowed.includes(key)) throw new ManifestError("unknown_field", `${where} has an unknown field "${key}"`);
    }
    return new Reader(value, where, child);
  }

  has(key: string): boolean {
    return own(this.o, key);
  }

  present(key: string): unknown {
    if (!this.has(key)) throw new ManifestError("missing_field", `${this.where} is missing "${key}"`);
    return this.o[key];
  }

  string(key: string): string {
    const v = this.present(key);
    if (typeof v !== "string") throw new ManifestError("wrong_type", `${this.child(key)} must be a string`);
    return v;
  }

  oneOf<T extends string>(key: string, set: readonly T[]): T {
    const v = this.string(key);
    if (!(set as readonly string[]).includes(v)) {
      throw new ManifestError("bad_value", `${this.child(key)} must be one of ${set.join(", ")}`);
    }
    return v as T;
  }

  integer(key: string, min: number): number {
    const v = this.present(key);
    if (typeof v !== "number" || !Number.isSafeInteger(v)) {
      throw new ManifestError("wrong_type", `${this.child(key)} must be an integer`);
    }
    if (v < min) throw new ManifestError("bad_value", `${this.child(key)} must be at least ${min}`);
    return v;
  }

  boolean(key: string): boolean {
    const v = this.present(key);
    if (typeof v !== "boolean") throw new ManifestError("wrong_type", `${this.child(key)} must be a boolean`);
    return v;
  }

  dateTime(key: string): string {
    const v = this.string(key);
    if (!isDateTime(v)) throw new ManifestError("bad_value", `${this.child(key)} must be an ISO 8601 date-time`);
    return v;
  }

  /** An array; `typeText` is the whole wrong_type reason. */
  array(key: string, typeText: string): unknown[] {
    const v = this.present(key);
    if (!Array.isArray(v)) throw new ManifestError("wrong_type", typeText);
    return v;
  }
}

function describe(v: unknown): string {
  if (typeof v === "number") return String(v);
  try {
    return JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
}

/**
 * Validates a manifest value (already parsed from JSON) against every rule;
 * the first failure throws a ManifestError. Returns a fresh object holding
 * exactly the members given.
 */
export function parseManifest(value: unknown, baseUrl: string): Manifest {
  const top = Reader.of(value, "manifest", TOP_FIELDS, (k) => k);

  const schema = top.present("schema_version");
  if (schema !== 1) {
    throw new ManifestError("unsupported_schema", `schema_version ${describe(schema)} is not supported (this app reads version 1)`);
  }
  const manifestVersion = top.integer("manifest_version", 1);
  const generatedAt = top.dateTime("generated_at");
  const base = top.string("base_url");
  if (base !== baseUrl) throw new ManifestError("bad_base_url", `base_url must be exactly ${baseUrl}`);

  const rawModels = top.array("models", "models must be an array");
  if (rawModels.length === 0) throw new ManifestError("bad_value", "models must not be empty");
  const models = rawModels.map((m, i) => parseModel(m, `models[${i}]`));

  const ids = new Set<string>();
  const names = new Set<string>();
  for (const model of models) {
    if (ids.has(model.id)) throw new ManifestError("duplicate", `model id "${model.id}" appears twice`);
    ids.add(model.id);
    for (const file of model.files) {
      if (names.has(file.name)) throw new ManifestError("duplicate", `file "${file.name}" appears twice`);
      names.add(file.name);
    }
  }

  const signature = parseSignature(top.present("signature"));

  const manifest: Manifest = {
    schema_version: 1,
    manifest_version: manifestVersion,
    generated_at: generatedAt,
    base_url: base,
    models,
    signature,
  };
  if (top.has("expires_at")) manifest.expires_at = top.dateTime("expires_at");
  if (top.has("min_app_version")) {
    const v = top.string("min_app_version");
    if (!APP_VERSION.test(v)) throw new ManifestError("bad_value", "min_app_version must be dotted numbers such as 0.1.0");
    manifest.min_app_version = v;
  }
  return manifest;
}

function parseModel(value: unknown, where: string): ManifestModel {
  const r = Reader.of(value, where, MODEL_FIELDS, (k) => `${where}.${k}`);
  const id = r.oneOf("id", MODEL_IDS);
  const role = r.oneOf("role", ROLES);
  const displayName = r.string("display_name");
  const version = r.string("version");
  const rawFiles = r.array("files", `${where}.files must be an array`);
  if (rawFiles.length === 0) throw new ManifestError("bad_value", `${where}.files must not be empty`);
  const files = rawFiles.map((f, i) => parseFile(f, `${where}.files[${i}]`));

  const model: ManifestModel = { id, role, display_name: displayName, version, files };
  if (r.has("default")) model.default = r.boolean("default");
  if (r.has("min_ram_gb")) model.min_ram_gb = r.integer("min_ram_gb", 1);
  if (r.has("context_default")) model.context_default = r.integer("context_default", 1);
  if (r.has("context_max")) model.context_max = r.integer("context_max", 1);
  if (r.has("thinking_default")) model.thinking_default = r.boolean("thinking_default");
  return model;
}

function parseFile(value: unknown, where: string): ManifestFile {
  const r = Reader.of(value, where, FILE_FIELDS, (k) => `${where}.${k}`);
  const kind = r.oneOf("kind", FILE_KINDS);
  const name = r.string("name");
  if (!FILE_NAME.test(name)) throw new ManifestError("bad_value", `${where}.name "${name}" is not a Velmora model file name`);
  const path = r.string("path");
  if (!FILE_PATH.test(path) || path.includes("..") || path.includes("//")) {
    throw new ManifestError("bad_value", `${where}.path must start with /v1/ and contain no "..": ${path}`);
  }
  const sizeBytes = r.integer("size_bytes", 1);
  const sha256 = r.string("sha256");
  if (!SHA256_HEX.test(sha256)) throw new ManifestError("bad_value", `${where}.sha256 must be 64 lowercase hex characters`);

  const file: ManifestFile = { kind, name, path, size_bytes: sizeBytes, sha256 };
  if (r.has("chunk_size")) file.chunk_size = r.integer("chunk_size", 1);
  if (r.has("chunk_sha256")) {
    const list = r.array("chunk_sha256", `${where}.chunk_sha256 must be an array`);
    file.chunk_sha256 = list.map((h, i) => {
      if (typeof h !== "string") throw new ManifestError("wrong_type", `${where}.chunk_sha256[${i}] must be a string`);
      if (!SHA256_HEX.test(h)) {
        throw new ManifestError("bad_value", `${where}.chunk_sha256[${i}] must be 64 lowercase hex characters`);
      }
      return h;
    });
  }
  if ((file.chunk_size === undefined) !== (file.chunk_sha256 === undefined)) {
    throw new ManifestError("inconsistent_chunks", `${where} needs chunk_size and chunk_sha256 together`);
  }
  if (file.chunk_size !== undefined && file.chunk_sha256 !== undefined) {
    const needed = Math.ceil(sizeBytes / file.chunk_size);
    if (file.chunk_sha256.length !== needed) {
      throw new ManifestError("inconsistent_chunks", `${where} lists ${file.chunk_sha256.length} chunk hashes but ${needed} are needed`);
    }
  }
  if (r.has("quant")) file.quant = r.string("quant");
  if (r.has("required")) file.required = r.boolean("required");
  return file;
}

function parseSignature(value: unknown): ManifestSignature {
  const r = Reader.of(value, "signature", SIGNATURE_FIELDS, (k) => `signature.${k}`);
  const alg = r.string("alg");
  if (alg !== "ed25519") throw new ManifestError("bad_value", `signature.alg must be "ed25519", got "${alg}"`);
  const keyId = r.string("key_id");
  if (!KEY_ID.test(keyId)) throw new ManifestError("bad_value", "signature.key_id must be 16 lowercase hex characters");
  const sig = r.string("value");
  if (sig.length === 0 || sig.length % 4 !== 0 || !BASE64_SHAPE.test(sig)) {
    throw new ManifestError("bad_value", "signature.value must be base64");
  }
  return { alg, key_id: keyId, value: sig };
}
