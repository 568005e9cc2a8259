import { describe, it, expect } from "vitest";
import { createFilePort, FileSystemError } from "./file-port";
import type { FileBridge, FilePort } from "./file-port";
import { NativeBridge } from "./native-bridge";
import { FakeTransport } from "./test-support/fake-transport";

function setup() {
  const transport = new FakeTransport();
  const port = createFilePort(new NativeBridge(transport));
  return { transport, port };
}

describe("file port errors", () => {
  const cases: Array<[string, unknown, string, string]> = [
    ["missing file", "enoent: No such file or directory (os error 2)", "ENOENT", "No such file or directory (os error 2)"],
    ["full disk", "enospc: There is not enough space on the disk.", "ENOSPC", "There is not enough space on the disk."],
    ["other I/O failure", "eio: background task failed: panicked", "EIO", "background task failed: panicked"],
    ["refused path keeps its code", "eaccess: path outside the app data", "EIO", "eaccess: path outside the app data"],
    ["shell text keeps the unknown code", "invalid args `path` for command `fs_stat`", "EIO", "unknown: invalid args `path` for command `fs_stat`"],
    ["bad result", { size: "x" }, "EIO", "badresult: unexpected result from fs_stat (size)"],
  ];
  it.each(cases)("%s", async (_name, outcome, code, message) => {
    const { transport, port } = setup();
    transport.on("fs_stat", () => {
      if (typeof outcome === "string") throw outcome;
      return outcome;
    });
    let caught: unknown;
    try {
      await port.stat("/r/a");
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(FileSystemError);
    const e = caught as FileSystemError;
    expect([e.code, e.message, e.name]).toEqual([code, message, "FileSystemError"]);
    expect(e.cause).toBeDefined();
  });

  it("lets errors that are not from the host through unchanged", async () => {
    const own = new TypeError("not bytes");
    const bridge = {
      fsAppend: () => Promise.reject(own),
    } as unknown as FileBridge;
    await expect(createFilePort(bridge).append("/r/a", new Uint8Array(1))).rejects.toBe(own);
  });
});

describe("file port operations", () => {
  it.each([0, -1])("readRange of length %s returns no bytes without asking the host", async (length) => {
    const { transport, port } = setup();
    const bytes = await port.readRange("/r/a", 0, length);
    expect(bytes).toEqual(new Uint8Array(0));
    expect(transport.calls).toEqual([]);
  });

  type Case = [string, (p: FilePort) => Promise<unknown>, string, Record<string, unknown>, unknown, unknown];
  const cases: Case[] = [
    ["exists", (p) => p.exists("/r/a"), "fs_exists", { path: "/r/a" }, true, true],
    ["stat", (p) => p.stat("/r/a"), "fs_stat", { path: "/r/a" }, { size: 3 }, { size: 3 }],
    ["readRange", (p) => p.readRange("/r/a", 5, 3), "fs_read_range", { path: "/r/a", offset: 5, length: 3 }, "YWJj", new TextEncoder().encode("abc")],
    ["append", (p) => p.append("/r/a", new TextEncoder().encode("abc")), "fs_append", { path: "/r/a", dataBase64: "YWJj" }, null, undefined],
    ["truncate", (p) => p.truncate("/r/a", 0), "fs_truncate", { path: "/r/a", size: 0 }, null, undefined],
    ["writeText", (p) => p.writeText("/r/a", "t"), "fs_write_text", { path: "/r/a", text: "t" }, null, undefined],
    ["readText", (p) => p.readText("/r/a"), "fs_read_text", { path: "/r/a" }, "t", "t"],
    ["remove", (p) => p.remove("/r/a"), "fs_remove", { path: "/r/a" }, null, undefined],
    ["removeDir", (p) => p.removeDir("/r/d"), "fs_remove_dir", { path: "/r/d" }, null, undefined],
    ["rename", (p) => p.rename("/r/a", "/r/b"), "fs_rename", { from: "/r/a", to: "/r/b" }, null, undefined],
    ["mkdirp", (p) => p.mkdirp("/r/d/e"), "fs_mkdirp", { path: "/r/d/e" }, null, undefined],
    ["list", (p) => p.list("/r/d"), "fs_list", { path: "/r/d" }, ["a", "b"], ["a", "b"]],
    ["freeBytes", (p) => p.freeBytes("/r/d"), "sys_free_bytes", { path: "/r/d" }, 1e12, 1e12],
  ];
  it.each(cases)("%s", async (_name, run, command, args, answer, expected) => {
    const { transport, port } = setup();
    transport.answer(command, answer);
    expect(await run(port)).toEqual(expected);
    expect(transport.calls).toEqual([{ command, args }]);
  });
});
