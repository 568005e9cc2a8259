import { describe, expect, it } from "vitest";
import { ManifestError } from "./manifest-error";
import { readManifestJson } from "./manifest-json";
import { isDateTime, parseManifest } from "./parse-manifest";
import { TEST_BASE_URL, edited, signedManifest } from "./test-support/signed-manifest";

const good = signedManifest();

function failure(value: unknown): ManifestError {
  try {
    parseManifest(value, TEST_BASE_URL);
  } catch (e) {
    if (e instanceof ManifestError) return e;
    throw e;
  }
  throw new Error("parseManifest accepted the value");
}

describe("parseManifest", () => {
  it("returns a fresh copy holding exactly the members given", () => {
    const m = parseManifest(good, TEST_BASE_URL);
    expect(m).toEqual(good);
    expect(m).not.toBe(good);
    expect(m.models[0]).not.toBe((good.models as unknown[])[0]);
    // Optional members appear only when present.
    expect("thinking_default" in (m.models[2] as object)).toBe(false);
    expect("min_ram_gb" in (m.models[2] as object)).toBe(false);
    const bare = edited(good, (g) => {
      delete g.expires_at;
      delete g.min_app_version;
    });
    const parsed = parseManifest(bare, TEST_BASE_URL);
    expect(Object.keys(parsed).sort()).toEqual(["base_url", "generated_at", "manifest_version", "models", "schema_version", "signature"]);
  });

  const f0 = "models[0].files[0]";
  const cases: Array<[string, (m: any) => void, string, string]> = [
    ["an extra top-level member", (m) => (m.comment = "x"), "unknown_field", 'manifest has an unknown field "comment"'],
    ["no schema_version", (m) => delete m.schema_version, "missing_field", 'manifest is missing "schema_version"'],
    ["schema_version 2", (m) => (m.schema_version = 2), "unsupported_schema", "schema_version 2 is not supported (this app reads version 1)"],
    ["schema_version as text", (m) => (m.schema_version = "1"), "unsupported_schema", 'schema_version "1" is not supported (this app reads version 1)'],
    ["schema_version null", (m) => (m.schema_version = null), "unsupported_schema", "schema_version null is not supported (this app reads version 1)"],
    ["manifest_version 0", (m) => (m.manifest_version = 0), "bad_value", "manifest_version must be at least 1"],
    ["manifest_version 1.5", (m) => (m.manifest_version = 1.5), "wrong_type", "manifest_version must be an integer"],
    ["manifest_version null", (m) => (m.manifest_version = null), "wrong_type", "manifest_version must be an integer"],
    ["generated_at a number", (m) => (m.generated_at = 5), "wrong_type", "generated_at must be a string"],
    ["generated_at without a zone", (m) => (m.generated_at = "2026-10-01T02:42:37"), "bad_value", "generated_at must be an ISO 8601 date-time"],
    ["generated_at on 30 February", (m) => (m.generated_at = "2026-02-30T00:00:00Z"), "bad_value", "generated_at must be an ISO 8601 date-time"],
    ["another base_url", (m) => (m.base_url = "https://evil.example/"), "bad_base_url", `base_url must be exactly ${TEST_BASE_URL}`],
    ["models an object", (m) => (m.models = {}), "wrong_type", "models must be an array"],
    ["no models", (m) => (m.models = []), "bad_value", "models must not be empty"],
    ["a model that is null", (m) => (m.models[1] = null), "not_an_object", "models[1] must be an object"],
    ["a model with an extra member", (m) => (m.models[1].url = "x"), "unknown_field", 'models[1] has an unknown field "url"'],
    ["an unknown model id", (m) => (m.models[0].id = "mega"), "bad_value", "models[0].id must be one of core, pro, embed"],
    ["a model without role", (m) => delete m.models[0].role, "missing_field", 'models[0] is missing "role"'],
    ["a bad role", (m) => (m.models[0].role = "vision"), "bad_value", "models[0].role must be one of chat, embedding"],
    ["files an object", (m) => (m.models[2].files = {}), "wrong_type", "models[2].files must be an array"],
    ["no files", (m) => (m.models[2].files = []), "bad_value", "models[2].files must not be empty"],
    ["default as text", (m) => (m.models[0].default = "true"), "wrong_type", "models[0].default must be a boolean"],
    ["min_ram_gb 0", (m) => (m.models[0].min_ram_gb = 0), "bad_value", "models[0].min_ram_gb must be at least 1"],
    ["context_max null", (m) => (m.models[0].context_max = null), "wrong_type", "models[0].context_max must be an integer"],
    ["a file that is a string", (m) => (m.models[0].files[1] = "x"), "not_an_object", "models[0].files[1] must be an object"],
    ["a bad kind", (m) => (m.models[0].files[0].kind = "lora"), "bad_value", `${f0}.kind must be one of model, vision_projector, embedder`],
    ["a foreign file name", (m) => (m.models[0].files[0].name = "other.gguf"), "bad_value", `${f0}.name "other.gguf" is not a Velmora model file name`],
    ["a path with ..", (m) => (m.models[0].files[0].path = "/v1/../x"), "bad_value", `${f0}.path must start with /v1/ and contain no "..": /v1/../x`],
    ["a path with //", (m) => (m.models[0].files[0].path = "/v1//x"), "bad_value", `${f0}.path must start with /v1/ and contain no "..": /v1//x`],
    ["a path outside /v1/", (m) => (m.models[0].files[0].path = "/v2/x"), "bad_value", `${f0}.path must start with /v1/ and contain no "..": /v2/x`],
    ["size_bytes 1.5", (m) => (m.models[0].files[0].size_bytes = 1.5), "wrong_type", `${f0}.size_bytes must be an integer`],
    ["size_bytes 2^53", (m) => (m.models[0].files[0].size_bytes = 2 ** 53), "wrong_type", `${f0}.size_bytes must be an integer`],
    ["size_bytes 0", (m) => (m.models[0].files[0].size_bytes = 0), "bad_value", `${f0}.size_bytes must be at least 1`],
    ["an upper-case sha256", (m) => (m.models[0].files[0].sha256 = "A".repeat(64)), "bad_value", `${f0}.sha256 must be 64 lowercase hex characters`],
    ["chunk_sha256 not an array", (m) => (m.models[0].files[0].chunk_sha256 = "x"), "wrong_type", `${f0}.chunk_sha256 must be an array`],
    ["a short chunk digest", (m) => (m.models[0].files[0].chunk_sha256[3] = "ab"), "bad_value", `${f0}.chunk_sha256[3] must be 64 lowercase hex characters`],
    ["chunk_size alone", (m) => delete m.models[0].files[0].chunk_sha256, "inconsistent_chunks", `${f0} needs chunk_size and chunk_sha256 together`],
    ["18 chunk digests for 19 chunks", (m) => m.models[0].files[0].chunk_sha256.pop(), "inconsistent_chunks", `${f0} lists 18 chunk hashes but 19 are needed`],
    ["quant a number", (m) => (m.models[0].files[0].quant = 4), "wrong_type", `${f0}.quant must be a string`],
    ["required as text", (m) => (m.models[0].files[0].required = "no"), "wrong_type", `${f0}.required must be a boolean`],
    ["a model id twice", (m) => (m.models[1].id = "core"), "duplicate", 'model id "core" appears twice'],
    ["a file name twice", (m) => (m.models[1].files[1].name = "velmora-core-vision-q8.gguf"), "duplicate", 'file "velmora-core-vision-q8.gguf" appears twice'],
    ["no signature", (m) => delete m.signature, "missing_field", 'manifest is missing "signature"'],
    ["a signature array", (m) => (m.signature = []), "not_an_object", "signature must be an object"],
    ["a signature with an extra member", (m) => (m.signature.note = ""), "unknown_field", 'signature has an unknown field "note"'],
    ["another algorithm", (m) => (m.signature.alg = "rsa"), "bad_value", 'signature.alg must be "ed25519", got "rsa"'],
    ["a short key_id", (m) => (m.signature.key_id = "abc"), "bad_value", "signature.key_id must be 16 lowercase hex characters"],
    ["a signature value with a space", (m) => (m.signature.value = `${m.signature.value.slice(0, 4)} ${m.signature.value.slice(5)}`), "bad_value", "signature.value must be base64"],
    ["a signature value with = inside", (m) => (m.signature.value = `=${m.signature.value.slice(1)}`), "bad_value", "signature.value must be base64"],
    ["an unreadable expiry", (m) => (m.expires_at = "next year"), "bad_value", "expires_at must be an ISO 8601 date-time"],
    ["five version numbers", (m) => (m.min_app_version = "1.0.0.0.1"), "bad_value", "min_app_version must be dotted numbers such as 0.1.0"],
    ["min_app_version a number", (m) => (m.min_app_version = 1), "wrong_type", "min_app_version must be a string"],
  ];

  it.each(cases)("refuses %s", (_label, change, code, reason) => {
    const e = failure(edited(good, change));
    expect([e.code, e.reason]).toEqual([code, reason]);
    expect(e.message).toBe(`manifest invalid: ${reason}`);
    expect(e.name).toBe("ManifestError");
  });

  it.each([[[]], [null], ["{}"]])("refuses a manifest that is not an object: %j", (value) => {
    const e = failure(value);
    expect([e.code, e.reason]).toEqual(["not_an_object", "manifest must be an object"]);
  });

  it("reports the first failure in the documented order", () => {
    // An unknown member is found before a bad schema, a model before the signature,
    // the signature before min_app_version.
    const many = edited(good, (m) => {
      m.extra = 1;
      m.schema_version = 3;
    });
    expect(failure(many).code).toBe("unknown_field");
    const modelAndSignature = edited(good, (m) => {
      m.models[2].role = "x";
      m.signature.alg = "x";
    });
    expect(failure(modelAndSignature).reason).toBe("models[2].role must be one of chat, embedding");
    const signatureAndVersion = edited(good, (m) => {
      m.signature.key_id = "x";
      m.min_app_version = "x";
    });
    expect(failure(signatureAndVersion).reason).toBe("signature.key_id must be 16 lowercase hex characters");
  });

  it.each([
    ["2026-10-01T02:42:37Z", true],
    ["2026-10-01T02:42:37.060123+05:30", true],
    ["2028-02-29T00:00:00-01:00", true],
    ["2027-02-29T00:00:00Z", false],
    ["2026-10-01T24:00:00Z", false],
    ["2026-10-01T02:42:37+24:00", false],
    ["2026-10-01 02:42:37Z", false],
  ])("date-time %s is valid: %s", (text, valid) => {
    expect(isDateTime(text)).toBe(valid);
  });
});

describe("readManifestJson", () => {
  it.each([
    ['{"a":1,"a":2}', 'manifest has the member "a" twice'],
    ['{"a":1,"\\u0061":2}', 'manifest has the member "a" twice'],
    ['{"models":[{"id":"core"},{"id":"pro","files":[{"name":"x","name":"y"}]}]}', 'models[1].files[0] has the member "name" twice'],
    ['{"signature":{"value":"AA==","alg":"ed25519","value":"BB=="}}', 'signature has the member "value" twice'],
  ])("refuses a repeated member in %s", (text, reason) => {
    let caught: unknown;
    try {
      readManifestJson(text);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(ManifestError);
    expect([(caught as ManifestError).code, (caught as ManifestError).reason]).toEqual(["duplicate", reason]);
  });

  it("accepts equal names in different objects and names hidden in strings", () => {
    const text = ' { "a" : { "a" : "\\"a\\": 1, \\"a\\"" } , "b" : [ { "a" : 1 } , { "a" : [ ] } , { } ] , "c":-1.5e3 } ';
    expect(readManifestJson(text)).toEqual(JSON.parse(text));
  });

  it("passes the parser's error on for text that is not JSON", () => {
    expect(() => readManifestJson('{"a":1,}')).toThrow(SyntaxError);
  });

  it("reads the signed manifest's own text", () => {
    expect(readManifestJson(JSON.stringify(good, null, 2))).toEqual(good);
  });
});
