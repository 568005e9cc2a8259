import { ed25519 } from "@noble/curves/ed25519.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex, utf8ToBytes } from "@noble/hashes/utils.js";
import { canonicalJson } from "./canonical-json";
import { decodeStrictBase64 } from "./strict-base64";

/** The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the 32 key bytes follow. */
export const ED25519_SPKI_PREFIX = Uint8Array.of(0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00);

/** Order of the Ed25519 base point; a signature's S must lie below it. */
const GROUP_ORDER = 2n ** 252n + 27742317777372353535851937790883648493n;

const PEM = /-----BEGIN PUBLIC KEY-----([\s\S]*?)-----END PUBLIC KEY-----/;

export type SignatureCheck = { ok: true } | { ok: false; reason: string };

/** The 44 DER bytes inside public-key PEM armour, or null. */
export function spkiFromPem(pem: string): Uint8Array | null {
  const m = PEM.exec(pem);
  return m ? decodeStrictBase64(m[1] as string) : null;
}

/** First 16 hex digits of SHA-256 over the 44 DER bytes. */
export function keyIdOf(spki: Uint8Array): string {
  return bytesToHex(sha256(spki)).slice(0, 16);
}

/** The bytes that are signed: the canonical form without the signature member. */
export function signedMessage(manifest: object): Uint8Array {
  const rest: Record<string, unknown> = { ...(manifest as Record<string, unknown>) };
  delete rest.signature;
  return utf8ToBytes(canonicalJson(rest));
}

function scalarLE(bytes: Uint8Array): bigint {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i] as number);
  return n;
}

/**
 * Strict RFC 8032 verification: a non-canonical S, a non-canonical point
 * encoding or a small-order key fails, so a signature cannot be reshaped into
 * a second valid one and a degenerate key cannot vouch for every message.
 */
export function verifyEd25519(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean {
  if (signature.length !== 64 || publicKey.length !== 32) return false;
  if (scalarLE(signature.subarray(32)) >= GROUP_ORDER) return false;
  try {
    return ed25519.verify(signature, message, publicKey, { zip215: false });
  } catch {
    return false;
  }
}

/** Checks the manifest's signature block against a public key in PEM form. */
export function verifyManifestSignature(manifest: object, publicKeyPem: string): SignatureCheck {
  const fail = (reason: string): SignatureCheck => ({ ok: false, reason });
  const block = (manifest as Record<string, unknown>).signature;
  if (typeof block !== "object" || block === null || Array.isArray(block)) return fail("the manifest has no signature");
  const { alg, value, key_id: keyId } = block as Record<string, unknown>;
  if (alg !== "ed25519") return fail("unsupported signature algorithm");
  if (typeof value !== "string" || typeof keyId !== "string") return fail("the signature is malformed");

  const spki = spkiFromPem(publicKeyPem);
  if (spki === null) return fail("the public key is not a valid PEM");
  if (spki.length !== 44 || !ED25519_SPKI_PREFIX.every((b, i) => spki[i] === b)) {
    return fail("the public key is not an Ed25519 key");
  }
  if (keyId !== keyIdOf(spki)) return fail("key_id does not match the public key");
  const sig = decodeStrictBase64(value);
  if (sig === null || sig.length !== 64) return fail("the signature is not 64 bytes of base64");

  let message: Uint8Array;
  try {
    message = signedMessage(manifest);
  } catch (e) {
    return fail(`the manifest cannot be canonicalized: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (!verifyEd25519(sig, message, spki.subarray(12))) return fail("signature does not match the manifest content");
  return { ok: true };
}
