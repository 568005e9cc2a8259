#!/usr/bin/env node
// The development model distribution host: serves a publisher's site folder over HTTPS on
// 127.0.0.1 only, with byte ranges, one JSON line per request, and scripted faults for tests.
//
//   node tools/dist-host/dist-host.mjs --site <dir> --tls <dir> [--port N] [--faults <file.json>] [--log <file.jsonl>]
//
// --tls names the folder with server-key.pem and server-cert.pem (tools/publisher makes them).
// --port 0 takes a free port. Prints "dist-host listening on https://localhost:PORT/" when
// ready and runs until SIGTERM or SIGINT. Without --log the request lines go to stdout.
//
// Faults: the file is read again for every request, so a test can change it between
// requests. It holds an array of rules (or {"rules": [...]}); every rule whose "path" is the
// request's path (or "*") and whose request filter matches applies. Requests are numbered
// per path from 1, counting again from 1 whenever the file's content changes. Filters:
// "requests": [numbers] or "first": n (requests 1 to n); none means every request.
//
//   {"fault": "status", "status": 503}                 answer with that status
//   {"fault": "redirect", "hops": n}                   n redirects, then the file (default 1)
//   {"fault": "redirect", "location": "http://…"}      one redirect to that URL (another host, http:)
//   {"fault": "redirect_loop"}                          redirects that never end
//   {"fault": "stall", "beforeHead": true}             accept the request and say nothing
//   {"fault": "stall", "afterBytes": n}                head and n body bytes, then silence
//   {"fault": "truncate", "afterBytes": n}             close the connection after n body bytes
//   {"fault": "reset", "atByte": n}                    TCP reset when the body reaches file offset n
//   {"fault": "flip", "offset": n}                     invert the byte at file offset n
//   {"fault": "changed", "from": n}                    different bytes from file offset n on (same size)
//   {"fault": "drip", "bytesPerSecond": n}             send the body slowly
//   {"fault": "ignore_range"}                          200 with the whole file, whatever Range says
//   {"fault": "wrong_content_range", "shift": n}       206 whose Content-Range starts n bytes off (default 1)
//   {"fault": "wrong_content_range", "contentRange": "bytes …"}   or says exactly this
//   {"fault": "chunked"}                               no Content-Length, chunked transfer
//   {"fault": "short", "maxBytes": n}                  206 answers of at most n bytes, correct Content-Range
//   {"fault": "serve_file", "file": "bad-manifest.json"}  these bytes instead of the site's (relative
//                                                      to the faults file)
//   {"fault": "raw", "text": "HTTP/1.1 100 Continue\r\n\r\n", "close": false}
//                                                      these bytes on the connection instead of an
//                                                      answer (a malformed head, an interim answer
//                                                      and nothing after it), then silence or a close
//
// "status", "redirect", "redirect_loop", "raw" and a "stall" before the head decide the answer on
// their own (the first such rule wins); the others combine.
import { appendFileSync, readFileSync, realpathSync, statSync } from "node:fs";
import { open } from "node:fs/promises";
import { STATUS_CODES } from "node:http";
import { createServer } from "node:https";
import { dirname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const FAULT_KINDS = new Set([
  "status", "redirect", "redirect_loop", "stall", "truncate", "reset", "flip", "changed", "drip",
  "ignore_range", "wrong_content_range", "chunked", "short", "serve_file", "raw",
]);
const DECIDING = new Set(["status", "redirect", "redirect_loop", "raw"]);
const PIECE = 64 * 1024;

class UsageError extends Error {}

function parseArgs(argv) {
  const usage = "usage: node tools/dist-host/dist-host.mjs --site <dir> --tls <dir> [--port N] [--faults <file.json>] [--log <file.jsonl>]";
  const args = { port: 8443 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if (!["--site", "--tls", "--port", "--faults", "--log"].includes(a) || v === undefined) throw new UsageError(`unexpected argument: ${a}\n${usage}`);
    args[a.slice(2)] = v;
    i++;
  }
  if (!args.site || !args.tls) throw new UsageError(usage);
  const port = Number(args.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new UsageError(`--port must be a port number, got "${args.port}"`);
  return { ...args, port };
}

// ---- faults ----

/** Reads the rules; a missing file means none. Throws on a file that is not valid rules. */
function readRules(file) {
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return { text: "", rules: [] };
    throw e;
  }
  const value = text.trim() === "" ? [] : JSON.parse(text);
  const rules = Array.isArray(value) ? value : value?.rules;
  if (!Array.isArray(rules)) throw new Error("the faults file must hold an array of rules or {\"rules\": [...]}");
  for (const r of rules) {
    if (typeof r !== "object" || r === null || typeof r.path !== "string") throw new Error(`a fault rule needs a "path": ${JSON.stringify(r)}`);
    if (!FAULT_KINDS.has(r.fault)) throw new Error(`unknown fault "${r.fault}"`);
  }
  return { text, rules };
}

function ruleMatches(rule, path, n) {
  if (rule.path !== "*" && rule.path !== path) return false;
  if (Array.isArray(rule.requests) && !rule.requests.includes(n)) return false;
  if (typeof rule.first === "number" && n > rule.first) return false;
  return true;
}

/** What the matching rules do to one answer. */
function planOf(rules, faultsDir) {
  const plan = { kinds: rules.map((r) => r.fault), flips: [] };
  for (const r of rules) {
    if (DECIDING.has(r.fault) || (r.fault === "stall" && r.beforeHead)) {
      plan.decide ??= r;
      continue;
    }
    switch (r.fault) {
      case "stall":
        plan.stallAfter = Math.min(plan.stallAfter ?? Infinity, r.afterBytes ?? 0);
        break;
      case "truncate":
        plan.truncateAfter = Math.min(plan.truncateAfter ?? Infinity, r.afterBytes ?? 0);
        break;
      case "reset":
        plan.resetAt = r.atByte ?? 0;
        break;
      case "flip":
        plan.flips.push(r.offset ?? 0);
        break;
      case "changed":
        plan.changedFrom = r.from ?? 0;
        break;
      case "drip":
        plan.bytesPerSecond = Math.max(1, r.bytesPerSecond ?? 1024);
        break;
      case "ignore_range":
        plan.ignoreRange = true;
        break;
      case "wrong_content_range":
        plan.wrongRange = r;
        break;
      case "chunked":
        plan.chunked = true;
        break;
      case "short":
        plan.maxBytes = Math.max(1, r.maxBytes ?? 1);
        break;
      case "serve_file":
        plan.file = resolve(faultsDir, String(r.file));
        break;
    }
  }
  return plan;
}

// ---- paths and ranges ----

/**
 * The file under the site for a decoded request path, or null. Every segment must be a plain
 * name, and the real path (links resolved) must stay inside the site.
 */
function siteFile(root, path) {
  if (!path.startsWith("/") || path.includes("\\") || path.includes("\0")) return null;
  const segments = path.slice(1).split("/");
  if (segments.some((s) => s === "" || s === "." || s === "..")) return null;
  let real;
  try {
    real = realpathSync(join(root, ...segments));
  } catch {
    return null;
  }
  if (!real.startsWith(root + sep)) return null;
  try {
    return statSync(real).isFile() ? real : null;
  } catch {
    return null;
  }
}

/**
 * One byte range from a Range header: {start, end} (end inclusive), "unsatisfiable", or null
 * for no usable header (which is ignored, as HTTP allows).
 */
export function parseRange(header, size) {
  if (typeof header !== "string") return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === "" && m[2] === "")) return null;
  if (m[1] === "") {
    const suffix = Number(m[2]);
    if (suffix === 0) return "unsatisfiable";
    return size === 0 ? "unsatisfiable" : { start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  if (m[2] !== "" && Number(m[2]) < start) return null;
  if (start >= size) return "unsatisfiable";
  const end = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
  return { start, end };
}

// ---- the server ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function contentType(path) {
  return path.endsWith(".json") ? "application/json" : "application/octet-stream";
}

export function startServer({ site, tls, port, faults, log }) {
  const root = realpathSync(resolve(site));
  const faultsDir = faults ? dirname(resolve(faults)) : root;
  const counts = new Map();
  let lastFaultsText = "";
  const sockets = new Set();
  let listeningPort = port;

  const writeLog = (entry) => {
    const line = `${JSON.stringify(entry)}\n`;
    if (log) appendFileSync(log, line);
    else process.stdout.write(line);
  };

  const server = createServer(
    { key: readFileSync(join(tls, "server-key.pem")), cert: readFileSync(join(tls, "server-cert.pem")) },
    (req, res) => {
      handle(req, res).catch((e) => {
        process.stderr.write(`dist-host: ${e.stack ?? e}\n`);
        if (!res.headersSent) {
          res.writeHead(500, { "Content-Type": "text/plain" });
          res.end("internal error\n");
        } else {
          res.destroy();
        }
      });
    },
  );
  server.on("secureConnection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  // Lets a test's TLS failure (an untrusted CA) pass without noise on stderr.
  server.on("tlsClientError", () => {});

  async function handle(req, res) {
    const began = Date.now();
    const entry = { n: 0, method: req.method, path: null, range: req.headers.range ?? null, status: 0, bytesSent: 0, start: null, end: null, faults: [], ms: 0 };
    res.on("close", () => {
      entry.status = res.headersSent ? res.statusCode : null;
      entry.end ??= res.writableFinished ? "complete" : "aborted";
      entry.ms = Date.now() - began;
      writeLog(entry);
    });
    const plain = (status, text, headers = {}) => {
      const body = Buffer.from(text);
      res.writeHead(status, { "Content-Type": "text/plain", "Content-Length": body.length, ...headers });
      res.end(req.method === "HEAD" ? undefined : body);
    };

    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "https://localhost").pathname);
    } catch {
      return plain(400, "bad request path\n");
    }
    entry.path = path;

    let rules = [];
    if (faults) {
      let read;
      try {
        read = readRules(faults);
      } catch (e) {
        entry.faults = ["unreadable"];
        return plain(500, `dist-host: the faults file cannot be used: ${e.message}\n`);
      }
      if (read.text !== lastFaultsText) {
        lastFaultsText = read.text;
        counts.clear();
      }
      rules = read.rules;
    }
    const n = (counts.get(path) ?? 0) + 1;
    counts.set(path, n);
    entry.n = n;

    if (req.method !== "GET" && req.method !== "HEAD") return plain(405, "only GET and HEAD\n", { Allow: "GET, HEAD" });
    const origin = `https://${req.headers.host ?? `localhost:${listeningPort}`}`;

    // The hops of a redirect chain or loop land here; they carry no faults of their own.
    const hop = /^\/__(hop|loop)\/(\d+)(\/.*)$/.exec(path);
    if (hop) {
      const k = Number(hop[2]);
      const rest = hop[3];
      if (hop[1] === "loop") return plain(302, "redirect\n", { Location: `${origin}/__loop/${k === 1 ? 2 : 1}${rest}` });
      if (k > 0) return plain(302, "redirect\n", { Location: `${origin}/__hop/${k - 1}${rest}` });
      const target = siteFile(root, rest);
      if (!target) return plain(404, "not found\n");
      return serveFile(req, res, entry, target, { kinds: [], flips: [] });
    }

    const matching = rules.filter((r) => ruleMatches(r, path, n));
    const plan = planOf(matching, faultsDir);
    entry.faults = plan.kinds;
    const decide = plan.decide;
    if (decide) {
      switch (decide.fault) {
        case "status": {
          const status = Number(decide.status ?? 500);
          return plain(status, `${status} ${STATUS_CODES[status] ?? ""}\n`);
        }
        case "redirect": {
          const location = decide.location ?? `${origin}/__hop/${Math.max(1, decide.hops ?? 1) - 1}${path}`;
          return plain(decide.status ?? 302, "redirect\n", { Location: location });
        }
        case "redirect_loop":
          return plain(302, "redirect\n", { Location: `${origin}/__loop/1${path}` });
        case "stall":
          entry.end = "stalled";
          return; // the answer never comes; the client gives up or the host stops
        case "raw": {
          const text = String(decide.text ?? "");
          entry.bytesSent = Buffer.byteLength(text);
          entry.end = decide.close ? "truncated" : "stalled";
          // Straight onto the TLS stream: Node's own response writer only speaks well-formed HTTP.
          req.socket.write(text);
          if (decide.close) req.socket.end();
          return;
        }
      }
    }
    if (plan.file !== undefined && !statSync(plan.file, { throwIfNoEntry: false })?.isFile()) {
      return plain(500, `dist-host: serve_file names no file: ${plan.file}\n`);
    }
    const file = plan.file ?? siteFile(root, path);
    if (!file) return plain(404, "not found\n");
    return serveFile(req, res, entry, file, plan);
  }

  async function serveFile(req, res, entry, file, plan) {
    const size = statSync(file).size;
    const range = plan.ignoreRange ? null : parseRange(req.headers.range, size);
    if (range === "unsatisfiable") {
      res.writeHead(416, { "Content-Range": `bytes */${size}`, "Content-Length": 0 });
      return res.end();
    }
    const start = range ? range.start : 0;
    let end = range ? range.end : size - 1; // inclusive
    let status = range ? 206 : 200;
    if (plan.maxBytes !== undefined && end - start + 1 > plan.maxBytes) {
      end = start + plan.maxBytes - 1;
      status = 206;
    }
    const headers = { "Content-Type": contentType(file), "Cache-Control": "no-store" };
    if (!plan.ignoreRange) headers["Accept-Ranges"] = "bytes";
    if (status === 206) headers["Content-Range"] = `bytes ${start}-${end}/${size}`;
    if (plan.wrongRange) {
      status = 206;
      const shift = plan.wrongRange.shift ?? 1;
      headers["Content-Range"] = plan.wrongRange.contentRange ?? `bytes ${start + shift}-${end}/${size}`;
    }
    const length = Math.max(0, end - start + 1);
    if (!plan.chunked) headers["Content-Length"] = length;
    res.writeHead(status, headers);
    entry.start = start;
    if (req.method === "HEAD" || length === 0) return res.end();
    res.flushHeaders();

    // Where the body stops early, and how.
    let stopAt = end + 1;
    let how = null;
    const cut = (at, kind) => {
      if (at < stopAt) {
        stopAt = at;
        how = kind;
      }
    };
    if (plan.truncateAfter !== undefined) cut(start + plan.truncateAfter, "truncated");
    if (plan.stallAfter !== undefined) cut(start + plan.stallAfter, "stalled");
    if (plan.resetAt !== undefined && plan.resetAt >= start && plan.resetAt <= end) cut(plan.resetAt, "reset");

    const fh = await open(file, "r");
    try {
      const piece = plan.bytesPerSecond ? Math.max(1, Math.floor(plan.bytesPerSecond / 10)) : PIECE;
      const pauseMs = plan.bytesPerSecond ? (piece * 1000) / plan.bytesPerSecond : 0;
      let at = start;
      let flushed = Promise.resolve();
      while (at < stopAt) {
        if (res.destroyed) return;
        const want = Math.min(piece, stopAt - at);
        const buf = Buffer.alloc(want);
        const { bytesRead } = await fh.read(buf, 0, want, at);
        if (bytesRead === 0) break; // the file shrank under us
        const chunk = buf.subarray(0, bytesRead);
        for (const offset of plan.flips) if (offset >= at && offset < at + bytesRead) chunk[offset - at] ^= 0xff;
        if (plan.changedFrom !== undefined) {
          for (let i = Math.max(0, plan.changedFrom - at); i < bytesRead; i++) chunk[i] ^= 0x5a;
        }
        let drained;
        flushed = new Promise((r) => {
          drained = res.write(chunk, () => r());
        });
        entry.bytesSent += bytesRead;
        at += bytesRead;
        if (!drained) await waitDrain(res);
        if (pauseMs > 0 && at < stopAt) await sleep(pauseMs);
      }
      if (res.destroyed) return;
      if (how === null) return res.end();
      entry.end = how;
      // Let the bytes already written leave before the connection goes.
      await flushed;
    } finally {
      await fh.close();
    }
    const socket = req.socket;
    if (how === "truncated") {
      socket.end();
      setTimeout(() => socket.destroy(), 1000).unref();
    } else if (how === "reset") {
      await sleep(20);
      // The TLS socket sits on the TCP socket; only the latter can send a reset.
      const tcp = socket._parent ?? socket;
      if (typeof tcp.resetAndDestroy === "function") tcp.resetAndDestroy();
      else socket.destroy();
      socket.destroy();
    }
    // "stalled": say nothing more until the client gives up.
  }

  function waitDrain(res) {
    return new Promise((r) => {
      const done = () => {
        res.off("drain", done);
        res.off("close", done);
        r();
      };
      res.on("drain", done);
      res.on("close", done);
    });
  }

  return new Promise((resolveStart, rejectStart) => {
    server.once("error", rejectStart);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", rejectStart);
      listeningPort = server.address().port;
      resolveStart({
        port: listeningPort,
        close: () =>
          new Promise((r) => {
            server.close(() => r());
            for (const s of sockets) s.destroy();
          }),
      });
    });
  });
}

async function main(argv) {
  const args = parseArgs(argv);
  let running;
  try {
    running = await startServer(args);
  } catch (e) {
    if (e.code === "EADDRINUSE") throw new UsageError(`port ${args.port} on 127.0.0.1 is already in use`);
    throw e;
  }
  process.stdout.write(`dist-host listening on https://localhost:${running.port}/\n`);
  const stop = () => {
    running.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`dist-host: ${e instanceof UsageError ? e.message : e.stack ?? e}\n`);
    process.exit(1);
  });
}
