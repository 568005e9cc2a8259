// The distribution host over real TLS: files and ranges, refused paths, the request log and
// every scripted fault, seen from a node:https client that trusts only the test CA.
import { request, type RequestOptions } from "node:https";
import type { IncomingHttpHeaders } from "node:http";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer as createNetServer, type AddressInfo } from "node:net";
import { connect as tlsConnect } from "node:tls";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startDistHost, type DistHost, type FaultRule, type HostLogEntry } from "../../e2e/support/dist-host";
import { ensureTls } from "../publisher/build-publisher.mjs";

const SIZE = 200_000;
const FILE = "/v1/0123456789abcdef/velmora-core-iq4xs.gguf";
const SECRET = "not for the network";

/** Bytes that differ from their neighbours, so a slice or a flipped byte shows. */
function fixtureBytes(n: number): Buffer {
  const b = Buffer.alloc(n);
  let x = 0x12345678;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}
const DATA = fixtureBytes(SIZE);
const MANIFEST = '{"schema_version": 1}\n';
const OTHER_MANIFEST = '{"served": "from a given file"}\n';

let work: string;
let host: DistHost;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "velmora-dist-host-test-"));
  const site = join(work, "site");
  mkdirSync(join(site, "v1", "0123456789abcdef"), { recursive: true });
  writeFileSync(join(site, "v1", "0123456789abcdef", "velmora-core-iq4xs.gguf"), DATA);
  writeFileSync(join(site, "v1", "manifest.json"), MANIFEST);
  writeFileSync(join(work, "secret.txt"), SECRET);
  symlinkSync(join(work, "secret.txt"), join(site, "v1", "link"));
  writeFileSync(join(work, "other-manifest.json"), OTHER_MANIFEST);
  ensureTls(join(work, "tls"));
  host = await startDistHost({ site, tls: join(work, "tls"), port: 0 });
});

afterAll(async () => {
  await host?.stop();
  rmSync(work, { recursive: true, force: true });
});

interface Got {
  status: number | null;
  headers: IncomingHttpHeaders;
  body: Buffer;
  /** complete: the whole body arrived; error: the connection failed; idle: nothing came for idleMs */
  outcome: "complete" | "error" | "idle";
  error?: string;
  ms: number;
}

/** One request on a fresh connection; gives up after idleMs without a byte. */
function get(
  path: string,
  { method = "GET", headers = {}, idleMs = 3000, hostname = "127.0.0.1", port = host.port, ca = host.caPem as string | null } = {},
): Promise<Got> {
  const began = Date.now();
  return new Promise((resolve) => {
    let status: number | null = null;
    let resHeaders: IncomingHttpHeaders = {};
    const chunks: Buffer[] = [];
    let settled = false;
    const finish = (outcome: Got["outcome"], error?: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      req.destroy();
      resolve({ status, headers: resHeaders, body: Buffer.concat(chunks), outcome, error, ms: Date.now() - began });
    };
    let timer = setTimeout(() => finish("idle"), idleMs);
    const poke = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish("idle"), idleMs);
    };
    const options: RequestOptions = { hostname, port, path, method, headers, agent: false, ca: ca ?? undefined };
    const req = request(options, (res) => {
      status = res.statusCode ?? null;
      resHeaders = res.headers;
      poke();
      res.on("data", (d: Buffer) => {
        chunks.push(d);
        poke();
      });
      res.on("end", () => finish("complete"));
      res.on("error", (e: NodeJS.ErrnoException) => finish("error", e.code ?? e.message));
    });
    req.on("error", (e: NodeJS.ErrnoException) => finish("error", e.code ?? e.message));
    req.end();
  });
}

/** A request and the host's log line for it. */
async function logged(path: string, options?: Parameters<typeof get>[1]): Promise<Got & { entry: HostLogEntry }> {
  const after = host.log().length;
  const got = await get(path, options);
  const entry = await host.waitForLog((e) => e.path === path, { after });
  return { ...got, entry };
}

describe("files and ranges", () => {
  it.each<[string, string | undefined, number, string | undefined, [number, number] | null]>([
    ["the whole file", undefined, 200, undefined, [0, SIZE]],
    ["from an offset", "bytes=1000-", 206, `bytes 1000-${SIZE - 1}/${SIZE}`, [1000, SIZE]],
    ["a closed range", "bytes=10-19", 206, `bytes 10-19/${SIZE}`, [10, 20]],
    ["a range past the end is cut at the end", `bytes=${SIZE - 10}-${SIZE + 500}`, 206, `bytes ${SIZE - 10}-${SIZE - 1}/${SIZE}`, [SIZE - 10, SIZE]],
    ["the last bytes", "bytes=-100", 206, `bytes ${SIZE - 100}-${SIZE - 1}/${SIZE}`, [SIZE - 100, SIZE]],
    ["the last byte exactly", `bytes=${SIZE - 1}-`, 206, `bytes ${SIZE - 1}-${SIZE - 1}/${SIZE}`, [SIZE - 1, SIZE]],
    ["a start at the end", `bytes=${SIZE}-`, 416, `bytes */${SIZE}`, null],
    ["a start past the end", `bytes=${SIZE + 5}-${SIZE + 9}`, 416, `bytes */${SIZE}`, null],
    ["a backwards range is ignored", "bytes=500-100", 200, undefined, [0, SIZE]],
    ["several ranges are ignored", "bytes=0-5,10-20", 200, undefined, [0, SIZE]],
    ["another unit is ignored", "items=0-5", 200, undefined, [0, SIZE]],
  ])("%s", async (_name, range, status, contentRange, slice) => {
    host.faults([]);
    const got = await logged(FILE, { headers: range ? { Range: range } : {} });
    expect(got.outcome).toBe("complete");
    expect(got.status).toBe(status);
    expect(got.headers["content-range"]).toBe(contentRange);
    const expected = slice ? DATA.subarray(slice[0], slice[1]) : Buffer.alloc(0);
    expect(Number(got.headers["content-length"])).toBe(expected.length);
    expect(got.body.equals(expected)).toBe(true);
    const entry = got.entry;
    expect(entry).toMatchObject({ method: "GET", range: range ?? null, status, bytesSent: expected.length, end: "complete" });
    if (slice) expect(entry.start).toBe(slice[0]);
  });

  it("answers HEAD with the head alone and names JSON as JSON", async () => {
    host.faults([]);
    const head = await logged(FILE, { method: "HEAD", headers: { Range: "bytes=100-" } });
    expect(head).toMatchObject({ status: 206, outcome: "complete" });
    expect(head.headers["content-length"]).toBe(String(SIZE - 100));
    expect(head.headers["accept-ranges"]).toBe("bytes");
    expect(head.body.length).toBe(0);
    expect(head.entry.bytesSent).toBe(0);

    const manifest = await get("/v1/manifest.json", { hostname: "localhost" });
    expect(manifest.status).toBe(200);
    expect(manifest.headers["content-type"]).toBe("application/json");
    expect(manifest.body.toString()).toBe(MANIFEST);
  });

  it.each([
    ["a folder", "/v1"],
    ["a folder with a slash", "/v1/"],
    ["the root", "/"],
    ["a missing file", "/v1/0123456789abcdef/missing.gguf"],
    ["dot segments", "/../secret.txt"],
    ["dot segments inside", "/v1/../../secret.txt"],
    ["encoded dots", "/v1/%2e%2e/%2e%2e/secret.txt"],
    ["encoded slashes", "/v1/..%2f..%2fsecret.txt"],
    ["a backslash", "/v1/..%5c..%5csecret.txt"],
    ["a NUL byte", "/v1/manifest.json%00.gguf"],
    ["a link out of the site", "/v1/link"],
    ["bad percent-encoding", "/v1/%zz"],
  ])("refuses %s", async (_name, path) => {
    const got = await get(path);
    expect(got.outcome).toBe("complete");
    expect([400, 404]).toContain(got.status);
    expect(got.body.toString()).not.toContain(SECRET);
    expect(got.body.toString()).not.toContain("manifest");
  });

  it("allows only GET and HEAD", async () => {
    const got = await get(FILE, { method: "POST" });
    expect(got.status).toBe(405);
    expect(got.headers.allow).toBe("GET, HEAD");
  });
});

describe("TLS", () => {
  it("is trusted through the test CA under both names the certificate carries", async () => {
    for (const hostname of ["localhost", "127.0.0.1"]) {
      const got = await get("/v1/manifest.json", { hostname });
      expect(got).toMatchObject({ status: 200, outcome: "complete" });
    }
  });

  it("is refused by a client that trusts only the usual roots", async () => {
    const got = await get("/v1/manifest.json", { ca: null });
    expect(got.outcome).toBe("error");
    expect(got.error).toMatch(/UNABLE_TO_GET_ISSUER_CERT_LOCALLY|UNABLE_TO_VERIFY_LEAF_SIGNATURE|SELF_SIGNED/);
  });

  it("listens on the loopback address only", () => {
    // Listening sockets of this port, from the kernel's own tables: "local-address:port ... state".
    const listening = (table: string) =>
      readFileSync(table, "utf8")
        .split("\n")
        .slice(1)
        .map((line) => line.trim().split(/\s+/))
        .filter((f) => f.length > 3 && f[3] === "0A" && parseInt(f[1]!.split(":")[1]!, 16) === host.port)
        .map((f) => f[1]!.split(":")[0]);
    expect(listening("/proc/net/tcp")).toEqual(["0100007F"]); // 127.0.0.1
    expect(listening("/proc/net/tcp6")).toEqual([]);
  });
});

describe("faults", () => {
  const slice = (a: number, b = SIZE) => DATA.subarray(a, b);

  it("truncates the body after n bytes and closes", async () => {
    host.faults([{ path: FILE, fault: "truncate", afterBytes: 1000 }]);
    const got = await logged(FILE);
    expect(got.status).toBe(200);
    expect(got.headers["content-length"]).toBe(String(SIZE));
    expect(got.outcome).toBe("error");
    expect(got.body.equals(slice(0, 1000))).toBe(true);
    expect(got.entry).toMatchObject({ status: 200, bytesSent: 1000, end: "truncated", faults: ["truncate"] });
  });

  it("flips the byte at a file offset, also inside a range", async () => {
    host.faults([{ path: FILE, fault: "flip", offset: 150_000 }]);
    const got = await logged(FILE, { headers: { Range: "bytes=100000-" } });
    expect(got).toMatchObject({ status: 206, outcome: "complete" });
    const expected = Buffer.from(slice(100_000));
    expected[50_000]! ^= 0xff;
    expect(got.body.equals(expected)).toBe(true);
    expect(got.body.equals(slice(100_000))).toBe(false);
    // A range that ends before the offset is untouched.
    const before = await logged(FILE, { headers: { Range: "bytes=0-149999" } });
    expect(before.body.equals(slice(0, 150_000))).toBe(true);
  });

  it("ignores Range and sends the whole file with 200", async () => {
    host.faults([{ path: FILE, fault: "ignore_range" }]);
    const got = await logged(FILE, { headers: { Range: "bytes=100-" } });
    expect(got).toMatchObject({ status: 200, outcome: "complete" });
    expect(got.headers["content-range"]).toBeUndefined();
    expect(got.body.equals(DATA)).toBe(true);
  });

  it.each<[string, Partial<FaultRule>, string]>([
    ["shifted by one", {}, `bytes 101-${SIZE - 1}/${SIZE}`],
    ["shifted by a chosen amount", { shift: -100 }, `bytes 0-${SIZE - 1}/${SIZE}`],
    ["given word for word", { contentRange: "bytes 100-199/999" }, "bytes 100-199/999"],
  ])("sends a wrong Content-Range: %s", async (_name, options, contentRange) => {
    host.faults([{ path: FILE, fault: "wrong_content_range", ...options }]);
    const got = await logged(FILE, { headers: { Range: "bytes=100-" } });
    expect(got).toMatchObject({ status: 206, outcome: "complete" });
    expect(got.headers["content-range"]).toBe(contentRange);
    expect(got.body.equals(slice(100))).toBe(true);
  });

  it("serves different bytes of the same size, as a file changed between runs", async () => {
    host.faults([{ path: FILE, fault: "changed", from: 120_000 }]);
    const got = await logged(FILE);
    expect(got).toMatchObject({ status: 200, outcome: "complete" });
    expect(got.body.length).toBe(SIZE);
    expect(got.body.subarray(0, 120_000).equals(slice(0, 120_000))).toBe(true);
    for (const at of [120_000, 150_000, SIZE - 1]) expect(got.body[at]).not.toBe(DATA[at]);
  });

  it("stalls after the head", async () => {
    host.faults([{ path: FILE, fault: "stall", afterBytes: 500 }]);
    const got = await logged(FILE, { idleMs: 600 });
    expect(got.status).toBe(200);
    expect(got.outcome).toBe("idle");
    expect(got.body.equals(slice(0, 500))).toBe(true);
    expect(got.entry).toMatchObject({ status: 200, bytesSent: 500, end: "stalled" });
  });

  it.each([
    ["a malformed head, then a close", { text: "HTTP/1.1 2OO Fine\r\nContent-Length: many\r\n\r\n", close: true }, true],
    ["an interim answer, then silence", { text: "HTTP/1.1 100 Continue\r\n\r\n" }, false],
  ])("writes raw bytes in place of an answer: %s", async (_name, rule, closes) => {
    host.faults([{ path: FILE, fault: "raw", ...rule }]);
    const before = host.log().length;
    // A plain TLS socket: node's HTTP client would refuse the malformed head before showing it.
    const got = await new Promise<{ text: string; ended: boolean }>((resolve, reject) => {
      const socket = tlsConnect({ host: "127.0.0.1", port: host.port, servername: "localhost", ca: host.caPem }, () => {
        socket.write(`GET ${FILE} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
      });
      let text = "";
      const timer = setTimeout(() => {
        socket.destroy();
        resolve({ text, ended: false });
      }, 800);
      socket.setEncoding("utf8").on("data", (d: string) => (text += d));
      socket.on("end", () => {
        clearTimeout(timer);
        resolve({ text, ended: true });
      });
      socket.on("error", reject);
    });
    expect(got).toEqual({ text: rule.text, ended: closes });
    const entry = await host.waitForLog((e) => e.path === FILE && e.faults.includes("raw"), { after: before });
    expect(entry).toMatchObject({ status: null, bytesSent: rule.text.length, end: closes ? "truncated" : "stalled" });
  });

  it("stalls before the head", async () => {
    host.faults([{ path: FILE, fault: "stall", beforeHead: true }]);
    const got = await logged(FILE, { idleMs: 600 });
    expect(got).toMatchObject({ status: null, outcome: "idle" });
    expect(got.entry).toMatchObject({ status: null, bytesSent: 0, end: "stalled" });
  });

  it("drips the body at the given rate", async () => {
    host.faults([{ path: FILE, fault: "drip", bytesPerSecond: 20_000 }]);
    const got = await logged(FILE, { headers: { Range: "bytes=0-9999" } });
    expect(got).toMatchObject({ status: 206, outcome: "complete" });
    expect(got.body.equals(slice(0, 10_000))).toBe(true);
    // 10 000 bytes at 20 000 per second: half a second, in tenths.
    expect(got.ms).toBeGreaterThanOrEqual(400);
    expect(got.ms).toBeLessThan(2500);
  });

  it("resets the connection at the same file offset every time", async () => {
    host.faults([{ path: FILE, fault: "reset", atByte: 50_000 }]);
    const first = await logged(FILE);
    expect(first.outcome).toBe("error");
    expect(first.error).toBe("ECONNRESET");
    expect(first.body.length).toBeLessThanOrEqual(50_000);
    expect(first.body.equals(slice(0, first.body.length))).toBe(true);
    expect(first.entry).toMatchObject({ bytesSent: 50_000, end: "reset" });

    const resumed = await logged(FILE, { headers: { Range: "bytes=40000-" } });
    expect(resumed.outcome).toBe("error");
    expect(resumed.entry).toMatchObject({ start: 40_000, bytesSent: 10_000, end: "reset" });

    const atTheByte = await logged(FILE, { headers: { Range: "bytes=50000-" } });
    expect(atTheByte.outcome).toBe("error");
    expect(atTheByte.body.length).toBe(0);

    const past = await logged(FILE, { headers: { Range: "bytes=50001-" } });
    expect(past).toMatchObject({ status: 206, outcome: "complete" });
    expect(past.body.equals(slice(50_001))).toBe(true);
  });

  it("redirects n times, then serves the file", async () => {
    host.faults([{ path: FILE, fault: "redirect", hops: 3 }]);
    let path = FILE;
    const locations: string[] = [];
    let got = await get(path);
    while (got.status === 302 && locations.length < 10) {
      const next = new URL(got.headers.location!);
      expect(next.origin).toBe(`https://127.0.0.1:${host.port}`);
      locations.push(next.pathname);
      path = next.pathname;
      got = await get(path, { headers: { Range: "bytes=5-" } });
    }
    expect(locations).toHaveLength(3);
    expect(got).toMatchObject({ status: 206, outcome: "complete" });
    expect(got.body.equals(slice(5))).toBe(true);
  });

  it("redirects in a loop without end", async () => {
    host.faults([{ path: FILE, fault: "redirect_loop", first: 1 }]);
    let got = await get(FILE);
    const seen = new Set<string>();
    for (let i = 0; i < 12; i++) {
      expect(got.status).toBe(302);
      const next = new URL(got.headers.location!).pathname;
      seen.add(next);
      got = await get(next);
    }
    expect(got.status).toBe(302);
    expect(seen.size).toBe(2);
  });

  it.each([
    ["another host", "https://models.elsewhere.test/v1/file.gguf"],
    ["plain http", "http://localhost:8443/v1/file.gguf"],
  ])("redirects to %s", async (_name, location) => {
    host.faults([{ path: FILE, fault: "redirect", location, status: 301 }]);
    const got = await get(FILE);
    expect(got.status).toBe(301);
    expect(got.headers.location).toBe(location);
  });

  it.each([404, 500, 503])("answers %i for the first n requests, then serves", async (status) => {
    host.faults([{ path: FILE, fault: "status", status, first: 2 }]);
    expect((await logged(FILE)).status).toBe(status);
    expect((await logged(FILE)).status).toBe(status);
    const third = await logged(FILE);
    expect(third.status).toBe(200);
    expect(third.body.equals(DATA)).toBe(true);
    expect(third.entry.n).toBe(3);
  });

  it("answers a status always, and only for the request numbers named", async () => {
    host.faults([{ path: FILE, fault: "status", status: 503 }]);
    for (let i = 0; i < 3; i++) expect((await get(FILE)).status).toBe(503);
    host.faults([{ path: FILE, fault: "status", status: 500, requests: [2] }]);
    expect((await get(FILE, { method: "HEAD" })).status).toBe(200);
    expect((await get(FILE, { method: "HEAD" })).status).toBe(500);
    expect((await get(FILE, { method: "HEAD" })).status).toBe(200);
  });

  it("sends the body chunked, without Content-Length", async () => {
    host.faults([{ path: FILE, fault: "chunked" }]);
    const got = await logged(FILE);
    expect(got).toMatchObject({ status: 200, outcome: "complete" });
    expect(got.headers["content-length"]).toBeUndefined();
    expect(got.headers["transfer-encoding"]).toBe("chunked");
    expect(got.body.equals(DATA)).toBe(true);
  });

  it("answers in short 206 pieces with a correct Content-Range, so the file comes in several requests", async () => {
    host.faults([{ path: FILE, fault: "short", maxBytes: 65_536 }]);
    const pieces: Buffer[] = [];
    let have = 0;
    const ranges: string[] = [];
    while (have < SIZE && ranges.length < 10) {
      const got = await logged(FILE, { headers: have > 0 ? { Range: `bytes=${have}-` } : {} });
      expect(got).toMatchObject({ status: 206, outcome: "complete" });
      ranges.push(got.headers["content-range"]!);
      pieces.push(got.body);
      have += got.body.length;
    }
    expect(ranges).toEqual([
      `bytes 0-65535/${SIZE}`,
      `bytes 65536-131071/${SIZE}`,
      `bytes 131072-196607/${SIZE}`,
      `bytes 196608-${SIZE - 1}/${SIZE}`,
    ]);
    expect(Buffer.concat(pieces).equals(DATA)).toBe(true);
  });

  it("serves the manifest from a given file instead of the site's", async () => {
    host.faults([{ path: "/v1/manifest.json", fault: "serve_file", file: join(work, "other-manifest.json") }]);
    const got = await get("/v1/manifest.json");
    expect(got.status).toBe(200);
    expect(got.body.toString()).toBe(OTHER_MANIFEST);
    expect(got.headers["content-type"]).toBe("application/json");
    // Other paths keep the site's files.
    expect((await get(FILE, { headers: { Range: "bytes=0-3" } })).body.equals(slice(0, 4))).toBe(true);
  });

  it("combines a flip with short answers and applies a rule for every path", async () => {
    host.faults([
      { path: "*", fault: "short", maxBytes: 1000 },
      { path: FILE, fault: "flip", offset: 1500 },
    ]);
    const got = await logged(FILE, { headers: { Range: "bytes=1000-" } });
    expect(got.headers["content-range"]).toBe(`bytes 1000-1999/${SIZE}`);
    const expected = Buffer.from(slice(1000, 2000));
    expected[500]! ^= 0xff;
    expect(got.body.equals(expected)).toBe(true);
    expect(got.entry.faults).toEqual(["short", "flip"]);
  });

  it("reads the rules again for every request and refuses a rule it does not know", async () => {
    host.faults([{ path: FILE, fault: "status", status: 404 }]);
    expect((await get(FILE, { method: "HEAD" })).status).toBe(404);
    host.faults([]);
    expect((await get(FILE, { method: "HEAD" })).status).toBe(200);
    host.faults([{ path: FILE, fault: "explode" as FaultRule["fault"] }]);
    const got = await get(FILE);
    expect(got.status).toBe(500);
    expect(got.body.toString()).toContain('unknown fault "explode"');
    host.faults([{ path: FILE, fault: "serve_file", file: "no-such-file.json" }]);
    const missing = await get(FILE);
    expect(missing.status).toBe(500);
    expect(missing.body.toString()).toContain("serve_file names no file");
    host.faults([]);
  });
});

describe("the test helper's lock on a fixed port", () => {
  const freePort = () =>
    new Promise<number>((resolvePort) => {
      const s = createNetServer().listen(0, "127.0.0.1", () => {
        const { port } = s.address() as AddressInfo;
        s.close(() => resolvePort(port));
      });
    });

  it("makes a second host on the same port wait until the first one stops", async () => {
    const port = await freePort();
    const options = { site: host.site, tls: host.tls, port };
    const first = await startDistHost(options);
    let secondUp = false;
    const second = startDistHost(options).then((h) => {
      secondUp = true;
      return h;
    });
    await new Promise((r) => setTimeout(r, 400));
    expect(secondUp).toBe(false);
    expect((await get("/v1/manifest.json", { port })).status).toBe(200);
    await first.stop();
    const next = await second;
    try {
      expect(next.port).toBe(port);
      expect((await get("/v1/manifest.json", { port })).status).toBe(200);
    } finally {
      await next.stop();
    }
  });

  it("takes over a lock whose owner is gone, and gives up on a live one after its timeout", async () => {
    const port = await freePort();
    const lock = join(tmpdir(), `velmora-dist-host-${port}.lock`);
    const gone = spawnSync(process.execPath, ["-e", "process.stdout.write(String(process.pid))"], { encoding: "utf8" });
    mkdirSync(lock);
    writeFileSync(join(lock, "pid"), gone.stdout);
    const taken = await startDistHost({ site: host.site, tls: host.tls, port, lockTimeoutMs: 2000 });
    try {
      expect(readFileSync(join(lock, "pid"), "utf8")).toBe(String(process.pid));
    } finally {
      await taken.stop();
    }
    expect(existsSync(lock)).toBe(false);

    mkdirSync(lock);
    writeFileSync(join(lock, "pid"), String(process.ppid)); // alive for as long as this test runs
    try {
      await expect(startDistHost({ site: host.site, tls: host.tls, port, lockTimeoutMs: 300 })).rejects.toThrow(/stayed locked by process/);
    } finally {
      rmSync(lock, { recursive: true, force: true });
    }
  });
});
