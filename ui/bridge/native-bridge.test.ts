import { describe, it, expect, vi, afterEach } from "vitest";
import { encodeBase64 } from "./base64";
import { NativeBridge, CANCEL_TIMEOUT_MS, getBridge, setBridgeTransport } from "./native-bridge";
import type { EngineLogLine } from "./native-bridge";
import { NativeError } from "./native-error";
import { FakeTransport } from "./test-support/fake-transport";

const text = (s: string) => new TextEncoder().encode(s);
const b64 = (s: string) => encodeBase64(text(s));

function setup() {
  const transport = new FakeTransport();
  const bridge = new NativeBridge(transport);
  return { transport, bridge };
}

async function rejection(p: Promise<unknown>): Promise<NativeError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(NativeError);
    return e as NativeError;
  }
  throw new Error("expected a rejection");
}

async function readText(body: AsyncIterable<Uint8Array>): Promise<string> {
  let out = "";
  const dec = new TextDecoder();
  for await (const c of body) out += dec.decode(c, { stream: true });
  return out;
}

/** Lets queued promise callbacks run. */
const settle = () => new Promise<void>((r) => setTimeout(r, 0));

const DIRS = {
  root: "/r",
  models: "/r/models",
  state: "/r/state",
  attachments: "/r/attachments",
  imports: "/r/imports",
  exports: "/r/exports",
  cache: "/r/cache",
  tmp: "/r/tmp",
  webview: "/r/webview",
};
const SYS = {
  totalMemoryBytes: 16e9,
  availableMemoryBytes: 8e9,
  logicalCores: 8,
  physicalCores: 4,
  cpuBrand: "Cpu",
  cpuFeatures: ["avx2"],
  osName: "Windows 11",
  osVersion: "10.0.22631",
  arch: "x86_64",
};
const PICKED = { name: "a.pdf", path: "/r/imports/0123456789ab-a.pdf", sizeBytes: 10, mimeType: "application/pdf" };
const ENGINE = { id: "chat-1", role: "chat", pid: 42, variant: "haswell", state: "ready" };
const { tmp: _tmp, ...DIRS_WITHOUT_TMP } = DIRS;

describe("call", () => {
  it.each([
    ["a coded string", "edb: no database is open", "edb", "no database is open"],
    ["an Error", new Error("eaccess: path outside the app data"), "eaccess", "path outside the app data"],
    ["the shell's own text", "invalid args `name` for command `db_open`", "unknown", "invalid args `name` for command `db_open`"],
  ])("turns %s rejection into a NativeError", async (_n, value, code, detail) => {
    const { transport, bridge } = setup();
    transport.on("db_open", () => {
      throw value;
    });
    const e = await rejection(bridge.call("db_open", { name: "main", keyHex: "00" }));
    expect([e.code, e.detail]).toEqual([code, detail]);
  });

  it("converts an unrecognised command the same way", async () => {
    const { bridge } = setup();
    const e = await rejection(bridge.call("nope"));
    expect(e.code).toBe("unknown");
  });
});

describe("typed wrappers reject results of the wrong shape", () => {
  type Case = [string, (b: NativeBridge) => Promise<unknown>, string, unknown, string];
  const cases: Case[] = [
    ["fs_read_text number", (b) => b.fsReadText("/r/a"), "fs_read_text", 42, "unexpected result from fs_read_text"],
    ["app_dirs without tmp", (b) => b.appDirs(), "app_dirs", DIRS_WITHOUT_TMP, "unexpected result from app_dirs (tmp)"],
    ["app_dirs not an object", (b) => b.appDirs(), "app_dirs", [DIRS], "unexpected result from app_dirs"],
    ["app_info numeric version", (b) => b.appInfo(), "app_info", { version: 1, platform: "windows", arch: "x86_64" }, "unexpected result from app_info (version)"],
    ["sys_info cpuBrand missing", (b) => b.sysInfo(), "sys_info", { ...SYS, cpuBrand: undefined }, "unexpected result from sys_info (cpuBrand)"],
    ["sys_info memory as text", (b) => b.sysInfo(), "sys_info", { ...SYS, totalMemoryBytes: "16" }, "unexpected result from sys_info (totalMemoryBytes)"],
    ["sys_process_memory infinite", (b) => b.processMemory(), "sys_process_memory", { rssBytes: Infinity, peakRssBytes: 1 }, "unexpected result from sys_process_memory (rssBytes)"],
    ["sys_free_bytes NaN", (b) => b.freeBytes("/r"), "sys_free_bytes", NaN, "unexpected result from sys_free_bytes"],
    ["sys_free_bytes text", (b) => b.freeBytes("/r"), "sys_free_bytes", "12", "unexpected result from sys_free_bytes"],
    ["fs_exists text", (b) => b.fsExists("/r/a"), "fs_exists", "yes", "unexpected result from fs_exists"],
    ["fs_stat size text", (b) => b.fsStat("/r/a"), "fs_stat", { size: "1" }, "unexpected result from fs_stat (size)"],
    ["fs_stat array", (b) => b.fsStat("/r/a"), "fs_stat", [], "unexpected result from fs_stat"],
    ["fs_read_range not text", (b) => b.fsReadRange("/r/a", 0, 4), "fs_read_range", null, "unexpected result from fs_read_range"],
    ["fs_read_range bad base64", (b) => b.fsReadRange("/r/a", 0, 4), "fs_read_range", "QQ=", "unexpected result from fs_read_range"],
    ["fs_list with a number", (b) => b.fsList("/r"), "fs_list", ["a", 1], "unexpected result from fs_list"],
    ["fs_list object", (b) => b.fsList("/r"), "fs_list", {}, "unexpected result from fs_list"],
    ["pick_files path missing", (b) => b.pickFiles({ kind: "document", multiple: true }), "pick_files", [{ ...PICKED, path: undefined }], "unexpected result from pick_files (path)"],
    ["pick_files item not object", (b) => b.pickFiles({ kind: "photo", multiple: false }), "pick_files", ["a"], "unexpected result from pick_files"],
    ["import_dropped sizeBytes text", (b) => b.importDropped(["/x"]), "import_dropped", [{ ...PICKED, sizeBytes: "10" }], "unexpected result from import_dropped (sizeBytes)"],
    ["export_save null", (b) => b.exportSave("a.json", text("{}")), "export_save", null, "unexpected result from export_save"],
    ["secret_get number", (b) => b.secretGet("db-key"), "secret_get", 7, "unexpected result from secret_get"],
    ["db_run without changes", (b) => b.dbRun("UPDATE t SET a=1", []), "db_run", {}, "unexpected result from db_run (changes)"],
    ["db_all row not object", (b) => b.dbAll("SELECT 1", []), "db_all", [{ a: 1 }, 1], "unexpected result from db_all"],
    ["db_all row array", (b) => b.dbAll("SELECT 1", []), "db_all", [[1]], "unexpected result from db_all"],
    ["db_get array", (b) => b.dbGet("SELECT 1", []), "db_get", [], "unexpected result from db_get"],
    ["engine_start variant missing", (b) => b.engineStart({ role: "chat", modelPath: "/m", contextTokens: 4096, threads: 4 }), "engine_start", { id: "chat-1", pid: 1, startedMs: 5 }, "unexpected result from engine_start (variant)"],
    ["engine_status not array", (b) => b.engineStatus(), "engine_status", { engines: [] }, "unexpected result from engine_status"],
    ["engine_status unknown state", (b) => b.engineStatus(), "engine_status", [{ ...ENGINE, state: "dead" }], "unexpected result from engine_status (state)"],
    ["engine_status unknown role", (b) => b.engineStatus(), "engine_status", [{ ...ENGINE, role: "vision" }], "unexpected result from engine_status (role)"],
    ["engine_status exitCode text", (b) => b.engineStatus(), "engine_status", [{ ...ENGINE, state: "exited", exitCode: "1" }], "unexpected result from engine_status (exitCode)"],
    ["net_status metered missing", (b) => b.netStatus(), "net_status", { online: true }, "unexpected result from net_status (metered)"],
  ];
  it.each(cases)("%s", async (_name, run, command, answer, detail) => {
    const { transport, bridge } = setup();
    transport.answer(command, answer);
    const e = await rejection(run(bridge));
    expect(e.code).toBe("badresult");
    expect(e.detail).toBe(detail);
    expect(transport.callsOf(command)).toHaveLength(1);
  });
});

describe("typed wrappers normalise accepted results", () => {
  type Case = [string, (b: NativeBridge) => Promise<unknown>, string, unknown, unknown];
  const cases: Case[] = [
    ["app_dirs keeps exactly the nine folders", (b) => b.appDirs(), "app_dirs", { ...DIRS, extra: 1 }, DIRS],
    ["app_info without engine", (b) => b.appInfo(), "app_info", { version: "1.0.0", platform: "windows", arch: "x86_64" }, { version: "1.0.0", platform: "windows", arch: "x86_64" }],
    ["sys_info keeps string features only", (b) => b.sysInfo(), "sys_info", { ...SYS, cpuFeatures: ["avx2", 3, null, "fma"] }, { ...SYS, cpuFeatures: ["avx2", "fma"] }],
    ["sys_info features not a list", (b) => b.sysInfo(), "sys_info", { ...SYS, cpuFeatures: "avx2" }, { ...SYS, cpuFeatures: [] }],
    ["fs_stat null", (b) => b.fsStat("/r/a"), "fs_stat", null, null],
    ["fs_read_text null", (b) => b.fsReadText("/r/a"), "fs_read_text", null, null],
    ["fs_read_range decodes", (b) => b.fsReadRange("/r/a", 0, 1), "fs_read_range", "QQ==", new Uint8Array([0x41])],
    ["fs_read_range empty", (b) => b.fsReadRange("/r/a", 9, 1), "fs_read_range", "", new Uint8Array(0)],
    ["pick_files mimeType absent", (b) => b.pickFiles({ kind: "document", multiple: false }), "pick_files", [{ ...PICKED, mimeType: undefined }], [{ ...PICKED, mimeType: "" }]],
    ["export_save saved only when exactly true", (b) => b.exportSave("a", text("x")), "export_save", { saved: "true", name: "a" }, { saved: false, name: "a" }],
    ["export_save name absent", (b) => b.exportSave("a", text("x")), "export_save", { saved: true }, { saved: true, name: "" }],
    ["secret_get null", (b) => b.secretGet("db-key"), "secret_get", null, null],
    ["db_get null", (b) => b.dbGet("SELECT 1", []), "db_get", null, null],
    ["engine_status exit code kept", (b) => b.engineStatus(), "engine_status", [ENGINE, { ...ENGINE, id: "embed-2", role: "embed", state: "exited", exitCode: -1073741801 }], [ENGINE, { ...ENGINE, id: "embed-2", role: "embed", state: "exited", exitCode: -1073741801 }]],
    ["engine_status exit code null dropped", (b) => b.engineStatus(), "engine_status", [{ ...ENGINE, state: "exited", exitCode: null }], [{ ...ENGINE, state: "exited" }]],
  ];
  it.each(cases)("%s", async (_name, run, command, answer, expected) => {
    const { transport, bridge } = setup();
    transport.answer(command, answer);
    expect(await run(bridge)).toEqual(expected);
  });
});

describe("typed wrappers send the host's argument keys", () => {
  type Case = [string, (b: NativeBridge) => Promise<unknown>, string, Record<string, unknown>];
  const cases: Case[] = [
    ["fs_append base64", (b) => b.fsAppend("/r/a", text("hi")), "fs_append", { path: "/r/a", dataBase64: "aGk=" }],
    ["fs_read_range", (b) => b.fsReadRange("/r/a", 10, 20), "fs_read_range", { path: "/r/a", offset: 10, length: 20 }],
    ["fs_rename", (b) => b.fsRename("/r/a", "/r/b"), "fs_rename", { from: "/r/a", to: "/r/b" }],
    ["pick_files", (b) => b.pickFiles({ kind: "model", multiple: true }), "pick_files", { kind: "model", multiple: true }],
    ["import_dropped", (b) => b.importDropped(["/x/a.pdf"]), "import_dropped", { paths: ["/x/a.pdf"] }],
    ["export_save", (b) => b.exportSave("chat.md", text("hi")), "export_save", { suggestedName: "chat.md", dataBase64: "aGk=" }],
    ["db_open", (b) => b.dbOpen("main", "ab".repeat(32)), "db_open", { name: "main", keyHex: "ab".repeat(32) }],
    ["db_run", (b) => b.dbRun("INSERT INTO t VALUES (?)", [1]), "db_run", { sql: "INSERT INTO t VALUES (?)", params: [1] }],
    ["secret_set", (b) => b.secretSet("db-key", "v"), "secret_set", { name: "db-key", value: "v" }],
    [
      "engine_start leaves out absent options",
      (b) => b.engineStart({ role: "embed", modelPath: "/m", contextTokens: 2048, threads: 2, extra: ["-np", "1"] }),
      "engine_start",
      { role: "embed", modelPath: "/m", contextTokens: 2048, threads: 2, extra: ["-np", "1"] },
    ],
    [
      "engine_start with every option",
      (b) => b.engineStart({ role: "chat", modelPath: "/m", contextTokens: 4096, threads: 4, projectorPath: "/p", batchTokens: 512, flashAttention: false, extra: [] }),
      "engine_start",
      { role: "chat", modelPath: "/m", contextTokens: 4096, threads: 4, projectorPath: "/p", batchTokens: 512, flashAttention: false, extra: [] },
    ],
  ];
  const answers: Record<string, unknown> = {
    fs_read_range: "",
    pick_files: [],
    import_dropped: [],
    export_save: { saved: false, name: "" },
    db_run: { changes: 1 },
    engine_start: { id: "x-1", pid: 1, variant: "unknown", startedMs: 1 },
  };
  it.each(cases)("%s", async (_name, run, command, args) => {
    const { transport, bridge } = setup();
    transport.answer(command, answers[command] ?? null);
    await run(bridge);
    expect(transport.callsOf(command)).toEqual([args]);
  });
});

describe("subscribe", () => {
  it("shares one subscription per event name", async () => {
    const { transport, bridge } = setup();
    const first = vi.fn();
    const second = vi.fn();
    const a = bridge.subscribe("engine-log", first);
    const b = bridge.subscribe("engine-log", second);
    expect(b).toBe(a);
    await a;
    transport.emit("engine-log", { id: "chat-1", line: "x" });
    expect(transport.listenCalls).toEqual(["engine-log"]);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();
  });

  it("forgets a failed subscription so the next call retries", async () => {
    const { transport, bridge } = setup();
    transport.failListen("net-chunk", "eio: the shell is not ready");
    const e = await rejection(bridge.subscribe("net-chunk", vi.fn()));
    expect([e.code, e.detail]).toEqual(["eio", "the shell is not ready"]);
    const handler = vi.fn();
    await bridge.subscribe("net-chunk", handler);
    transport.emit("net-chunk", 1);
    expect(handler).toHaveBeenCalledWith(1);
    expect(transport.listenCalls).toEqual(["net-chunk", "net-chunk"]);
  });

  it("survives a listen that throws synchronously", async () => {
    const { transport, bridge } = setup();
    transport.listen = () => {
      throw new Error("boom");
    };
    const e = await rejection(bridge.subscribe("drag-over", vi.fn()));
    expect(e.code).toBe("unknown");
  });
});

/** A fake engine_fetch whose body events are scripted by the test. */
function engineHost(head: unknown = { status: 200, contentType: "text/event-stream" }) {
  const { transport, bridge } = setup();
  const cancels: string[] = [];
  transport.answer("engine_fetch", head);
  transport.on("engine_cancel", (args) => {
    cancels.push(String(args.requestId));
    return null;
  });
  const chunk = (requestId: string, payload: Record<string, unknown>) =>
    transport.emit("engine-chunk", { requestId, base64: "", done: false, ...payload });
  return { transport, bridge, cancels, chunk };
}

const FETCH = { id: "chat-1", method: "POST" as const, path: "/v1/chat/completions", bodyJson: "{}" };

describe("streamed calls", () => {
  it("queues chunks that arrive before the command's result", async () => {
    const { transport, bridge, chunk } = engineHost();
    transport.on("engine_fetch", (args) => {
      chunk(String(args.requestId), { base64: b64("early ") });
      return { status: 200, contentType: null };
    });
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("late") });
    chunk("r1", { done: true });
    expect(res.status).toBe(200);
    expect(res.contentType).toBeNull();
    expect(await readText(res.body)).toBe("early late");
    expect(transport.callsOf("engine_fetch")).toEqual([{ ...FETCH, requestId: "r1" }]);
  });

  it("ends with the stream's error after every queued byte was read", async () => {
    const { transport, bridge } = setup();
    transport.answer("net_fetch", { status: 206, contentRange: "bytes 0-9/10", contentLength: 10 });
    const res = await bridge.netFetch({ requestId: "n1", url: "https://models.example/v1/a" });
    transport.emit("net-chunk", { requestId: "n1", base64: b64("01234"), done: false });
    transport.emit("net-chunk", { requestId: "n1", base64: b64("56789"), done: false });
    transport.emit("net-chunk", { requestId: "n1", base64: "", done: true, error: "dropped: the response ended early" });
    const it = res.body[Symbol.asyncIterator]();
    expect(new TextDecoder().decode((await it.next()).value)).toBe("0123456789");
    const e = await rejection(it.next());
    expect([e.code, e.detail]).toEqual(["dropped", "the response ended early"]);
    expect([res.status, res.contentRange, res.contentLength]).toEqual([206, "bytes 0-9/10", 10]);
  });

  it.each([
    ["an error without done also ends it", { error: "dropped: reset" }, "dropped"],
    ["an empty error is no error", { done: true, error: "" }, null],
    ["done must be exactly true", { done: "true" }, "open"],
  ])("%s", async (_name, final, outcome) => {
    const { bridge, chunk } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("a") });
    chunk("r1", final);
    const it = res.body[Symbol.asyncIterator]();
    expect((await it.next()).done).toBe(false);
    if (outcome === "open") {
      const next = it.next();
      chunk("r1", { base64: b64("b"), done: true });
      expect(new TextDecoder().decode((await next).value)).toBe("b");
    } else if (outcome === null) {
      expect((await it.next()).done).toBe(true);
    } else {
      expect((await rejection(it.next())).code).toBe(outcome);
    }
  });

  it("ignores late chunks, unknown ids and malformed payloads", async () => {
    const { transport, bridge, chunk } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    transport.emit("engine-chunk", null);
    transport.emit("engine-chunk", "r1");
    transport.emit("engine-chunk", { requestId: 1, base64: b64("x") });
    chunk("other", { base64: b64("x") });
    chunk("r1", { base64: b64("ok") });
    chunk("r1", { done: true });
    chunk("r1", { base64: b64("late") });
    chunk("r1", { base64: "%%%%" });
    expect(await readText(res.body)).toBe("ok");
  });

  it("ends only the stream whose chunk is not valid base64", async () => {
    const { bridge, chunk } = engineHost();
    const bad = await bridge.engineFetch({ ...FETCH, requestId: "bad" });
    const good = await bridge.engineFetch({ ...FETCH, requestId: "good" });
    chunk("bad", { base64: b64("fine") });
    chunk("bad", { base64: "QQ=Q" });
    chunk("bad", { base64: b64("after"), done: true });
    chunk("good", { base64: b64("still here") });
    chunk("good", { done: true });
    const it = bad.body[Symbol.asyncIterator]();
    expect(new TextDecoder().decode((await it.next()).value)).toBe("fine");
    const e = await rejection(it.next());
    expect([e.code, e.detail]).toEqual(["badresult", "The base64 text has an invalid character at position 2."]);
    expect(await readText(good.body)).toBe("still here");
  });

  it("removes the route when the command fails, so the id can be used again", async () => {
    const { transport, bridge, chunk } = engineHost();
    transport.on("engine_fetch", () => {
      throw "egone: the engine is not running";
    });
    const e = await rejection(bridge.engineFetch({ ...FETCH, requestId: "r1" }));
    expect([e.code, e.detail]).toEqual(["egone", "the engine is not running"]);
    chunk("r1", { base64: b64("stray") });

    transport.answer("engine_fetch", { status: 200, contentType: "application/json" });
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("fresh"), done: true });
    expect(await readText(res.body)).toBe("fresh");
  });

  it("refuses a request id that is still in flight without calling the host", async () => {
    const { transport, bridge, chunk } = engineHost();
    const first = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    const e = await rejection(bridge.engineFetch({ ...FETCH, requestId: "r1" }));
    expect([e.code, e.detail]).toEqual(["invalid_request", "requestId is already in use"]);
    expect(transport.callsOf("engine_fetch")).toHaveLength(1);
    chunk("r1", { base64: b64("mine"), done: true });
    expect(await readText(first.body)).toBe("mine");
  });

  it.each([
    ["a head that is not an object", "OK", "unexpected result from engine_fetch"],
    ["a status that is not a number", { status: "200", contentType: null }, "unexpected result from engine_fetch (status)"],
    ["a content type that is not text", { status: 200, contentType: 5 }, "unexpected result from engine_fetch (contentType)"],
  ])("rejects %s and cancels the stream", async (_name, head, detail) => {
    const { bridge, cancels, chunk } = engineHost(head);
    const e = await rejection(bridge.engineFetch({ ...FETCH, requestId: "r1" }));
    expect([e.code, e.detail]).toEqual(["badresult", detail]);
    expect(cancels).toEqual(["r1"]);
    chunk("r1", { base64: b64("x") }); // route gone: ignored
  });

  it("checks the net_fetch head", async () => {
    const { transport, bridge } = setup();
    transport.answer("net_fetch", { status: 200, contentRange: null, contentLength: "big" });
    transport.answer("net_cancel", null);
    const e = await rejection(bridge.netFetch({ url: "https://h/v1/a" }));
    expect(e.detail).toBe("unexpected result from net_fetch (contentLength)");
    expect(transport.callsOf("net_cancel")).toHaveLength(1);
  });

  it.each([
    [undefined, undefined],
    [0, undefined],
    [1000, 1000],
  ])("net_fetch with rangeStart %s sends %s", async (rangeStart, sent) => {
    const { transport, bridge } = setup();
    transport.answer("net_fetch", { status: 200, contentRange: null, contentLength: null });
    const res = await bridge.netFetch({ url: "https://h/v1/a", rangeStart });
    const args = transport.callsOf("net_fetch")[0] ?? {};
    expect(args.rangeStart).toBe(sent);
    expect("rangeStart" in args).toBe(sent !== undefined);
    expect(typeof args.requestId).toBe("string");
    expect([res.contentRange, res.contentLength]).toEqual([null, null]);
  });
});

describe("cancel", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("runs at most once and ends the body quietly", async () => {
    const { bridge, cancels, chunk } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("unread") });
    const a = res.cancel();
    const b = res.cancel();
    expect(b).toBe(a);
    await a;
    await res.cancel();
    expect(cancels).toEqual(["r1"]);
    chunk("r1", { base64: b64("late"), done: true });
    expect(await readText(res.body)).toBe("");
  });

  it("ignores a failing cancel command", async () => {
    const { transport, bridge } = engineHost();
    transport.on("engine_cancel", () => {
      throw "eio: the task failed: x";
    });
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    await expect(res.cancel()).resolves.toBeUndefined();
    expect(await readText(res.body)).toBe("");
  });

  it("gives up on a hanging cancel command after 3000 ms", async () => {
    vi.useFakeTimers();
    const { transport, bridge, chunk } = engineHost();
    transport.on("engine_cancel", () => new Promise(() => undefined));
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    let done = false;
    const cancelled = res.cancel().then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(CANCEL_TIMEOUT_MS - 1);
    expect(done).toBe(false);
    chunk("r1", { base64: b64("still routed") }); // route lives until the wait ends
    await vi.advanceTimersByTimeAsync(1);
    await cancelled;
    expect(done).toBe(true);
    expect(CANCEL_TIMEOUT_MS).toBe(3000);
    expect(await readText(res.body)).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not leave its timer behind when the host answers at once", async () => {
    vi.useFakeTimers();
    const { bridge } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    await res.cancel();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("is called when the consumer stops reading early", async () => {
    const { bridge, cancels, chunk } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("first") });
    for await (const _ of res.body) break;
    expect(cancels).toEqual(["r1"]);
    chunk("r1", { base64: b64("x"), done: true });
  });

  it("is not called when the stream already finished", async () => {
    const { bridge, cancels, chunk } = engineHost();
    const res = await bridge.engineFetch({ ...FETCH, requestId: "r1" });
    chunk("r1", { base64: b64("a") });
    chunk("r1", { base64: b64("b"), done: true });
    for await (const _ of res.body) break;
    expect(cancels).toEqual([]);
  });
});

describe("onEngineLog", () => {
  it("dispatches valid lines to every handler, even when one throws", async () => {
    const { transport, bridge } = setup();
    const seen: EngineLogLine[] = [];
    bridge.onEngineLog(() => {
      throw new Error("broken listener");
    });
    bridge.onEngineLog((l) => seen.push(l));
    await bridge.engineLogReady();
    for (const bad of [null, "line", [1], { id: "chat-1" }, { id: 1, line: "x" }, { id: "chat-1", line: 2 }]) {
      transport.emit("engine-log", bad);
    }
    transport.emit("engine-log", { id: "chat-1", line: "ready", extra: true });
    expect(seen).toEqual([{ id: "chat-1", line: "ready" }]);
    expect(transport.listenCalls).toEqual(["engine-log"]);
  });

  it("stops calling a removed handler but keeps the subscription", async () => {
    const { transport, bridge } = setup();
    const a = vi.fn();
    const b = vi.fn();
    const removeA = bridge.onEngineLog(a);
    bridge.onEngineLog(b);
    await bridge.engineLogReady();
    removeA();
    transport.emit("engine-log", { id: "e", line: "l" });
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);
    expect(transport.listenerCount("engine-log")).toBe(1);
  });

  it("calls the handlers present when the line arrived", async () => {
    const { transport, bridge } = setup();
    const late = vi.fn();
    bridge.onEngineLog(() => {
      bridge.onEngineLog(late);
    });
    await bridge.engineLogReady();
    transport.emit("engine-log", { id: "e", line: "one" });
    expect(late).not.toHaveBeenCalled();
    transport.emit("engine-log", { id: "e", line: "two" });
    expect(late).toHaveBeenCalledWith({ id: "e", line: "two" });
  });

  it("retries the subscription after a failure", async () => {
    const { transport, bridge } = setup();
    transport.failListen("engine-log", "eio: not yet");
    const handler = vi.fn();
    bridge.onEngineLog(handler);
    await settle();
    transport.emit("engine-log", { id: "e", line: "lost" });
    bridge.onEngineLog(vi.fn());
    await bridge.engineLogReady();
    transport.emit("engine-log", { id: "e", line: "kept" });
    expect(handler.mock.calls).toEqual([[{ id: "e", line: "kept" }]]);
    expect(transport.listenCalls).toEqual(["engine-log", "engine-log"]);
  });
});

describe("drop events", () => {
  it("onFilesDropped filters paths and subscribes per call", async () => {
    const { transport, bridge } = setup();
    const a = vi.fn();
    const b = vi.fn();
    const offA = await bridge.onFilesDropped(a);
    await bridge.onFilesDropped(b);
    for (const bad of [null, "x", { paths: "x" }, {}]) transport.emit("files-dropped", bad);
    transport.emit("files-dropped", { paths: ["/x/a.pdf", 3, null, "/x/b.txt"] });
    offA();
    transport.emit("files-dropped", { paths: [] });
    expect(a.mock.calls).toEqual([[["/x/a.pdf", "/x/b.txt"]]]);
    expect(b.mock.calls).toEqual([[["/x/a.pdf", "/x/b.txt"]], [[]]]);
    expect(transport.listenCalls).toEqual(["files-dropped", "files-dropped"]);
  });

  it("onDragOver is true only for an exact true", async () => {
    const { transport, bridge } = setup();
    const handler = vi.fn();
    await bridge.onDragOver(handler);
    for (const payload of [{ over: true }, { over: "true" }, { over: 1 }, {}, null, true, { over: false }]) {
      transport.emit("drag-over", payload);
    }
    expect(handler.mock.calls).toEqual([[true], [false], [false], [false], [false]]);
  });

  it("reports a failed subscription as a NativeError", async () => {
    const { transport, bridge } = setup();
    transport.failListen("drag-over", new Error("eio: no window"));
    const e = await rejection(bridge.onDragOver(vi.fn()));
    expect(e.code).toBe("eio");
  });
});

describe("request ids and the page's bridge", () => {
  const realCrypto = globalThis.crypto;
  const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  it.each([
    ["randomUUID", realCrypto],
    ["getRandomValues only", { getRandomValues: <T extends ArrayBufferView>(a: T) => realCrypto.getRandomValues(a) }],
  ])("makes distinct version-4 UUIDs with %s", (_name, source) => {
    const { bridge } = setup();
    vi.stubGlobal("crypto", source);
    try {
      const ids = new Set(Array.from({ length: 200 }, () => bridge.requestId()));
      expect(ids.size).toBe(200);
      for (const id of ids) expect(id).toMatch(UUID4);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("makes one bridge per selected transport", async () => {
    const first = new FakeTransport().answer("app_info", { version: "1.0.0", platform: "windows", arch: "x86_64", engine: "b1 (own build)" });
    setBridgeTransport(first);
    const bridge = getBridge();
    expect(getBridge()).toBe(bridge);
    setBridgeTransport(first);
    expect(getBridge()).toBe(bridge);
    expect((await bridge.appInfo()).engine).toBe("b1 (own build)");

    setBridgeTransport(new FakeTransport());
    expect(getBridge()).not.toBe(bridge);
  });
});
