import { describe, it, expect } from "vitest";
import { NativeError, badResult } from "./native-error";

describe("NativeError.from", () => {
  const cases: Array<[string, unknown, string, string]> = [
    ["a coded host error", "edb: no database is open", "edb", "no database is open"],
    ["a code with digits and underscore", "invalid_request: requestId is already in use", "invalid_request", "requestId is already in use"],
    ["no space after the colon", "eio:background task failed", "eio", "background task failed"],
    ["an empty detail", "cancelled: ", "cancelled", ""],
    ["a detail over several lines", "estart: timeout; a | b\nmore", "estart", "timeout; a | b\nmore"],
    ["a detail holding further colons", "dropped: dropped: the response ended early", "dropped", "dropped: the response ended early"],
    ["the shell's missing-argument text", "invalid args `path` for command `fs_stat`: command fs_stat missing required key path", "unknown", "invalid args `path` for command `fs_stat`: command fs_stat missing required key path"],
    ["the shell's unknown-command text", "Command nope not found", "unknown", "Command nope not found"],
    ["an upper-case token", "EIO: disk", "unknown", "EIO: disk"],
    ["a token starting with a digit", "4xx: bad", "unknown", "4xx: bad"],
    ["a leading space", " edb: x", "unknown", " edb: x"],
    ["an empty text", "", "unknown", ""],
    ["an Error's message", new Error("enoent: the model file does not exist"), "enoent", "the model file does not exist"],
    ["a plain record with a message", { message: "eaccess: path outside the app data" }, "eaccess", "path outside the app data"],
    ["a number", 42, "unknown", "42"],
    ["null", null, "unknown", "null"],
    ["undefined", undefined, "unknown", "undefined"],
    ["an object without message", { code: 1 }, "unknown", "[object Object]"],
    ["an object whose toString throws", Object.create(null), "unknown", "[object Object]"],
  ];
  it.each(cases)("%s", (_name, value, code, detail) => {
    const e = NativeError.from(value);
    expect(e).toBeInstanceOf(NativeError);
    expect(e).toBeInstanceOf(Error);
    expect(e.code).toBe(code);
    expect(e.detail).toBe(detail);
    expect(e.message).toBe(`${code}: ${detail}`);
    expect(e.name).toBe("NativeError");
  });

  it("passes an existing NativeError through unchanged", () => {
    const original = new NativeError("egone", "the engine is not running");
    expect(NativeError.from(original)).toBe(original);
  });
});

describe("badResult", () => {
  it.each([
    ["fs_read_text", undefined, "unexpected result from fs_read_text"],
    ["app_dirs", "tmp", "unexpected result from app_dirs (tmp)"],
  ])("%s %s", (command, field, detail) => {
    const e = badResult(command, field);
    expect(e.code).toBe("badresult");
    expect(e.detail).toBe(detail);
    expect(e.message).toBe(`badresult: ${detail}`);
  });
});
