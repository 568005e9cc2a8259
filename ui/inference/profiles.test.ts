import { describe, expect, it } from "vitest";
import { classifyError, toEngineError } from "./classify";
import { diagnoseError } from "./diagnose";
import { EngineError } from "./engine-error";
import { PROFILES, decideRepack, estimateBytes, requireMemory } from "./profiles";
import { planThreads } from "./threads";

const MiB = 1_048_576;
const GiB = 1024 * MiB;

describe("memory estimate", () => {
  it("adds weights, projector, cache per token, scaled compute and repack", () => {
    const core = PROFILES.core;
    expect(estimateBytes(core, 4096, { projector: false, repack: false })).toBe(1_367_447_962 + 12288 * 4096 + 497 * MiB);
    expect(estimateBytes(core, 2048, { projector: true, ubatch: 128, repack: true })).toBe(
      1_367_447_962 + 401 * MiB + 12288 * 2048 + (497 * MiB) / 4 + 550 * MiB,
    );
    // A micro-batch above the default does not grow the compute buffer.
    expect(estimateBytes(PROFILES.pro, 4096, { projector: false, ubatch: 2048, repack: true })).toBe(2_804_206_797 + 32768 * 4096 + 30 * MiB);
    expect(PROFILES.core.minReportedMemoryBytes).toBe(6_979_321_856);
    expect(PROFILES.pro.minReportedMemoryBytes).toBe(10_737_418_240);
  });
});

describe("repack decision", () => {
  it.each<[number, number, number | null, boolean, string]>([
    [100, 0, null, true, "nothing_to_repack"],
    [100, 50, null, false, "memory_unknown"],
    [100, 50, 160, true, "enough_memory"],
    [100, 50, 159, false, "not_enough_memory"],
  ])("lean %d extra %d free %s", (lean, extra, free, repack, reason) => {
    expect(decideRepack(lean, extra, free, 10)).toEqual({ repack, reason });
  });
});

describe("memory gate", () => {
  it("refuses with the free, needed and margin figures", () => {
    const need = estimateBytes(PROFILES.pro, 4096, { projector: false, repack: true });
    let e: unknown;
    try {
      requireMemory("Velmora Pro", need, 2 * GiB, 128 * MiB);
    } catch (x) {
      e = x;
    }
    expect(e).toBeInstanceOf(EngineError);
    expect((e as EngineError).kind).toBe("out_of_memory");
    expect((e as EngineError).message).toBe("There is not enough free memory to start Velmora Pro.");
    expect((e as EngineError).raw).toBe(`free 2048 MiB, Velmora Pro needs about ${Math.round(need / MiB)} MiB plus a 128 MiB margin`);
  });

  it("passes when free memory is unknown or enough", () => {
    expect(() => requireMemory("x", 10 * GiB, null, 128 * MiB)).not.toThrow();
    expect(() => requireMemory("x", GiB, GiB + 128 * MiB, 128 * MiB)).not.toThrow();
    expect(() => requireMemory("x", GiB, GiB + 128 * MiB - 1, 128 * MiB)).toThrow(EngineError);
  });
});

describe("converting errors", () => {
  it.each([
    ["ENOENT: no such file", "file_missing"],
    ["Permission denied", "file_missing"],
    ["bad magic in header", "file_corrupt"],
    ["process killed by the OOM killer", "out_of_memory"],
    ["bloom filter", "engine_failure"],
    ["vulkan device lost", "engine_failure"],
    ["unsupported tensor type", "unsupported"],
    ["mmap failed", "out_of_memory"],
    ["something else", "engine_failure"],
  ])("%s -> %s", (message, kind) => {
    expect(classifyError(message)).toBe(kind);
  });

  it("keeps an EngineError and gives anything else the kind's default message", () => {
    const own = new EngineError("busy", "x");
    expect(toEngineError(own)).toBe(own);
    const converted = toEngineError(new Error("std::bad_alloc"));
    expect([converted.kind, converted.message, converted.raw]).toEqual([
      "out_of_memory",
      "There is not enough free memory to load the model.",
      "std::bad_alloc",
    ]);
  });
});

describe("diagnosis", () => {
  const memory = { neededBytes: 3.25 * GiB, totalBytes: 8 * GiB, freeBytes: 1.04 * GiB };

  it("explains memory with figures, and offers Core to a Pro user", () => {
    const pro = diagnoseError(new EngineError("out_of_memory", "m", { raw: "free 1 MiB" }), PROFILES.pro, memory);
    expect(pro).toEqual({
      kind: "out_of_memory",
      title: "Not enough memory",
      sentence: "Velmora Pro needs about 3.3 GB at this context and this device reports 8.0 GB in total. About 1.0 GB is free right now.",
      hint: "Velmora Core needs much less and fits this device. Switch to it, or close some apps to free memory and try again.",
      primaryAction: "switch_to_core",
      secondaryActions: ["free_memory"],
      details: "free 1 MiB",
    });
    const core = diagnoseError(new EngineError("out_of_memory"), PROFILES.core, { ...memory, freeBytes: null });
    expect(core.sentence).toBe("Velmora Core needs about 3.3 GB at this context and this device reports 8.0 GB in total.");
    expect(core.hint).toBe("Close some apps to free memory, then try again.");
    expect([core.primaryAction, core.secondaryActions]).toEqual(["free_memory", ["lower_context"]]);
  });

  it.each<[unknown, string, string, string, string[]]>([
    [new EngineError("file_corrupt"), "Model file damaged", "The Velmora Core model file did not pass the engine's checks and cannot be read.", "reinstall", ["check_files"]],
    [new EngineError("file_missing"), "Model file missing", "A file that Velmora Core needs is no longer on this device.", "reinstall", []],
    [new EngineError("unsupported"), "Model not supported", "This version of Velmora cannot run the Velmora Core model file.", "reinstall", []],
    [new EngineError("engine_failure"), "The model did not start", "The engine stopped while starting Velmora Core. The model files are fine.", "try_again", []],
    [new Error("plain"), "The model did not start", "The engine stopped while starting Velmora Core. The model files are fine.", "try_again", []],
    [new EngineError("busy", "x"), "The model did not start", "An answer is already being written.", "try_again", []],
  ])("%s", (error, title, sentence, primary, secondary) => {
    const d = diagnoseError(error, PROFILES.core, memory);
    expect([d.title, d.sentence, d.primaryAction, d.secondaryActions]).toEqual([title, sentence, primary, secondary]);
  });

  it("shows the raw text as details, or the message of a plain error", () => {
    expect(diagnoseError(new EngineError("file_missing", "m", { raw: "log tail" }), PROFILES.core, memory).details).toBe("log tail");
    expect(diagnoseError(new Error("plain"), PROFILES.core, memory).details).toBe("plain");
  });
});

describe("thread plan", () => {
  it.each<[number, number, number, string]>([
    [1, 2, 2, "x86 computer with 1 physical core: 2 threads (one per physical core, at least 2 and at most 4), no pinning."],
    [12, 24, 4, "x86 computer with 12 physical cores: 4 threads (one per physical core, at least 2 and at most 4), no pinning."],
    [0, 6, 3, "x86 computer with 3 physical cores: 3 threads (one per physical core, at least 2 and at most 4), no pinning."],
    [0, 1, 2, "x86 computer with 1 physical core: 2 threads (one per physical core, at least 2 and at most 4), no pinning."],
  ])("%d physical, %d logical", (physicalCores, logicalCores, threads, reason) => {
    expect(planThreads({ physicalCores, logicalCores })).toEqual({ threads, mask: null, strict: false, bigCores: [], source: "homogeneous", reason });
  });

  it("plans 2 threads when the system cannot be asked", () => {
    expect(planThreads(null).threads).toBe(2);
  });
});
