import { ed25519 } from "@noble/curves/ed25519.js";
import { bytesToHex, hexToBytes, utf8ToBytes } from "@noble/hashes/utils.js";
import { describe, expect, it } from "vitest";
import { encodeBase64 } from "../bridge";
import { canonicalJson } from "./canonical-json";
import { readManifestJson } from "./manifest-json";
import { parseManifest } from "./parse-manifest";
import { verifyEd25519, verifyManifestSignature } from "./signature";
import { decodeStrictBase64 } from "./strict-base64";
import { TEST_BASE_URL, TEST_PEM, edited, pemOf, signedManifest } from "./test-support/signed-manifest";

// RFC 8032, section 7.1: secret key, public key, message, signature (all hex).
const RFC8032: Array<[string, string, string, string, string]> = [
  [
    "TEST 1",
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    "",
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
  ],
  [
    "TEST 2",
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    "72",
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
  ],
  [
    "TEST 3",
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
    "af82",
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
  ],
  [
    "TEST SHA(abc)",
    "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
    "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
  ],
];

type Triple = () => [Uint8Array, Uint8Array, Uint8Array];

const L = 2n ** 252n + 27742317777372353535851937790883648493n;

function le(n: bigint, length: number): Uint8Array {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = Number((n >> BigInt(8 * i)) & 0xffn);
  return out;
}

function fromLe(bytes: Uint8Array): bigint {
  return bytes.reduceRight((n, b) => (n << 8n) | BigInt(b), 0n);
}

function flip(bytes: Uint8Array, bit: number): Uint8Array {
  const out = bytes.slice();
  out[bit >> 3] = (out[bit >> 3] as number) ^ (1 << (bit & 7));
  return out;
}

describe("verifyEd25519", () => {
  it.each(RFC8032)("%s verifies, and the secret key gives the same key and signature", (_name, secret, pub, msg, sig) => {
    expect(verifyEd25519(hexToBytes(sig), hexToBytes(msg), hexToBytes(pub))).toBe(true);
    expect(bytesToHex(ed25519.getPublicKey(hexToBytes(secret)))).toBe(pub);
    expect(bytesToHex(ed25519.sign(hexToBytes(msg), hexToBytes(secret)))).toBe(sig);
  });

  const [, , pub2, msg2, sig2] = RFC8032[1] as [string, string, string, string, string];
  const pub = hexToBytes(pub2);
  const msg = hexToBytes(msg2);
  const sig = hexToBytes(sig2);

  it.each([
    ["S + L (the same signature in a second encoding)", () => [Uint8Array.from([...sig.subarray(0, 32), ...le(fromLe(sig.subarray(32)) + L, 32)]), msg, pub]],
    ["S = L", () => [Uint8Array.from([...sig.subarray(0, 32), ...le(L, 32)]), msg, pub]],
    ["a flipped bit in R", () => [flip(sig, 3), msg, pub]],
    ["a flipped bit in S", () => [flip(sig, 256 + 3), msg, pub]],
    ["a flipped bit in the message", () => [sig, flip(msg, 0), pub]],
    ["a flipped bit in the key", () => [sig, msg, flip(pub, 9)]],
    ["a longer message", () => [sig, Uint8Array.from([...msg, 0]), pub]],
    ["a 63-byte signature", () => [sig.subarray(0, 63), msg, pub]],
    ["a 65-byte signature", () => [Uint8Array.from([...sig, 0]), msg, pub]],
    ["a 31-byte key", () => [sig, msg, pub.subarray(0, 31)]],
    ["a 33-byte key", () => [sig, msg, Uint8Array.from([...pub, 0])]],
  ] as Array<[string, Triple]>)("refuses %s", (_label, make) => {
    const [s, m, k] = make();
    expect(verifyEd25519(s, m, k)).toBe(false);
  });

  it("refuses a small-order key that the relaxed rules accept for every message", () => {
    // The neutral point as key, R the neutral point, S = 0: the cofactored
    // equation holds for any message, so only the strict rules catch it.
    const identity = le(1n, 32);
    const forged = Uint8Array.from([...identity, ...new Uint8Array(32)]);
    const message = utf8ToBytes("any manifest at all");
    expect(ed25519.verify(forged, message, identity, { zip215: true })).toBe(true);
    expect(verifyEd25519(forged, message, identity)).toBe(false);
  });

  it("refuses a non-canonical encoding of R that the relaxed rules accept", () => {
    // y = p + 1 encodes the neutral point a second way.
    const p = 2n ** 255n - 19n;
    const identity = le(1n, 32);
    const forged = Uint8Array.from([...le(p + 1n, 32), ...new Uint8Array(32)]);
    const message = utf8ToBytes("m");
    expect(ed25519.verify(forged, message, identity, { zip215: true })).toBe(true);
    expect(verifyEd25519(forged, message, identity)).toBe(false);
  });
});

describe("verifyManifestSignature", () => {
  const good = signedManifest();
  const manifest = parseManifest(good, TEST_BASE_URL);

  it("accepts the signed manifest, whatever the member order and spacing of its text", () => {
    expect(verifyManifestSignature(manifest, TEST_PEM)).toEqual({ ok: true });
    // Same value, members written in reverse and spaced out.
    const reverse = (v: unknown): unknown =>
      Array.isArray(v)
        ? v.map(reverse)
        : typeof v === "object" && v !== null
          ? Object.fromEntries(Object.entries(v).reverse().map(([k, x]) => [k, reverse(x)]))
          : v;
    const text = JSON.stringify(reverse(good), null, 3);
    expect(text.startsWith('{\n   "signature"')).toBe(true);
    const reread = parseManifest(readManifestJson(text), TEST_BASE_URL);
    expect(verifyManifestSignature(reread, TEST_PEM)).toEqual({ ok: true });
  });

  it("fails when the value of any member changes", () => {
    // Every leaf outside the signature block, changed one at a time.
    const leaves: string[][] = [];
    const walk = (v: unknown, path: string[]): void => {
      if (typeof v === "object" && v !== null) {
        for (const [k, x] of Object.entries(v)) if (!(path.length === 0 && k === "signature")) walk(x, [...path, k]);
      } else leaves.push(path);
    };
    walk(manifest, []);
    expect(leaves.length).toBeGreaterThan(100);
    for (const path of leaves) {
      const changed = edited(manifest, (m) => {
        const parent = path.slice(0, -1).reduce((o, k) => o[k], m);
        const key = path[path.length - 1] as string;
        const v = parent[key];
        parent[key] = typeof v === "number" ? v + 1 : typeof v === "boolean" ? !v : `${v}0`;
      });
      expect(verifyManifestSignature(changed, TEST_PEM), path.join(".")).toEqual({
        ok: false,
        reason: "signature does not match the manifest content",
      });
    }
  });

  const otherKey = pemOf(ed25519.getPublicKey(new Uint8Array(32).fill(7)));
  const spkiB64 = TEST_PEM.split("\n")[1] as string;
  const spki = decodeStrictBase64(spkiB64) as Uint8Array;
  const rsaLike = Uint8Array.from(spki);
  rsaLike[9] = 0x71; // Ed448's object id instead of Ed25519's

  it.each([
    ["no signature", (m: any) => delete m.signature, TEST_PEM, "the manifest has no signature"],
    ["a signature that is a string", (m: any) => (m.signature = "x"), TEST_PEM, "the manifest has no signature"],
    ["another algorithm", (m: any) => (m.signature.alg = "rsa"), TEST_PEM, "unsupported signature algorithm"],
    ["a numeric value", (m: any) => (m.signature.value = 5), TEST_PEM, "the signature is malformed"],
    ["no key_id", (m: any) => delete m.signature.key_id, TEST_PEM, "the signature is malformed"],
    ["a key without PEM armour", () => undefined, spkiB64, "the public key is not a valid PEM"],
    ["a PEM with bad base64", () => undefined, TEST_PEM.replace(spkiB64, `${spkiB64.slice(1)}!`), "the public key is not a valid PEM"],
    ["a private-key PEM", () => undefined, TEST_PEM.replaceAll("PUBLIC", "PRIVATE"), "the public key is not a valid PEM"],
    ["a 45-byte key", () => undefined, TEST_PEM.replace(spkiB64, encodeBase64(Uint8Array.from([...spki, 0]))), "the public key is not an Ed25519 key"],
    ["another key type", () => undefined, TEST_PEM.replace(spkiB64, encodeBase64(rsaLike)), "the public key is not an Ed25519 key"],
    ["another key", () => undefined, otherKey, "key_id does not match the public key"],
    ["a 63-byte signature", (m: any) => (m.signature.value = encodeBase64(new Uint8Array(63))), TEST_PEM, "the signature is not 64 bytes of base64"],
    ["a signature with a bad character", (m: any) => (m.signature.value = `*${m.signature.value.slice(1)}`), TEST_PEM, "the signature is not 64 bytes of base64"],
    ["a member that cannot be canonical", (m: any) => (m.models[0].min_ram_gb = 8.5), TEST_PEM, "the manifest cannot be canonicalized: manifest numbers must be safe integers, got 8.5"],
    ["a zeroed signature", (m: any) => (m.signature.value = encodeBase64(new Uint8Array(64))), TEST_PEM, "signature does not match the manifest content"],
  ])("reports %s", (_label, change, pem, reason) => {
    expect(verifyManifestSignature(edited(manifest, change), pem)).toEqual({ ok: false, reason });
  });

  it("keeps the PEM's line breaks and the signature's whitespace out of the way", () => {
    const wrapped = TEST_PEM.replace(spkiB64, `${spkiB64.slice(0, 20)}\r\n ${spkiB64.slice(20)}`);
    expect(verifyManifestSignature(manifest, wrapped)).toEqual({ ok: true });
  });
});

describe("canonicalJson", () => {
  it.each([
    [null, "null"],
    [[true, false, 0, -0, -12, 9007199254740991], "[true,false,0,0,-12,9007199254740991]"],
    [{ b: 1, a: { d: [], c: {} } }, '{"a":{"c":{},"d":[]},"b":1}'],
    ["q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f é", '"q\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\u007f é"'],
    ["\ud83d \ude00 \ud83d\ude00", '"\\ud83d \\ude00 \ud83d\ude00"'],
    // Code-unit order: U+E000 sorts after a surrogate pair although its code point is lower.
    [{ "\ue000": 1, "\ud83d\ude00": 2, Z: 3, a: 4 }, '{"Z":3,"a":4,"\ud83d\ude00":2,"\ue000":1}'],
  ])("writes %j", (value, text) => {
    expect(canonicalJson(value)).toBe(text);
  });

  it.each([
    ["1.5", 1.5, "manifest numbers must be safe integers, got 1.5"],
    ["2^53", [2 ** 53], "manifest numbers must be safe integers, got 9007199254740992"],
    ["NaN", { a: Number.NaN }, "manifest numbers must be safe integers, got NaN"],
    ["undefined", { a: undefined }, "unsupported type in manifest: undefined"],
    ["a bigint", [1n], "unsupported type in manifest: bigint"],
  ])("refuses %s", (_label, value, message) => {
    expect(() => canonicalJson(value)).toThrow(message);
  });
});

describe("decodeStrictBase64", () => {
  it.each([
    ["AAEC", [0, 1, 2]],
    ["AAE=", [0, 1]],
    ["AA==", [0]],
    [" AA\n== ", [0]],
    ["", null],
    ["AAE", null],
    ["A===", null],
    ["AA=A", null],
    ["AA-_", null],
    ["AAEC====", null],
  ])("%j decodes to %j", (text, bytes) => {
    const out = decodeStrictBase64(text);
    expect(out === null ? null : Array.from(out)).toEqual(bytes);
  });
});
