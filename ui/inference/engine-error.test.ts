import { describe, expect, it } from "vitest";
import { classifyEngineLog, isOutOfMemoryExit, redactPaths, withLogTail } from "./engine-error";

describe("classifying engine output", () => {
  it.each([
    ["gguf_init_from_file: failed to open 'x': No such file or directory", "file_missing"],
    ["llama_model_load: error loading model: invalid magic characters", "file_corrupt"],
    ["GGUF file is TRUNCATED at tensor 3", "file_corrupt"],
    ["tensor 'blk.0' data is not within the file bounds, tensor data offset", "file_corrupt"],
    ["ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9000", "out_of_memory"],
    ["terminate called after throwing an instance of 'std::bad_alloc'", "out_of_memory"],
    ["unknown model architecture: 'mamba9'", "unsupported"],
    ["server is listening", "engine_failure"],
    // Order matters: a missing file wins over anything later in the text.
    ["cannot open file; out of memory", "file_missing"],
  ])("%s -> %s", (text, kind) => {
    expect(classifyEngineLog(text)).toBe(kind);
  });
});

describe("out-of-memory exit codes", () => {
  it.each([
    [3221225495, true],
    [-1073741801, true],
    [3221225773, true],
    [-1073741523, true],
    [1, false],
    [137, false],
  ])("%d -> %s", (code, oom) => {
    expect(isOutOfMemoryExit(code)).toBe(oom);
  });
});

describe("path redaction", () => {
  it.each([
    ["loading model 'C:\\Users\\ann\\AppData\\Local\\Velmora\\models\\core.gguf'", "loading model '<path>/core.gguf'"],
    ["opened file:///home/ann/models/x.gguf now", "opened <file>/x.gguf now"],
    ["path=/home/ann/.local/share/Velmora/models/core.gguf, size 3", "path=<path>/core.gguf, size 3"],
    ["/tmp/velmora-e2e-1/Velmora/models/a.gguf|b", "<path>/a.gguf|b"],
    ["listening on http://127.0.0.1:8080/health", "listening on http://127.0.0.1:8080/health"],
    ["no path here", "no path here"],
  ])("%s", (input, expected) => {
    expect(redactPaths(input)).toBe(expected);
  });
});

describe("log tail", () => {
  it("keeps the message alone without lines, else the last lines under a heading", () => {
    expect(withLogTail("failed", [])).toBe("failed");
    const lines = Array.from({ length: 50 }, (_, i) => `line ${i}`);
    const tail = withLogTail("failed", lines, 40).split("\n");
    expect(tail[0]).toBe("failed");
    expect(tail[1]).toBe("--- engine log (last 40 lines) ---");
    expect(tail.slice(2)).toEqual(lines.slice(10));
    expect(withLogTail("m", ["a", "b"], 40)).toBe("m\n--- engine log (last 2 lines) ---\na\nb");
  });
});
