import { describe, expect, it } from "vitest";
import { NativeBridge } from "../bridge";
import { FakeTransport } from "../bridge/test-support/fake-transport";
import { PROFILES } from "../inference";
import { normaliseDir, startServices, stopStrayEngines } from "./start-services";

describe("folder paths from app_dirs", () => {
  it.each([
    ["C:\\Users\\a\\AppData\\Local\\Velmora\\", "C:/Users/a/AppData/Local/Velmora"],
    ["/home/a/.local/share/Velmora//", "/home/a/.local/share/Velmora"],
    ["/", "/"],
    ["\\", "/"],
    ["relative/x", "relative/x"],
  ])("%j -> %j", (input, expected) => {
    expect(normaliseDir(input)).toBe(expected);
  });
});

// The host cannot leave engines running on cue, so the engine list is scripted.
describe("stopping engines left from an earlier run", () => {
  const engine = (id: string, state: string) => ({ id, role: "chat", pid: 1, variant: "x", state });

  it("stops every engine not exited and carries on when a stop fails", async () => {
    const t = new FakeTransport()
      .answer("engine_status", [engine("a", "ready"), engine("b", "exited"), engine("c", "starting")])
      .on("engine_stop", (args) => {
        if (args.id === "a") throw "egone: the engine is no longer running";
        return null;
      });
    await stopStrayEngines(new NativeBridge(t));
    expect(t.callsOf("engine_stop")).toEqual([{ id: "a" }, { id: "c" }]);
  });

  it.each([
    ["the command is unknown", () => Promise.reject("Command engine_status not found")],
    ["the list has the wrong shape", () => [{ id: 1 }]],
  ])("does nothing when %s", async (_name, answer) => {
    const t = new FakeTransport().on("engine_status", answer);
    await expect(stopStrayEngines(new NativeBridge(t))).resolves.toBeUndefined();
    expect(t.callsOf("engine_stop")).toEqual([]);
  });
});

// The database is scripted too: every statement succeeds, so the start runs
// through to the engine services, which are what these tests look at.
describe("engine services in the start-up", () => {
  function host(memory: string | null) {
    return new FakeTransport()
      .answer("app_dirs", { root: "/r/", models: "/r/models", state: "/r/state", attachments: "/r/a", imports: "/r/i", exports: "/r/e", cache: "/r/c", tmp: "/r/t", webview: "/r/w" })
      .answer("fs_mkdirp", null)
      .answer("fs_exists", false)
      .answer("fs_remove", null)
      .answer("engine_status", [])
      .answer("secret_get", "ab".repeat(32))
      .answer("db_open", null)
      .answer("db_close", null)
      .answer("db_exec", null)
      .answer("db_begin", null)
      .answer("db_commit", null)
      .answer("db_run", { changes: 1 })
      .answer("db_all", [])
      .on("db_get", (args) => (String(args.sql).includes("FROM settings") && memory !== null ? { value: JSON.stringify(memory) } : null))
      .answer("sys_info", { totalMemoryBytes: 8 * 2 ** 30, availableMemoryBytes: 4 * 2 ** 30, logicalCores: 8, physicalCores: 4, cpuBrand: "x", cpuFeatures: [], osName: "l", osVersion: "1", arch: "x64" });
  }

  it.each<[string | null, number]>([
    ["short", 2048],
    ["standard", 4096],
    [null, 4096],
  ])("conversation memory %j gives the chat model a context of %d", async (memory, context) => {
    const outcome = await startServices({ bridge: new NativeBridge(host(memory)), page: null });
    if (!outcome.ok) throw new Error(outcome.detail);
    const { engine, modelPaths, cpu } = outcome.services;
    expect(engine.effectiveContext(PROFILES.core)).toBe(context);
    expect(engine.state()).toBe("cold");
    expect(modelPaths.embedder()).toBe("/r/models/velmora-embed-q8.gguf");
    expect(cpu.threads).toBe(4);
    // Under 10 GiB counts as a small device.
    expect(engine.isSmallDevice()).toBe(true);
    await outcome.services.dispose();
  });

  it("watches the page and stops watching on dispose", async () => {
    const listeners = new Set<() => void>();
    const visibility = {
      visibilityState: "visible",
      addEventListener: (_: string, l: () => void) => void listeners.add(l),
      removeEventListener: (_: string, l: () => void) => void listeners.delete(l),
    };
    const outcome = await startServices({ bridge: new NativeBridge(host(null)), page: { visibility, focus: null } });
    if (!outcome.ok) throw new Error(outcome.detail);
    expect(listeners.size).toBe(1);
    await outcome.services.dispose();
    expect(listeners.size).toBe(0);
  });
});

describe("a start that cannot reach the key", () => {
  function hostWithKeyStore(secretGet: () => unknown) {
    return new FakeTransport()
      .answer("app_dirs", { root: "/home/a/.local/share/Velmora", models: "/m", state: "/s", attachments: "/a", imports: "/i", exports: "/e", cache: "/c", tmp: "/t", webview: "/w" })
      .answer("fs_mkdirp", null)
      .answer("fs_exists", true)
      .answer("engine_status", [])
      .on("secret_get", secretGet)
      .answer("app_info", { version: "1", platform: "linux", arch: "x86_64", keyStore: "the system keyring (Secret Service)" });
  }

  it("ends with its own outcome when no credential store answers, the database untouched", async () => {
    const t = hostWithKeyStore(() => Promise.reject("eio: credential store unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY"));
    const outcome = await startServices({ bridge: new NativeBridge(t), page: null });
    expect(outcome).toEqual({
      ok: false,
      reason: "key_store_unavailable",
      detail: "eio: credential store unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY",
      place: { platform: "linux", dataFolder: "/home/a/.local/share/Velmora", keyStore: "the system keyring (Secret Service)" },
    });
    expect(t.callsOf("db_open")).toEqual([]);
  });

  it("lets any other failure of the store through, for Try again", async () => {
    const t = hostWithKeyStore(() => Promise.reject("eaccess: credential store: the keyring that holds the secret is locked"));
    await expect(startServices({ bridge: new NativeBridge(t), page: null })).rejects.toMatchObject({ code: "eaccess" });
  });

  it("says where the data is when the key is gone", async () => {
    const outcome = await startServices({ bridge: new NativeBridge(hostWithKeyStore(() => null)), page: null });
    expect(outcome).toMatchObject({ ok: false, reason: "key_lost", place: { platform: "linux", dataFolder: "/home/a/.local/share/Velmora" } });
  });
});
