// The publisher build: the development manifest over the generated models, checked by the
// UI's own gate; a release manifest taken only when its signature holds; reproducible
// output, skipped work, the expiry stop; the test CA, and the host serving the built site.
import { execFile } from "node:child_process";
import { createHash, generateKeyPairSync, X509Certificate } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startDistHost } from "../../e2e/support/dist-host";
import { acceptManifest, APP_VERSION } from "../../ui/models/catalog";
import { readManifestJson } from "../../ui/models/manifest-json";
import { buildModel, buildProjector } from "../test-models.mjs";
import { buildPublisher, ensureTls, EXPIRES_AT, PublisherError } from "./build-publisher.mjs";

const run = promisify(execFile);
const REPO = resolve(import.meta.dirname, "..", "..");
const DEV = join(REPO, "publisher", "dev");
const SCRIPT = join(REPO, "tools", "publisher", "build-publisher.mjs");
const BASE_URL = "https://localhost:8443/";
const PUBLIC_KEY = readFileSync(join(DEV, "dev-public-key.pem"), "utf8");
const EIGHT_GIB = 8 * 2 ** 30;
const sha256 = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

let work: string;
/** The development configuration built once; most tests read this output. */
let out: string;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "velmora-publisher-test-"));
  out = join(work, "out");
  const r = await buildPublisher({ config: DEV, out });
  expect(r.built).toBe(true);
});

afterAll(() => rmSync(work, { recursive: true, force: true }));

const readJson = (path: string) => JSON.parse(readFileSync(path, "utf8"));
const accept = (json: unknown, publicKeyPem = PUBLIC_KEY, nowMs = Date.now()) =>
  acceptManifest(json, EIGHT_GIB, { baseUrl: BASE_URL, publicKeyPem, appVersion: APP_VERSION, nowMs });

/** Every file under a folder with its bytes, by relative path. */
function tree(dir: string): Map<string, Buffer> {
  const files = new Map<string, Buffer>();
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const full = join(d, e.name);
      if (e.isDirectory()) walk(full);
      else files.set(relative(dir, full), readFileSync(full));
    }
  };
  walk(dir);
  return files;
}

describe("the development publisher", () => {
  it("writes the publisher the app is built against", () => {
    const publisher = readJson(join(out, "publisher.json"));
    expect(Object.keys(publisher)).toEqual(["baseUrl", "publicKeyPem", "bundled", "host", "port"]);
    expect(publisher).toMatchObject({ baseUrl: BASE_URL, publicKeyPem: PUBLIC_KEY, host: "localhost", port: 8443 });
    // The copy built in is the one the host serves.
    expect(publisher.bundled).toEqual(readJson(join(out, "site", "v1", "manifest.json")));
  });

  it("lists the models and files with the fixed names, labels and settings", () => {
    const m = readJson(join(out, "site", "v1", "manifest.json"));
    expect(m).toMatchObject({
      schema_version: 1,
      manifest_version: 2,
      generated_at: "2026-10-01T02:42:37.060Z",
      expires_at: "2027-10-01T02:42:37.060Z",
      min_app_version: "0.1.0",
      base_url: BASE_URL,
    });
    const models = m.models.map(({ files, ...rest }: any) => ({ ...rest, files: files.map((f: any) => [f.kind, f.name, f.quant, f.chunk_size, f.required]) }));
    const CHUNK = 67108864;
    expect(models).toEqual([
      {
        id: "core", role: "chat", display_name: "Velmora Core", version: "1", default: true, min_ram_gb: 8,
        context_default: 4096, context_max: 4096, thinking_default: false,
        files: [
          ["model", "velmora-core-iq4xs.gguf", "IQ4_XS", CHUNK, true],
          ["vision_projector", "velmora-core-vision-q8.gguf", "Q8_0", CHUNK, true],
        ],
      },
      {
        id: "pro", role: "chat", display_name: "Velmora Pro", version: "1", default: false, min_ram_gb: 12,
        context_default: 4096, context_max: 4096, thinking_default: false,
        files: [
          ["model", "velmora-pro-iq4xs.gguf", "IQ4_XS", CHUNK, true],
          ["vision_projector", "velmora-pro-vision-q8.gguf", "Q8_0", CHUNK, true],
        ],
      },
      {
        id: "embed", role: "embedding", display_name: "Velmora Search", version: "1", default: true,
        context_default: 512, context_max: 512,
        files: [["embedder", "velmora-embed-q8.gguf", "Q8_0", CHUNK, true]],
      },
    ]);
  });

  it("serves the generated models at their digest paths, with digests that match", () => {
    const m = readJson(join(out, "site", "v1", "manifest.json"));
    const expected: Record<string, Buffer> = {
      "velmora-core-iq4xs.gguf": buildModel("chat", 1),
      "velmora-core-vision-q8.gguf": buildProjector(1),
      "velmora-pro-iq4xs.gguf": buildModel("chat", 2),
      "velmora-pro-vision-q8.gguf": buildProjector(2),
      "velmora-embed-q8.gguf": buildModel("embed", 1),
    };
    const files = m.models.flatMap((model: any) => model.files);
    expect(files).toHaveLength(5);
    const served = [...tree(join(out, "site")).keys()].sort();
    expect(served).toEqual(["v1/manifest.json", ...files.map((f: any) => f.path.slice(1))].sort());
    for (const f of files) {
      const bytes = readFileSync(join(out, "site", f.path));
      expect(bytes.equals(expected[f.name]!)).toBe(true);
      expect(f.size_bytes).toBe(bytes.length);
      expect(f.sha256).toBe(sha256(bytes));
      expect(f.path).toBe(`/v1/${f.sha256.slice(0, 16)}/${f.name}`);
      // Files below the chunk size are one chunk: the whole file.
      expect(f.chunk_sha256).toEqual([f.sha256]);
    }
    // The pro model really is another model.
    expect(expected["velmora-pro-iq4xs.gguf"]!.equals(expected["velmora-core-iq4xs.gguf"]!)).toBe(false);
  });

  it("passes the app's own gate with the development key, served text included", () => {
    const publisher = readJson(join(out, "publisher.json"));
    expect(accept(publisher.bundled)).toMatchObject({ ok: true });
    const served = readManifestJson(readFileSync(join(out, "site", "v1", "manifest.json"), "utf8"));
    expect(accept(served)).toMatchObject({ ok: true });
  });

  it.each<[string, (m: any) => void]>([
    ["a file's size", (m) => (m.models[0].files[0].size_bytes += 1)],
    ["a file's digest", (m) => (m.models[2].files[0].sha256 = "0".repeat(64))],
    ["a chunk digest", (m) => (m.models[1].files[1].chunk_sha256[0] = "f".repeat(64))],
    ["a display name", (m) => (m.models[1].display_name = "Velmora Max")],
    ["the expiry, later", (m) => (m.expires_at = "2030-01-01T00:00:00.000Z")],
    ["a file left out", (m) => m.models[0].files.pop()],
    ["the signature's last byte", (m) => {
      const sig = Buffer.from(m.signature.value, "base64");
      sig[63]! ^= 1;
      m.signature.value = sig.toString("base64");
    }],
  ])("fails the signature check when %s is changed", (_name, change) => {
    const m = structuredClone(readJson(join(out, "publisher.json")).bundled);
    change(m);
    expect(accept(m)).toMatchObject({ ok: false, reason: "invalid", code: "signature" });
  });

  it("is not accepted under another key", () => {
    const other = generateKeyPairSync("ed25519").publicKey.export({ type: "spki", format: "pem" }).toString();
    const bundled = readJson(join(out, "publisher.json")).bundled;
    expect(accept(bundled, other)).toMatchObject({ ok: false, code: "signature" });
  });

  it("is accepted until the instant it expires", () => {
    const bundled = readJson(join(out, "publisher.json")).bundled;
    const expires = Date.parse(EXPIRES_AT);
    expect(accept(bundled, PUBLIC_KEY, expires - 1)).toMatchObject({ ok: true });
    expect(accept(bundled, PUBLIC_KEY, expires)).toMatchObject({ ok: false, code: "expired" });
  });
});

describe("builds", () => {
  it("are the same bytes from the same inputs", async () => {
    const again = join(work, "again");
    await buildPublisher({ config: DEV, out: again });
    const a = tree(join(out, "site"));
    const b = tree(join(again, "site"));
    expect([...b.keys()].sort()).toEqual([...a.keys()].sort());
    for (const [path, bytes] of a) expect(b.get(path)!.equals(bytes), path).toBe(true);
    expect(readFileSync(join(again, "publisher.json")).equals(readFileSync(join(out, "publisher.json")))).toBe(true);
  });

  it("skip when the outputs are newer than every input, and run again when one changes", async () => {
    const config = join(work, "skip-config");
    cpSync(DEV, config, { recursive: true });
    const target = join(work, "skip-out");
    expect((await buildPublisher({ config, out: target })).built).toBe(true);
    const manifestPath = join(target, "site", "v1", "manifest.json");
    const before = statSync(manifestPath).mtimeMs;

    expect((await buildPublisher({ config, out: target })).built).toBe(false);
    expect(statSync(manifestPath).mtimeMs).toBe(before);

    // A leftover of an older build goes when the site is written again.
    mkdirSync(join(target, "site", "v1", "ffffffffffffffff"));
    writeFileSync(join(target, "site", "v1", "ffffffffffffffff", "velmora-old.gguf"), "old");
    const later = new Date(Date.now() + 5000);
    utimesSync(join(config, "dev-public-key.pem"), later, later);
    expect((await buildPublisher({ config, out: target })).built).toBe(true);
    expect(existsSync(join(target, "site", "v1", "ffffffffffffffff"))).toBe(false);

    // A missing output is made again, even with every input older.
    rmSync(manifestPath);
    expect((await buildPublisher({ config, out: target })).built).toBe(true);
    expect(existsSync(manifestPath)).toBe(true);
  });

  it("run again for the same output folder when the configuration is another", async () => {
    const target = join(work, "switch-out");
    await buildPublisher({ config: DEV, out: target });
    const release = releaseConfig("switch-release", readFileSync(join(out, "site", "v1", "manifest.json"), "utf8"));
    expect((await buildPublisher({ config: release, out: target })).built).toBe(true);
  });

  it("stop with a clear message once the manifest would be expired", async () => {
    const target = join(work, "expired-out");
    await expect(buildPublisher({ config: DEV, out: target, nowMs: Date.parse(EXPIRES_AT) })).rejects.toThrow(
      /the development manifest .*expired on 2027-10-01T02:42:37\.060Z/,
    );
    expect(existsSync(join(target, "publisher.json"))).toBe(false);
    // The command line says so and fails, also when an earlier build is up to date.
    await expect(run(process.execPath, [SCRIPT, "--config", DEV, "--out", out, "--now", "2028-01-01T00:00:00Z"])).rejects.toMatchObject({
      code: 1,
      stderr: expect.stringMatching(/^build-publisher: the development manifest .*expired on 2027-10-01T02:42:37\.060Z \(the build time is 2028-01-01T00:00:00\.000Z\)/),
    });
    const ok = await run(process.execPath, [SCRIPT, "--config", DEV, "--out", out]);
    expect(ok.stdout).toMatch(/^publisher: up to date in /);
  });
});

function releaseConfig(name: string, manifestText: string, extra: Record<string, string> = {}): string {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "public.pem"), PUBLIC_KEY);
  writeFileSync(join(dir, "manifest.json"), manifestText);
  writeFileSync(
    join(dir, "publisher.json"),
    JSON.stringify({ base_url: BASE_URL, public_key: "public.pem", manifest: "manifest.json", ...extra }),
  );
  return dir;
}

describe("a release configuration", () => {
  const signedText = () => readFileSync(join(out, "site", "v1", "manifest.json"), "utf8");

  it("takes a manifest signed elsewhere as it is, and makes no site", async () => {
    const config = releaseConfig("release-good", signedText());
    const target = join(work, "release-out");
    expect((await buildPublisher({ config, out: target })).built).toBe(true);
    const publisher = readJson(join(target, "publisher.json"));
    expect(publisher).toMatchObject({ baseUrl: BASE_URL, publicKeyPem: PUBLIC_KEY, host: "localhost", port: 8443 });
    expect(publisher.bundled).toEqual(JSON.parse(signedText()));
    expect(existsSync(join(target, "site"))).toBe(false);
    expect(existsSync(join(target, "tls"))).toBe(false);
  });

  it.each<[string, (text: string) => string, RegExp]>([
    ["a changed member", (t) => t.replace('"Velmora Pro"', '"Velmora Max"'), /not accepted by the app: The model list failed its signature check/],
    ["a member named twice", (t) => t.replace('"schema_version": 1,', '"schema_version": 1,\n  "schema_version": 1,'), /cannot be read: manifest has the member "schema_version" twice/],
    ["text that is not JSON", (t) => t.slice(0, 100), /cannot be read: .*JSON/],
    ["an unknown member", (t) => t.replace('"schema_version": 1,', '"schema_version": 1,\n  "mirror": "x",'), /not accepted by the app: manifest has an unknown field "mirror"/],
  ])("refuses %s", async (name, edit, message) => {
    const config = releaseConfig(`release-${name.replace(/\W+/g, "-")}`, edit(signedText()));
    await expect(buildPublisher({ config, out: join(work, `out-${name.replace(/\W+/g, "-")}`) })).rejects.toThrow(message);
  });

  it("refuses a manifest for another base URL", async () => {
    const config = releaseConfig("release-elsewhere", signedText(), { base_url: "https://models.example.test/" });
    await expect(buildPublisher({ config, out: join(work, "out-elsewhere") })).rejects.toThrow(/base_url must be exactly https:\/\/models\.example\.test\//);
  });
});

describe("configurations", () => {
  const keys = generateKeyPairSync("ed25519");
  const otherSigningKey = keys.privateKey.export({ type: "pkcs8", format: "pem" }).toString();

  it.each<[string, Record<string, unknown>, RegExp]>([
    ["an unknown field", { mirror: "x" }, /unknown field "mirror"/],
    ["an http base URL", { base_url: "http://localhost:8443/" }, /base_url must be an https URL/],
    ["a base URL without the trailing slash", { base_url: "https://localhost:8443" }, /ending in "\/"/],
    ["a signing key and a manifest", { manifest: "manifest.json" }, /not both/],
    ["files other than the test models", { files: "real-models" }, /"files" must be "test-models"/],
    ["no public key", { public_key: undefined }, /missing "public_key"/],
  ])("refuses %s", async (name, change, message) => {
    const dir = join(work, `config-${name.replace(/\W+/g, "-")}`);
    cpSync(DEV, dir, { recursive: true });
    const config = { ...readJson(join(DEV, "publisher.json")), ...change };
    writeFileSync(join(dir, "publisher.json"), JSON.stringify(config));
    const failure = buildPublisher({ config: dir, out: join(dir, "out") });
    await expect(failure).rejects.toThrow(message);
    await expect(failure).rejects.toBeInstanceOf(PublisherError);
  });

  it("refuses a signing key that does not belong to the public key", async () => {
    const dir = join(work, "config-mismatch");
    cpSync(DEV, dir, { recursive: true });
    writeFileSync(join(dir, "dev-signing-key.pem"), otherSigningKey);
    await expect(buildPublisher({ config: dir, out: join(dir, "out") })).rejects.toThrow(/signing key does not belong to the public key/);
  });
});

describe("TLS for the development host", () => {
  it("makes a CA and a server certificate for localhost and 127.0.0.1 issued by it", () => {
    const ca = new X509Certificate(readFileSync(join(out, "tls", "ca-cert.pem")));
    const server = new X509Certificate(readFileSync(join(out, "tls", "server-cert.pem")));
    expect(ca.ca).toBe(true);
    expect(server.ca).toBe(false);
    expect(server.checkIssued(ca)).toBe(true);
    expect(server.verify(ca.publicKey)).toBe(true);
    expect(server.checkHost("localhost")).toBe("localhost");
    expect(server.checkIP("127.0.0.1")).toBe("127.0.0.1");
    expect(server.checkHost("example.com")).toBeUndefined();
  });

  it("bundles the system's roots followed by the test CA", () => {
    const bundle = readFileSync(join(out, "tls", "ca-bundle.pem"), "utf8");
    const caPem = readFileSync(join(out, "tls", "ca-cert.pem"), "utf8");
    expect(bundle.endsWith(caPem)).toBe(true);
    const system = "/etc/ssl/certs/ca-certificates.crt";
    if (existsSync(system)) expect(bundle.startsWith(readFileSync(system, "utf8"))).toBe(true);
  });

  it("keeps what exists and makes only what is missing", () => {
    const dir = join(work, "tls-only");
    expect(ensureTls(dir).sort()).toEqual(["ca-bundle.pem", "ca-cert.pem", "ca-key.pem", "server-cert.pem", "server-key.pem"]);
    const caBefore = readFileSync(join(dir, "ca-cert.pem"));
    const serverBefore = readFileSync(join(dir, "server-cert.pem"));
    expect(ensureTls(dir)).toEqual([]);
    rmSync(join(dir, "server-cert.pem"));
    expect(ensureTls(dir).sort()).toEqual(["server-cert.pem", "server-key.pem"]);
    expect(readFileSync(join(dir, "ca-cert.pem")).equals(caBefore)).toBe(true);
    expect(readFileSync(join(dir, "server-cert.pem")).equals(serverBefore)).toBe(false);
    expect(new X509Certificate(readFileSync(join(dir, "server-cert.pem"))).checkIssued(new X509Certificate(caBefore))).toBe(true);
  });
});

describe("the built site on the distribution host", () => {
  function fetchBytes(url: string, ca: string): Promise<{ status: number; body: Buffer }> {
    return new Promise((resolveFetch, reject) => {
      request(url, { ca, agent: false }, (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (d: Buffer) => chunks.push(d));
        res.on("end", () => resolveFetch({ status: res.statusCode!, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      })
        .on("error", reject)
        .end();
    });
  }

  it("serves a manifest the app accepts and files whose digests match it", async () => {
    const host = await startDistHost({ site: join(out, "site"), tls: join(out, "tls"), port: 0 });
    try {
      const base = `https://localhost:${host.port}`;
      const manifest = await fetchBytes(`${base}/v1/manifest.json`, host.caPem);
      expect(manifest.status).toBe(200);
      const value = readManifestJson(manifest.body.toString("utf8"));
      expect(accept(value)).toMatchObject({ ok: true });
      for (const f of (value as any).models.flatMap((m: any) => m.files)) {
        const got = await fetchBytes(`${base}${f.path}`, host.caPem);
        expect(got.status).toBe(200);
        expect(sha256(got.body)).toBe(f.sha256);
      }
    } finally {
      await host.stop();
    }
  });

  it("is trusted by OpenSSL through SSL_CERT_FILE set to the bundle, and not without it", async () => {
    const host = await startDistHost({ site: join(out, "site"), tls: join(out, "tls"), port: 0 });
    try {
      const connect = (env: NodeJS.ProcessEnv) => {
        const args = ["s_client", "-connect", `127.0.0.1:${host.port}`, "-servername", "localhost", "-verify_hostname", "localhost", "-verify_return_error"];
        const running = run("openssl", args, { env: { PATH: process.env.PATH, ...env } });
        running.child.stdin!.end(); // s_client leaves at the end of its input
        return running.then(
          (r) => `${r.stdout}\n${r.stderr}`,
          (e) => `${e.stdout}\n${e.stderr}`,
        );
      };
      expect(await connect({ SSL_CERT_FILE: join(out, "tls", "ca-bundle.pem") })).toMatch(/Verify return code: 0 \(ok\)/);
      expect(await connect({ SSL_CERT_FILE: "/etc/ssl/certs/ca-certificates.crt" })).toMatch(/unable to get local issuer certificate/);
    } finally {
      await host.stop();
    }
  });
});
