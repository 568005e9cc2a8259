// Downloads and the model list against a distribution host that misbehaves on cue: the real
// host's fetch commands over TLS (the test CA trusted through SSL_CERT_FILE), the UI's own
// HTTP adapter, download manager and catalog running in Node over the host's bus, real files
// in the host's models folder, and the distribution host's own log of what it sent.
// Whatever the fault, a file reported ready must hold exactly the listed bytes.
import { createHash, createPrivateKey, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createFilePort, type FilePort } from "../ui/bridge";
import { createCatalog, createHttpAdapter, keyIdOf, type HttpAdapter } from "../ui/models";
import type { Publisher } from "../ui/models/catalog";
import { DownloadManager, systemClock, type DownloadOptions, type FileSnapshot } from "../ui/models/downloads";
import type { DownloadFile } from "../ui/models/manifest-types";
import { signedMessage, spkiFromPem } from "../ui/models/signature";
import { publisherOut, repoRoot, startDistHost, type DistHost, type FaultRule, type HostLogEntry } from "./support/dist-host";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

const KIB = 1024;
const CHUNK = 256 * KIB;
const GIB = 1024 ** 3;
const CA_BUNDLE = join(publisherOut, "tls", "ca-bundle.pem");
const publisher = JSON.parse(readFileSync(join(publisherOut, "publisher.json"), "utf8")) as Publisher;
const devKey = createPrivateKey(readFileSync(join(repoRoot, "publisher", "dev", "dev-signing-key.pem"), "utf8"));
const MANIFEST_PATH = "/v1/manifest.json";

const sha256 = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

interface SiteFile {
  file: DownloadFile;
  bytes: Buffer;
  /** The path on the distribution host. */
  path: string;
}

let site: string;
let dist: DistHost;
let host: RunningHost;
let transport: NodeTransport;
let fs: FilePort;
let http: HttpAdapter;
let models: string;
let chunked: SiteFile;
let plain: SiteFile;
const managers: DownloadManager[] = [];

/** A file of random bytes on the site at the publisher's path, with chunk digests when asked. */
function publish(name: string, bytes: Buffer, withChunks: boolean): SiteFile {
  const digest = sha256(bytes);
  const path = `/v1/${digest.slice(0, 16)}/${name}`;
  mkdirSync(join(site, "v1", digest.slice(0, 16)), { recursive: true });
  writeFileSync(join(site, path), bytes);
  const file: DownloadFile = { name, url: `${publisher.baseUrl.replace(/\/+$/, "")}${path}`, sizeBytes: bytes.length, sha256: digest, priority: 0 };
  if (withChunks) {
    file.chunkSize = CHUNK;
    file.chunkSha256 = [];
    for (let at = 0; at < bytes.length; at += CHUNK) file.chunkSha256.push(sha256(bytes.subarray(at, at + CHUNK)));
  }
  return { file, bytes, path };
}

beforeAll(async () => {
  site = mkdtempSync(join(tmpdir(), "velmora-faults-site-"));
  mkdirSync(join(site, "v1"));
  writeFileSync(join(site, "v1", "manifest.json"), JSON.stringify(publisher.bundled));
  // Nine chunks, the last one short; the plain file has no chunk digests.
  chunked = publish("velmora-faults-chunked.gguf", randomBytes(8 * CHUNK + 12_345), true);
  plain = publish("velmora-faults-plain.gguf", randomBytes(1536 * KIB + 7), false);
  dist = await startDistHost({ site, tls: join(publisherOut, "tls"), port: 8443, lockTimeoutMs: 300_000 });
  host = await startHost({ SSL_CERT_FILE: CA_BUNDLE });
  const connected = connectBridge(host);
  transport = connected.transport;
  fs = createFilePort(connected.bridge);
  http = createHttpAdapter(connected.bridge);
  models = `${host.appRoot}/models`;
  // Another test or benchmark may hold the fixed port for a few minutes.
}, 330_000);

afterEach(() => {
  for (const m of managers.splice(0)) m.dispose();
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
  await dist?.stop();
  if (site) rmSync(site, { recursive: true, force: true });
});

function manager(options: DownloadOptions = {}, on: { fs: FilePort; http: HttpAdapter; dir: string } = { fs, http, dir: models }): DownloadManager {
  const m = new DownloadManager(
    {
      ...on,
      clock: systemClock,
      device: { network: async () => ({ type: "ethernet", metered: false }) },
      wakeLock: { acquire: () => () => undefined },
    },
    { backoffBaseMs: 50, backoffMaxMs: 400, stallTimeoutMs: 1500, networkPollMs: 100, verifyBlockBytes: CHUNK, checkpointBytes: CHUNK, ...options },
  );
  managers.push(m);
  return m;
}

const onDisk = (name: string) => join(models, name);

function clean(f: SiteFile): void {
  for (const suffix of ["", ".part", ".part.json", ".verified.json"]) rmSync(onDisk(f.file.name + suffix), { force: true });
}

/** The log from `after` on, once no entry has been added for a while (aborted requests log when they close). */
async function settledLog(after: number): Promise<HostLogEntry[]> {
  let last = -1;
  for (;;) {
    const now = dist.log().length;
    if (now === last) return dist.log().slice(after);
    last = now;
    await new Promise((r) => setTimeout(r, 300));
  }
}

/** Requests for the file itself (the hops of a redirect carry the path at their end). */
const forFile = (log: HostLogEntry[], f: SiteFile) => log.filter((e) => e.path === f.path).sort((a, b) => a.n - b.n);
const rangeStart = (e: HostLogEntry) => (e.range === null ? 0 : Number(/^bytes=(\d+)-$/.exec(e.range)![1]));

/** The rule every case must keep: ready means the listed bytes are on disk, and nothing else is. */
function checkDisk(f: SiteFile, done: FileSnapshot): void {
  const present = readdirSync(models).filter((n) => n.startsWith(f.file.name));
  if (done.status === "ready") {
    expect(sha256(readFileSync(onDisk(f.file.name)))).toBe(f.file.sha256);
    expect(present.sort()).toEqual([f.file.name, `${f.file.name}.verified.json`]);
  } else {
    expect(present).not.toContain(f.file.name);
    expect(present).not.toContain(`${f.file.name}.verified.json`);
    // What is kept for a later resume is a true prefix of the file, never a spliced one.
    if (present.includes(`${f.file.name}.part`)) {
      const part = readFileSync(onDisk(`${f.file.name}.part`));
      expect(part.equals(f.bytes.subarray(0, part.length))).toBe(true);
    }
  }
}

async function download(f: SiteFile, rules: FaultRule[], options: DownloadOptions = {}) {
  clean(f);
  dist.faults(rules);
  const before = dist.log().length;
  const m = manager(options);
  // The .part length whenever a retry is scheduled: where the next request must resume.
  const retryFrom: number[] = [];
  let waiting = false;
  m.subscribe((s) => {
    const snap = s.files.find((x) => x.name === f.file.name);
    const next = snap?.nextRetryAtMs != null;
    if (next && !waiting) retryFrom.push(snap!.bytes);
    waiting = next;
  });
  const [handle] = m.start([f.file]);
  const done = await handle!.done;
  await m.whenIdle();
  const log = await settledLog(before);
  checkDisk(f, done);
  return { done, log, requests: forFile(log, f), retryFrom };
}

/**
 * The host hands body bytes on in batches of up to 256 KiB, and a batch is sent only after its
 * next read returns; while the server is silent the last part-batch stays in the host and is
 * lost with the stalled request. So the retry starts at the length on disk, at most one batch
 * short of what the server sent, and never past it.
 */
function stalledThenResumed(r: HostLogEntry[], retryFrom: number[], sent: number): void {
  expect(r).toHaveLength(2);
  expect(r[0]!.bytesSent).toBe(sent);
  expect(r[0]!.ms).toBeGreaterThanOrEqual(1400);
  expect(retryFrom).toHaveLength(1);
  expect(r[1]!.range).toBe(`bytes=${retryFrom[0]}-`);
  expect(retryFrom[0]).toBeLessThanOrEqual(sent);
  expect(retryFrom[0]).toBeGreaterThan(sent - 256 * KIB);
}

const refused = (detail: string) => `The download server's answer was refused: ${detail}`;

describe("downloads against a misbehaving server", () => {
  type Outcome =
    | { status: "ready"; repaired?: boolean; rangeUnsupported?: boolean }
    | { status: "failed"; code: string; message: string | RegExp; attempt?: number };
  const cases: Array<{
    label: string;
    file: () => SiteFile;
    rules: (f: SiteFile) => FaultRule[];
    outcome: Outcome;
    /** What the host's log must show. */
    log: (requests: HostLogEntry[], f: SiteFile, all: HostLogEntry[], retryFrom: number[]) => void;
  }> = [
    {
      label: "every body cut after 400 KiB: each request resumes where the last one stopped",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "truncate", afterBytes: 400 * KIB }],
      outcome: { status: "ready" },
      log: (r, f) => {
        const starts = r.map(rangeStart);
        expect(starts).toEqual(Array.from({ length: Math.ceil(f.bytes.length / (400 * KIB)) }, (_, i) => i * 400 * KIB));
        expect(r.map((e) => e.status)).toEqual([200, ...starts.slice(1).map(() => 206)]);
      },
    },
    {
      label: "Range ignored after a cut body: the file starts over once",
      file: () => plain,
      rules: (f) => [
        { path: f.path, fault: "truncate", afterBytes: 500_000, first: 1 },
        { path: f.path, fault: "ignore_range" },
      ],
      outcome: { status: "ready", rangeUnsupported: true },
      log: (r) => {
        expect(r.map((e) => [e.range, e.status, e.start])).toEqual([
          [null, 200, 0],
          ["bytes=500000-", 200, 0],
        ]);
      },
    },
    {
      label: "Range ignored and every body cut: the second restart gives up",
      file: () => plain,
      rules: (f) => [
        { path: f.path, fault: "truncate", afterBytes: 500_000 },
        { path: f.path, fault: "ignore_range" },
      ],
      outcome: {
        status: "failed",
        code: "range_unsupported",
        message: "The server does not support resuming and the connection keeps dropping.",
      },
      log: (r) => expect(r.map((e) => e.range)).toEqual([null, "bytes=500000-", "bytes=500000-"]),
    },
    {
      label: "a Content-Range one byte off, once: retried",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "wrong_content_range", shift: 1, first: 1 }],
      outcome: { status: "ready" },
      log: (r) => expect(r.map((e) => e.status)).toEqual([206, 200]),
    },
    {
      label: "a Content-Range always one byte off: fails after the attempts",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "wrong_content_range", shift: 1 }],
      outcome: { status: "failed", code: "server_error", message: "The server resumed at byte 1 instead of 0.", attempt: 5 },
      log: (r) => expect(r).toHaveLength(5),
    },
    {
      label: "a Content-Range naming another size: fails at once",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "wrong_content_range", contentRange: `bytes 0-${f.bytes.length - 1}/${f.bytes.length + 1}` }],
      outcome: { status: "failed", code: "server_error", message: "The file on the server has a different size than expected." },
      log: (r) => expect(r).toHaveLength(1),
    },
    {
      label: "silence after 300000 bytes: stalled, then resumed from there",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "stall", afterBytes: 300_000, first: 1 }],
      outcome: { status: "ready" },
      log: (r, _f, _all, retryFrom) => stalledThenResumed(r, retryFrom, 300_000),
    },
    {
      label: "no answer at all: stalled, then asked again",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "stall", beforeHead: true, first: 1 }],
      outcome: { status: "ready" },
      log: (r) => {
        expect(r.map((e) => [e.range, e.status])).toEqual([
          [null, null],
          [null, 200],
        ]);
      },
    },
    {
      label: "a slow drip that goes silent: stalled, then resumed from the bytes it gave",
      file: () => plain,
      rules: (f) => [
        { path: f.path, fault: "drip", bytesPerSecond: 400_000, first: 1 },
        { path: f.path, fault: "stall", afterBytes: 600_000, first: 1 },
      ],
      outcome: { status: "ready" },
      log: (r, _f, _all, retryFrom) => stalledThenResumed(r, retryFrom, 600_000),
    },
    {
      label: "a slow but steady drip longer than the stall limit: one request",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "drip", bytesPerSecond: 600 * KIB }],
      outcome: { status: "ready" },
      log: (r) => {
        expect(r).toHaveLength(1);
        expect(r[0]!.ms).toBeGreaterThan(1500);
      },
    },
    {
      label: "a reset at the same byte again and again: the connection is lost for good",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "reset", atByte: 500_000 }],
      outcome: { status: "failed", code: "offline", message: "The connection was lost.", attempt: 5 },
      log: (r) => {
        // The first body reaches the reset; every later one resumes there and gets nothing.
        expect(r.length).toBeGreaterThanOrEqual(5);
        expect(r.slice(-4).map((e) => [e.range, e.bytesSent])).toEqual(Array(4).fill(["bytes=500000-", 0]));
      },
    },
    {
      label: "a chain of three redirects is followed",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "redirect", hops: 3 }],
      outcome: { status: "ready" },
      log: (_r, f, all) => {
        expect(all.map((e) => [e.path, e.status])).toEqual([
          [f.path, 302],
          [`/__hop/2${f.path}`, 302],
          [`/__hop/1${f.path}`, 302],
          [`/__hop/0${f.path}`, 200],
        ]);
      },
    },
    {
      label: "a redirect loop is refused and not retried",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "redirect_loop" }],
      outcome: { status: "failed", code: "server_error", message: refused("too many redirects"), attempt: 1 },
      log: (r, f, all) => {
        expect(r.map((e) => [e.n, e.status, e.faults])).toEqual([[1, 302, ["redirect_loop"]]]);
        // The host follows five redirects and then gives up.
        expect(all.filter((e) => e.path!.startsWith("/__loop/") && e.path!.endsWith(f.path))).toHaveLength(5);
      },
    },
    {
      label: "a redirect to another host is refused at once",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "redirect", location: `https://downloads.example.net${f.path}` }],
      outcome: { status: "failed", code: "server_error", message: refused("host not allowed"), attempt: 1 },
      log: (r, _f, all) => {
        expect(r).toHaveLength(1);
        expect(all).toHaveLength(1);
      },
    },
    {
      label: "a redirect to plain http is refused at once",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "redirect", location: `http://localhost:8443${f.path}` }],
      outcome: { status: "failed", code: "server_error", message: refused("only https is allowed"), attempt: 1 },
      log: (r, _f, all) => {
        expect(r).toHaveLength(1);
        expect(all).toHaveLength(1);
      },
    },
    {
      label: "a malformed response head is refused at once",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "raw", text: "HTTP/1.1 2OO Fine\r\nContent-Length: many\r\n\r\n", close: true }],
      outcome: { status: "failed", code: "server_error", message: /^The download server's answer was refused: .+/, attempt: 1 },
      log: (r) => expect(r.map((e) => e.faults)).toEqual([["raw"]]),
    },
    {
      label: "an interim 100 Continue and then nothing: stalled, and the next request finishes",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "raw", text: "HTTP/1.1 100 Continue\r\n\r\n", first: 1 }],
      outcome: { status: "ready" },
      log: (r) => {
        expect(r.map((e) => e.faults)).toEqual([["raw"], []]);
        expect(r[1]!.status).toBe(200);
      },
    },
    {
      label: "404 is not retried",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "status", status: 404 }],
      outcome: { status: "failed", code: "server_error", message: "The download server answered with status 404.", attempt: 1 },
      log: (r) => expect(r).toHaveLength(1),
    },
    {
      label: "500 every time: retried, then given up",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "status", status: 500 }],
      outcome: { status: "failed", code: "server_error", message: "The download server answered with status 500.", attempt: 5 },
      log: (r) => expect(r.map((e) => e.status)).toEqual([500, 500, 500, 500, 500]),
    },
    {
      label: "503 twice, then the file",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "status", status: 503, first: 2 }],
      outcome: { status: "ready" },
      log: (r) => expect(r.map((e) => e.status)).toEqual([503, 503, 200]),
    },
    {
      label: "short 206 answers of 300000 bytes: the file is fetched range by range",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "short", maxBytes: 300_000 }],
      outcome: { status: "ready" },
      log: (r, f) => {
        const n = Math.ceil(f.bytes.length / 300_000);
        expect(r.map(rangeStart)).toEqual(Array.from({ length: n }, (_, i) => i * 300_000));
        expect(r.every((e) => e.status === 206)).toBe(true);
      },
    },
    {
      label: "short 206 answers of 15000 bytes: more ranges than the request cap",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "short", maxBytes: 15_000 }],
      outcome: { status: "ready" },
      log: (r, f) => {
        expect(r).toHaveLength(Math.ceil(f.bytes.length / 15_000));
        expect(r.every((e) => e.status === 206 && e.bytesSent === Math.min(15_000, f.bytes.length - e.start!))).toBe(true);
      },
    },
    {
      label: "chunked transfer without Content-Length",
      file: () => chunked,
      rules: (f) => [{ path: f.path, fault: "chunked" }],
      outcome: { status: "ready" },
      log: (r) => expect(r.map((e) => [e.status, e.faults])).toEqual([[200, ["chunked"]]]),
    },
    {
      label: "a flipped byte in chunk 3: only that chunk is fetched again",
      file: () => chunked,
      // Dripped, so the server cannot send the whole file before the client has checked chunk 3.
      rules: (f) => [
        { path: f.path, fault: "flip", offset: 3 * CHUNK + 1000, first: 1 },
        { path: f.path, fault: "drip", bytesPerSecond: 2 * 1024 * KIB, first: 1 },
      ],
      outcome: { status: "ready", repaired: true },
      log: (r) => {
        expect(r.map((e) => e.range)).toEqual([null, `bytes=${3 * CHUNK}-`]);
        const [first, second] = r as [HostLogEntry, HostLogEntry];
        // The bad chunk stopped the first request; it was not read to its end.
        expect(first.end).toBe("aborted");
        const firstEnd = first.start! + first.bytesSent;
        const resent = Math.max(0, Math.min(firstEnd, second.start! + second.bytesSent) - second.start!);
        // What the first request sent past the bad chunk was in flight when the check failed.
        const inFlight = Math.max(0, firstEnd - 4 * CHUNK);
        expect(resent).toBeLessThanOrEqual(CHUNK + inFlight);
      },
    },
    {
      label: "a flipped byte in the short last chunk: only the tail is fetched again",
      file: () => chunked,
      rules: (f) => [{ path: f.path, fault: "flip", offset: f.bytes.length - 2, first: 1 }],
      outcome: { status: "ready", repaired: true },
      log: (r, f) => {
        expect(r.map((e) => e.range)).toEqual([null, `bytes=${8 * CHUNK}-`]);
        expect(r[1]!.bytesSent).toBe(f.bytes.length - 8 * CHUNK);
      },
    },
    {
      label: "a flipped byte in a file without chunk digests: fetched again whole",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "flip", offset: 700_000, first: 1 }],
      outcome: { status: "ready", repaired: true },
      log: (r) => expect(r.map((e) => e.range)).toEqual([null, null]),
    },
    {
      label: "the same chunk flipped every time: damaged, nothing kept",
      file: () => chunked,
      rules: (f) => [{ path: f.path, fault: "flip", offset: 5 * CHUNK + 9 }],
      outcome: { status: "failed", code: "hash_mismatch", message: "The downloaded file is damaged: its checksum does not match." },
      log: (r) => expect(r.map((e) => e.range)).toEqual([null, `bytes=${5 * CHUNK}-`]),
    },
    {
      label: "a file without chunk digests flipped every time: damaged after one repair",
      file: () => plain,
      rules: (f) => [{ path: f.path, fault: "flip", offset: 123 }],
      outcome: { status: "failed", code: "hash_mismatch", message: "The downloaded file is damaged: its checksum does not match." },
      log: (r) => expect(r.map((e) => e.range)).toEqual([null, null]),
    },
  ];

  it.each(cases)("$label", async ({ file, rules, outcome, log }) => {
    const f = file();
    const { done, requests, log: all, retryFrom } = await download(f, rules(f));
    if (outcome.status === "ready") {
      expect(done).toMatchObject({ status: "ready", error: null, bytes: f.bytes.length });
      expect(done.repaired).toBe(outcome.repaired ?? false);
      expect(done.rangeUnsupported).toBe(outcome.rangeUnsupported ?? false);
    } else {
      expect(done.status).toBe("failed");
      const message = outcome.message instanceof RegExp ? expect.stringMatching(outcome.message) : outcome.message;
      expect(done.error).toMatchObject({ code: outcome.code, message });
      if (outcome.attempt !== undefined) expect(done.attempt).toBe(outcome.attempt);
    }
    if (outcome.status === "failed" && outcome.code === "hash_mismatch") {
      expect(existsSync(onDisk(`${f.file.name}.part`))).toBe(false);
    }
    log(requests, f, all, retryFrom);
  });
});

it("two files at once, each with its own fault, over the same bus", async () => {
  const files = [chunked, { ...plain, file: { ...plain.file, priority: 1 } }];
  for (const f of files) clean(f);
  dist.faults([
    { path: chunked.path, fault: "flip", offset: 6 * CHUNK + 5, first: 1 },
    { path: chunked.path, fault: "drip", bytesPerSecond: 2 * 1024 * KIB, first: 1 },
    { path: plain.path, fault: "truncate", afterBytes: 600_000, first: 1 },
    { path: plain.path, fault: "drip", bytesPerSecond: 1024 * KIB, first: 1 },
  ]);
  const before = dist.log().length;
  const m = manager();
  let most = 0;
  m.subscribe((s) => {
    most = Math.max(most, s.files.filter((f) => f.status === "downloading").length);
  });
  const done = await Promise.all(m.start(files.map((f) => f.file)).map((h) => h.done));
  expect(done.map((d) => [d.status, d.repaired])).toEqual([
    ["ready", true],
    ["ready", false],
  ]);
  files.forEach((f, i) => checkDisk(f, done[i]!));
  expect(most).toBe(2);
  const log = await settledLog(before);
  expect(forFile(log, chunked).map((e) => e.range)).toEqual([null, `bytes=${6 * CHUNK}-`]);
  expect(forFile(log, plain).map((e) => e.range)).toEqual([null, "bytes=600000-"]);
});

describe("a certificate the system does not trust", () => {
  // The system's own CA bundle, without the test CA.
  const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
  let other: RunningHost;
  let otherTransport: NodeTransport;
  let on: { fs: FilePort; http: HttpAdapter; dir: string };

  beforeAll(async () => {
    other = await startHost({ SSL_CERT_FILE: SYSTEM_BUNDLE });
    const connected = connectBridge(other);
    otherTransport = connected.transport;
    on = { fs: createFilePort(connected.bridge), http: createHttpAdapter(connected.bridge), dir: `${other.appRoot}/models` };
  });

  afterAll(async () => {
    otherTransport?.close();
    await other?.stop();
  });

  it("refuses a download at once instead of retrying it as offline", async () => {
    dist.faults([]);
    const m = manager({}, on);
    const [handle] = m.start([plain.file]);
    const done = await handle!.done;
    expect(done).toMatchObject({ status: "failed", attempt: 1, error: { code: "server_error" } });
    expect(done.error!.message).toMatch(/^The download server's answer was refused: TLS .*certificate/i);
    // Only the sidecar every start writes; no byte was received.
    expect(readdirSync(on.dir)).toEqual([`${plain.file.name}.part.json`]);
  });

  it("refuses the model list with the reason", async () => {
    serveManifest(publisher.bundled);
    const r = await createCatalog({ publisher, http: on.http }).fetchManifest(16 * GIB);
    expect(r).toMatchObject({ ok: false, reason: "refused" });
    expect(r.ok || r.message).toMatch(/^The model server's answer was refused \(TLS .*\)\. The model list was not used\.$/);
  });
});

let served = 0;

/** Serves these bytes as /v1/manifest.json, with any further rules. */
function serveManifest(content: unknown, more: FaultRule[] = []): string {
  const file = join(site, `served-${++served}.json`);
  writeFileSync(file, typeof content === "string" ? content : JSON.stringify(content, null, 2));
  dist.faults([{ path: MANIFEST_PATH, fault: "serve_file", file }, ...more]);
  return file;
}

describe("a file that changed on the server between runs", () => {
  /** A first run that got part of the file and was paused: the .part length it left. */
  async function partialRun(f: SiteFile): Promise<number> {
    clean(f);
    dist.faults([{ path: f.path, fault: "stall", afterBytes: 700_000 }]);
    const m = manager({ stallTimeoutMs: 30_000 });
    const [handle] = m.start([f.file]);
    const deadline = Date.now() + 10_000;
    while (handle!.snapshot().bytes < 2 * CHUNK) {
      if (Date.now() > deadline) throw new Error(`the first run got only ${handle!.snapshot().bytes} bytes`);
      await new Promise((r) => setTimeout(r, 20));
    }
    await m.pause();
    expect(handle!.snapshot().status).toBe("paused");
    const part = readFileSync(onDisk(`${f.file.name}.part`));
    expect(part.equals(f.bytes.subarray(0, part.length))).toBe(true);
    return part.length;
  }

  it("under the same manifest: the new bytes fail their chunk twice and nothing is kept", async () => {
    const f = chunked;
    const kept = await partialRun(f);
    // The publisher replaced the file without a new manifest.
    dist.faults([{ path: f.path, fault: "changed", from: 0 }]);
    const before = dist.log().length;
    const m = manager();
    expect(await m.recover([f.file])).toMatchObject({ resumed: [{ name: f.file.name, bytes: kept }] });
    const done = await m.task(f.file.name)!.done;
    expect(done.error).toMatchObject({ code: "hash_mismatch", message: "The downloaded file is damaged: its checksum does not match." });
    checkDisk(f, done);
    expect(readdirSync(models).filter((n) => n.startsWith(f.file.name))).toEqual([]);
    // Resumed without a validator, the splice is caught at the first new chunk, which is
    // fetched once more before the file is given up.
    const chunkStart = Math.floor(kept / CHUNK) * CHUNK;
    expect(forFile(await settledLog(before), f).map((e) => e.range)).toEqual([`bytes=${kept}-`, `bytes=${chunkStart}-`]);
  });

  it("under a new manifest: the old partial file is discarded and the new file fetched from zero", async () => {
    const old = chunked;
    await partialRun(old);
    const bytes = Buffer.from(old.bytes.map((b) => b ^ 0x5a));
    const digests = Array.from({ length: Math.ceil(bytes.length / CHUNK) }, (_, k) => sha256(bytes.subarray(k * CHUNK, (k + 1) * CHUNK)));
    const renewed: SiteFile = { path: old.path, bytes, file: { ...old.file, sha256: sha256(bytes), chunkSha256: digests } };
    dist.faults([{ path: old.path, fault: "changed", from: 0 }]);
    const before = dist.log().length;
    const m = manager();
    expect(await m.recover([renewed.file])).toEqual({ resumed: [], ready: [], discarded: [old.file.name], orphans: [] });
    const [handle] = m.start([renewed.file]);
    const done = await handle!.done;
    expect(done).toMatchObject({ status: "ready", repaired: false });
    checkDisk(renewed, done);
    expect(forFile(await settledLog(before), old).map((e) => e.range)).toEqual([null]);
  });
});

describe("the model list from a misbehaving server", () => {
  const MEMORY = 16 * GIB;
  const bundled = publisher.bundled as Record<string, unknown>;
  const other = generateKeyPairSync("ed25519");
  const otherPem = other.publicKey.export({ type: "spki", format: "pem" }).toString();
  function signedBy(body: Record<string, unknown>, key: KeyObject = devKey, keyPem = publisher.publicKeyPem): Record<string, unknown> {
    const rest = { ...body };
    delete rest.signature;
    const value = sign(null, Buffer.from(signedMessage(rest)), key).toString("base64");
    return { ...rest, signature: { alg: "ed25519", key_id: keyIdOf(spkiFromPem(keyPem)!), value } };
  }
  const newer = (changes: Record<string, unknown> = {}) => signedBy({ ...bundled, manifest_version: 3, ...changes });

  const catalog = (options: { deadlineMs?: number; versions?: { load(): Promise<number | null>; save(v: number): Promise<void> } } = {}) =>
    createCatalog({ publisher, http, ...options });

  const invalidSignature = { ok: false, reason: "invalid", code: "signature", message: "The model list failed its signature check and was not used." };
  const cases: Array<{ label: string; content: () => unknown; more?: FaultRule[]; result: object }> = [
    {
      label: "a newer manifest signed with the built-in key is used",
      content: () => newer(),
      result: { ok: true, source: "network", manifest: { manifest_version: 3 } },
    },
    {
      label: "a member changed after signing",
      content: () => ({ ...newer(), manifest_version: 4 }),
      result: invalidSignature,
    },
    {
      label: "signed with another key under its own key id",
      content: () => signedBy({ ...bundled, manifest_version: 3 }, other.privateKey, otherPem),
      result: invalidSignature,
    },
    {
      label: "signed with another key under the built-in key id",
      content: () => signedBy({ ...bundled, manifest_version: 3 }, other.privateKey),
      result: invalidSignature,
    },
    {
      label: "expired",
      content: () => newer({ expires_at: "2026-01-01T00:00:00.000Z" }),
      result: { ok: false, reason: "unusable", code: "expired", message: "the manifest expired on 2026-01-01T00:00:00.000Z" },
    },
    {
      label: "a future min_app_version",
      content: () => newer({ min_app_version: "9.0.0" }),
      result: { ok: false, reason: "unusable", code: "app_too_old", message: "this app (1.0.0) is older than the required 9.0.0; update the app" },
    },
    {
      label: "an unknown member",
      content: () => newer({ mirror: "https://elsewhere.example.net/" }),
      result: { ok: false, reason: "invalid", code: "unknown_field", message: 'manifest has an unknown field "mirror"' },
    },
    {
      label: "the wrong base_url",
      content: () => newer({ base_url: "https://models.example.net/" }),
      result: { ok: false, reason: "invalid", code: "bad_base_url", message: `base_url must be exactly ${publisher.baseUrl}` },
    },
    {
      label: "a member given twice, the signed value last",
      content: () => JSON.stringify(newer()).replace(/^\{/, '{"manifest_version":9,'),
      result: { ok: false, reason: "invalid", code: "duplicate", message: 'manifest has the member "manifest_version" twice' },
    },
    {
      label: "not JSON",
      content: () => '{"schema_version": 1,',
      result: { ok: false, reason: "invalid", message: "The model list could not be read." },
    },
    {
      label: "status 503",
      content: () => newer(),
      more: [{ path: MANIFEST_PATH, fault: "status", status: 503 }],
      result: { ok: false, reason: "offline", message: "The model list could not be reached. Check your connection." },
    },
    {
      label: "a redirect to another host",
      content: () => newer(),
      more: [{ path: MANIFEST_PATH, fault: "redirect", location: "https://models.example.net/v1/manifest.json" }],
      result: { ok: false, reason: "refused", message: "The model server's answer was refused (host not allowed). The model list was not used." },
    },
  ];

  it.each(cases)("$label", async ({ content, more, result }) => {
    serveManifest(content(), more);
    expect(await catalog().fetchManifest(MEMORY)).toMatchObject(result);
  });

  it("a manifest older than one accepted before is refused, in this run and the next", async () => {
    let stored: number | null = null;
    const versions = {
      load: async () => stored,
      save: async (v: number) => {
        stored = v;
      },
    };
    serveManifest(newer({ manifest_version: 7 }));
    const first = catalog({ versions });
    expect(await first.fetchManifest(MEMORY)).toMatchObject({ ok: true, manifest: { manifest_version: 7 } });
    expect(stored).toBe(7);
    const older = { ok: false, reason: "unusable", code: "older_manifest", message: "this model list (version 5) is older than the one already accepted (version 7)" };
    serveManifest(newer({ manifest_version: 5 }));
    expect(await first.fetchManifest(MEMORY)).toMatchObject(older);
    expect(await catalog({ versions }).fetchManifest(MEMORY)).toMatchObject(older);
    expect(stored).toBe(7);
  });

  it("an answer over 8 MiB is refused", async () => {
    serveManifest(`${JSON.stringify(newer())}${" ".repeat(9 * 1024 * KIB)}`);
    expect(await catalog().fetchManifest(MEMORY)).toEqual({
      ok: false,
      reason: "offline",
      code: "offline",
      message: "The model list could not be reached. Check your connection.",
    });
  });

  it("a manifest dripped past the deadline gives up with its own message", async () => {
    const file = serveManifest(newer(), [{ path: MANIFEST_PATH, fault: "drip", bytesPerSecond: 200 }]);
    const before = dist.log().length;
    const began = Date.now();
    expect(await catalog({ deadlineMs: 1500 }).fetchManifest(MEMORY)).toEqual({
      ok: false,
      reason: "offline",
      code: "timeout",
      message: "The model list took too long to arrive. Check your connection.",
    });
    expect(Date.now() - began).toBeLessThan(5000);
    // The request was given up, not read to its end.
    const [entry] = (await settledLog(before)).filter((e) => e.path === MANIFEST_PATH);
    expect(entry).toMatchObject({ end: "aborted" });
    expect(entry!.bytesSent).toBeLessThan(readFileSync(file).length);
  });
});
