import { ed25519 } from "@noble/curves/ed25519.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex, utf8ToBytes } from "@noble/hashes/utils.js";
import { encodeBase64 } from "../../bridge";
import type { Publisher } from "../catalog";
import { ED25519_SPKI_PREFIX, keyIdOf, signedMessage } from "../signature";

export const TEST_BASE_URL = "https://models.example.test/";

/** A fixed test key pair, so failures reproduce. */
export const TEST_SECRET = sha256(utf8ToBytes("velmora test manifest key"));

export function pemOf(publicKey: Uint8Array): string {
  const spki = new Uint8Array(44);
  spki.set(ED25519_SPKI_PREFIX, 0);
  spki.set(publicKey, 12);
  const b64 = encodeBase64(spki);
  return `-----BEGIN PUBLIC KEY-----\n${b64}\n-----END PUBLIC KEY-----\n`;
}

export const TEST_PUBLIC_KEY = ed25519.getPublicKey(TEST_SECRET);
export const TEST_PEM = pemOf(TEST_PUBLIC_KEY);
export const TEST_KEY_ID = keyIdOf(Uint8Array.from([...ED25519_SPKI_PREFIX, ...TEST_PUBLIC_KEY]));

const CHUNK = 67_108_864;

function hex(label: string): string {
  return bytesToHex(sha256(utf8ToBytes(label)));
}

function file(kind: string, name: string, size: number, quant: string): Record<string, unknown> {
  const digest = hex(name);
  return {
    kind,
    name,
    path: `/v1/${digest.slice(0, 16)}/${name}`,
    size_bytes: size,
    sha256: digest,
    quant,
    chunk_size: CHUNK,
    chunk_sha256: Array.from({ length: Math.ceil(size / CHUNK) }, (_, i) => hex(`${name}#${i}`)),
    required: true,
  };
}

/** An unsigned manifest with the contents of the built-in one (digests made up). */
export function manifestBody(): Record<string, unknown> {
  return {
    schema_version: 1,
    manifest_version: 2,
    generated_at: "2026-10-01T02:42:37.060Z",
    expires_at: "2027-10-01T02:42:37.060Z",
    min_app_version: "0.1.0",
    base_url: TEST_BASE_URL,
    models: [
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
        files: [
          file("model", "velmora-core-iq4xs.gguf", 1228479680, "IQ4_XS"),
          file("vision_projector", "velmora-core-vision-q8.gguf", 364664384, "Q8_0"),
        ],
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
        files: [
          file("model", "velmora-pro-iq4xs.gguf", 2578810976, "IQ4_XS"),
          file("vision_projector", "velmora-pro-vision-q8.gguf", 366894656, "Q8_0"),
        ],
      },
      {
        id: "embed",
        role: "embedding",
        display_name: "Velmora Search",
        version: "1",
        default: true,
        context_default: 512,
        context_max: 512,
        files: [file("embedder", "velmora-embed-q8.gguf", 639150592, "Q8_0")],
      },
    ],
  };
}

/** Signs a manifest value (its signature member, if any, is replaced). */
export function sign(manifest: Record<string, unknown>, secret: Uint8Array = TEST_SECRET): Record<string, unknown> {
  const publicKey = ed25519.getPublicKey(secret);
  const keyId = keyIdOf(Uint8Array.from([...ED25519_SPKI_PREFIX, ...publicKey]));
  const value = encodeBase64(ed25519.sign(signedMessage(manifest), secret));
  return { ...manifest, signature: { alg: "ed25519", key_id: keyId, value } };
}

/** A signed manifest with the built-in contents, as a fresh JSON value. */
export function signedManifest(change?: (m: any) => void): Record<string, unknown> {
  const m = manifestBody();
  change?.(m);
  return sign(m);
}

export const TEST_PUBLISHER: Publisher = { baseUrl: TEST_BASE_URL, publicKeyPem: TEST_PEM, bundled: signedManifest() };

/** A deep copy with one change, for tables of broken manifests. */
export function edited(base: unknown, change: (m: any) => void): any {
  const copy = structuredClone(base);
  change(copy);
  return copy;
}
