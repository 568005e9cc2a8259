import { readFileSync, readdirSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import type { DownloadFile } from "../manifest-types";
import { createHarness, fileFor, makeBytes, type Harness } from "./test-support/harness";
import { pieces, rangeReply, type Step } from "./test-support/scripted-http";
import type { DownloadSnapshot } from "./types";

let h: Harness;
afterEach(() => h?.cleanup());

const json = (path: string) => JSON.parse(readFileSync(path, "utf8")) as unknown;
const sidecarOf = (f: DownloadFile, completedBytes: number) => ({ size: f.sizeBytes, sha256: f.sha256, completedBytes });

const SIZE = 20_000;
const bytes = makeBytes(SIZE);
const file = fileFor("velmora-a.gguf", bytes);

/** A body that sends 1000 bytes a second from `start`, then goes silent after `count` pieces. */
function slowBody(h: Harness, start: number, count = Infinity): Step[] {
  const steps: Step[] = [];
  let n = 0;
  for (const p of pieces(bytes, start, SIZE, 1000)) {
    if (n++ >= count) {
      steps.push({ stall: true });
      break;
    }
    if (n > 1) steps.push({ wait: () => h.clock.sleep(1000) });
    steps.push(p);
  }
  return steps;
}

describe("network policy", () => {
  it("a metered connection pauses the file until an unmetered one appears, within one poll", async () => {
    h = createHarness();
    h.serve(file, bytes);
    h.setNetwork({ type: "wifi", metered: true });
    h.manager.start([file]);
    await h.settle();
    expect(h.file(file.name)).toMatchObject({ status: "paused", pausedReason: "network_policy" });
    expect(h.http.requests).toEqual([]);
    await h.advance(7000);
    expect(h.file(file.name)!.status).toBe("paused");
    h.setNetwork({ type: "ethernet", metered: false });
    await h.runUntil(() => h.file(file.name)!.status !== "paused");
    expect(h.clock.now()).toBeLessThanOrEqual(7000 + 5000);
    await h.idle();
    expect(h.file(file.name)!.status).toBe("ready");
  });

  it("setAllowCellular(true) resumes a metered pause at once", async () => {
    h = createHarness();
    h.serve(file, bytes);
    h.setNetwork({ type: "unknown", metered: false });
    h.manager.start([file]);
    await h.settle();
    expect(h.file(file.name)!.pausedReason).toBe("network_policy");
    h.manager.setAllowCellular(true);
    await h.settle();
    expect(h.file(file.name)!.status).not.toBe("paused");
    await h.idle();
    expect(h.file(file.name)!.status).toBe("ready");
    expect(h.http.requests[0]!.at).toBe(0);
  });

  it("no connection pauses with its own reason", async () => {
    h = createHarness();
    h.setNetwork({ type: "none", metered: false });
    h.manager.start([file]);
    await h.settle();
    expect(h.file(file.name)).toMatchObject({ status: "paused", pausedReason: "no_network", error: null });
  });

  it.each([
    [{ type: "none", metered: false }, "There is no network connection."],
    [{ type: "wifi", metered: true }, "Downloads are limited to Wi-Fi. Connect to Wi-Fi or allow mobile data."],
  ] as const)("with the fail policy %j fails the file", async (network, message) => {
    h = createHarness({ options: { networkPolicy: "fail" } });
    h.setNetwork(network);
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).error).toEqual({ code: "network_policy", message, details: {} });
  });

  it("a connection that turns metered mid-body pauses the file and keeps its bytes", async () => {
    h = createHarness({ answer: ({ start }) => ({ ...rangeReply(bytes, start), body: slowBody(h, start) }) });
    h.manager.start([file]);
    await h.advance(3000);
    h.setNetwork({ type: "wifi", metered: true });
    await h.runUntil(() => h.file(file.name)!.status === "paused");
    expect(h.clock.now()).toBeLessThanOrEqual(5000);
    const kept = h.file(file.name)!.bytes;
    expect(kept).toBeGreaterThan(0);
    expect(h.file(file.name)!.pausedReason).toBe("network_policy");
    expect(json(h.path(`${file.name}.part.json`))).toEqual(sidecarOf(file, kept));
    h.manager.setAllowCellular(true);
    await h.settle();
    await h.idle();
    expect(h.http.requests.map((r) => r.start)).toEqual([0, kept]);
    expect(h.file(file.name)!.status).toBe("ready");
  });
});

describe("pause, resume and cancel", () => {
  it("pause stops the transfer and keeps .part and sidecar; resume continues from the .part length", async () => {
    h = createHarness({ answer: ({ start }) => ({ ...rangeReply(bytes, start), body: slowBody(h, start) }) });
    h.manager.start([file]);
    await h.advance(2500);
    await h.manager.pause();
    expect(h.file(file.name)).toMatchObject({ status: "paused", pausedReason: "user", bytes: 3000 });
    expect(h.http.requests[0]!.cancelled).toBe(true);
    expect(json(h.path(`${file.name}.part.json`))).toEqual(sidecarOf(file, 3000));
    await h.advance(60_000);
    expect(h.http.requests).toHaveLength(1);
    h.manager.resume();
    await h.idle();
    expect(h.http.requests.map((r) => r.start)).toEqual([0, 3000]);
    expect(h.file(file.name)).toMatchObject({ status: "ready", pausedReason: null });
  });

  it("pause during a back-off wait cuts the wait short", async () => {
    h = createHarness({ answer: () => ({ status: 503 }) });
    h.manager.start([file]);
    await h.settle();
    expect(h.file(file.name)!.nextRetryAtMs).toBe(1000);
    await h.manager.pause(file.name);
    expect(h.file(file.name)).toMatchObject({ status: "paused", nextRetryAtMs: null });
    expect(h.clock.now()).toBe(0);
  });

  it("cancel while a file is being hashed removes .part and sidecar; a ready file is untouched", async () => {
    const ready = fileFor("velmora-r.gguf", makeBytes(300, 3), { priority: 1 });
    h = createHarness({ options: { verifyBlockBytes: 1000 } });
    h.serve(ready, makeBytes(300, 3));
    h.manager.start([ready]);
    await h.idle();
    h.put(`${file.name}.part`, bytes);
    h.put(`${file.name}.part.json`, sidecarOf(file, SIZE));
    // Cancel once the hashing has read three blocks of the file.
    let cancelled: Promise<void> | null = null;
    let reads = 0;
    const readRange = h.fs.readRange.bind(h.fs);
    h.fs.readRange = (path, offset, length) => {
      if (++reads === 3) {
        expect(h.file(file.name)!.status).toBe("verifying");
        cancelled = h.manager.cancel();
      }
      return readRange(path, offset, length);
    };
    await h.manager.recover([file]);
    await h.runUntil(() => cancelled !== null);
    await cancelled;
    expect(h.file(file.name)).toMatchObject({ status: "failed", error: { code: "cancelled", message: "The download was cancelled." } });
    expect((await h.manager.task(file.name)!.done).status).toBe("failed");
    // The hashing stopped part-way.
    expect(reads).toBe(3);
    expect(readdirSync(h.dir).sort()).toEqual([ready.name, `${ready.name}.verified.json`]);
    expect(h.file(ready.name)!.status).toBe("ready");
  });

  it("cancel during a back-off wait ends the file at once and leaves nothing", async () => {
    h = createHarness({ answer: () => ({ status: 503 }) });
    h.manager.start([file]);
    await h.settle();
    await h.manager.cancel(file.name);
    expect(h.file(file.name)).toMatchObject({ status: "failed", error: { code: "cancelled" }, nextRetryAtMs: null });
    expect(readdirSync(h.dir)).toEqual([]);
    expect(h.http.requests).toHaveLength(1);
    let idle = false;
    void h.manager.whenIdle().then(() => (idle = true));
    await h.settle();
    expect(idle).toBe(true);
  });
});

describe("scheduling", () => {
  it("one large file and two small ones run at once; the rest wait for a free place", async () => {
    h = createHarness({ options: { largeFileBytes: 1000 }, answer: () => ({ stallHead: true }) });
    const mk = (name: string, size: number, priority: number) => fileFor(name, makeBytes(size, priority + 1), { priority });
    const files = [mk("velmora-l1.gguf", 5000, 0), mk("velmora-s1.gguf", 500, 1), mk("velmora-s2.gguf", 500, 2), mk("velmora-s3.gguf", 500, 3), mk("velmora-l2.gguf", 5000, 4)];
    h.manager.start(files);
    await h.settle();
    const status = () => Object.fromEntries(h.manager.snapshot().files.map((f) => [f.name.slice(8, 10), f.status]));
    expect(status()).toEqual({ l1: "downloading", s1: "downloading", s2: "downloading", s3: "waiting", l2: "waiting" });
    await h.manager.cancel("velmora-s1.gguf");
    await h.settle();
    expect(status()).toMatchObject({ s1: "failed", s3: "downloading", l2: "waiting" });
    await h.manager.pause("velmora-l2.gguf");
    expect(status()).toMatchObject({ l2: "paused" });
    await h.manager.cancel("velmora-l1.gguf");
    await h.settle();
    expect(status()).toMatchObject({ l1: "failed", l2: "paused" });
    h.manager.resume("velmora-l2.gguf");
    await h.settle();
    expect(status()).toMatchObject({ l2: "downloading" });
  });
});

describe("snapshots", () => {
  it("speed only after the measuring time, with the time left, and none once the data goes quiet", async () => {
    h = createHarness({ answer: ({ start }) => ({ ...rangeReply(bytes, start), body: slowBody(h, start, 10) }) });
    h.manager.start([file]);
    await h.advance(4000);
    expect(h.manager.snapshot().overall).toMatchObject({ bytes: 5000, speedBytesPerSecond: null, etaSeconds: null });
    await h.advance(1000);
    // Six pieces of 1000 bytes in the first five seconds.
    expect(h.manager.snapshot().overall).toMatchObject({ bytes: 6000, speedBytesPerSecond: 1200, etaSeconds: Math.ceil(14_000 / 1200), percent: 30 });
    await h.advance(11_999);
    // The last byte came at 9 s; 7999 ms of quiet still shows a speed.
    expect(h.manager.snapshot().overall.speedBytesPerSecond).toBe(300);
    await h.advance(1);
    expect(h.manager.snapshot().overall).toMatchObject({ bytes: 10_000, speedBytesPerSecond: null, etaSeconds: null });
    expect(h.file(file.name)!.quietMs).toBe(8000);
  });

  it("percent stays at 99 until the file is verified", async () => {
    h = createHarness();
    h.put(file.name, bytes);
    const seen: DownloadSnapshot[] = [];
    h.manager.subscribe((s) => seen.push(s));
    await h.manager.recover([file]);
    await h.idle();
    const checking = seen.find((s) => s.files[0]!.status === "verifying");
    expect(checking!.overall).toMatchObject({ bytes: SIZE, totalBytes: SIZE, percent: 99 });
    expect(checking!.active).toBe(true);
    expect(seen[seen.length - 1]!.overall).toMatchObject({ percent: 100 });
    expect(seen[seen.length - 1]!.active).toBe(false);
  });

  it("notifications are limited to one per interval, except status changes, and a failing listener stops nothing", async () => {
    h = createHarness({ answer: ({ start }) => rangeReply(bytes, start, 100) });
    const seen: DownloadSnapshot[] = [];
    h.manager.subscribe(() => {
      throw new Error("broken screen");
    });
    h.manager.subscribe((s) => seen.push(s));
    const [handle] = h.manager.start([file]);
    await h.idle();
    expect((await handle!.done).status).toBe("ready");
    // 200 pieces arrived in the same millisecond; only status changes got through.
    expect(seen.map((s) => s.files[0]!.status)).toEqual(["waiting", "downloading", "verifying", "ready"]);
  });

  it("a ticker reports every second while a file is active, until dispose", async () => {
    h = createHarness({ answer: () => ({ stallHead: true }) });
    let calls = 0;
    h.manager.subscribe(() => (calls += 1));
    h.manager.start([file]);
    await h.settle();
    const before = calls;
    await h.advance(3000);
    expect(calls - before).toBe(3);
    h.manager.dispose();
    await h.advance(3000);
    expect(calls - before).toBe(3);
  });

  it("files are listed by priority, then by when they were added", async () => {
    h = createHarness({ answer: () => ({ stallHead: true }) });
    const a = fileFor("velmora-x.gguf", makeBytes(10), { priority: 2 });
    const b = fileFor("velmora-y.gguf", makeBytes(10), { priority: 1 });
    const c = fileFor("velmora-z.gguf", makeBytes(10), { priority: 1 });
    h.manager.start([a, b]);
    h.manager.start([c]);
    expect(h.manager.snapshot().files.map((f) => f.name)).toEqual([b.name, c.name, a.name]);
  });
});
