import { describe, expect, it } from "vitest";
import { checkDevice, deviceRows, deviceSummary, marketedMemory, osLabelOf, recheckNotice } from "./device-check";
import { GIB } from "./formats";
import { setupReducer, initialSetupState } from "./setup-reducer";
import type { DeviceCheck } from "./types";

const FIRST_RUN = 2_232_294_656;
const PLENTY = 100e9;

function check(over: Partial<Parameters<typeof checkDevice>[0]> = {}): DeviceCheck {
  return checkDevice({
    totalMemoryBytes: 16 * GIB,
    freeStorageBytes: PLENTY,
    requiredDownloadBytes: FIRST_RUN,
    availableMemoryBytes: 8 * GIB,
    osLabel: "Windows 11",
    ...over,
  });
}

describe("checkDevice", () => {
  it.each([
    ["8 GiB", 8 * GIB, "ok", "unavailable"],
    ["6.4 GiB", 6.4 * GIB, "blocked", "unavailable"],
    ["one byte under 6.5 GiB", 6_979_321_855, "blocked", "unavailable"],
    ["exactly 6.5 GiB", 6_979_321_856, "ok", "unavailable"],
    ["one byte under 10 GiB", 10 * GIB - 1, "ok", "unavailable"],
    ["10 GiB", 10 * GIB, "ok", "available"],
  ])("memory of %s: core %s, pro %s", (_label, total, core, pro) => {
    const r = check({ totalMemoryBytes: total });
    expect([r.core, r.pro]).toEqual([core, pro]);
  });

  it("asks for ten percent more storage than the download and reports the shortfall", () => {
    const r = check({ freeStorageBytes: 2.4e9 });
    expect(r.storage).toEqual({ ok: false, neededBytes: 2_455_524_122, freeBytes: 2.4e9, shortByBytes: 55_524_122 });
    expect(check({ freeStorageBytes: 2_455_524_122 }).storage).toMatchObject({ ok: true, shortByBytes: 0 });
  });

  it.each([
    [1.9 * GIB, true],
    [2 * GIB, false],
    [null, false],
    [undefined, false],
  ])("available memory %s is low: %s", (available, low) => {
    const r = check({ availableMemoryBytes: available });
    expect(r.freeMemory).toEqual({ bytes: available ?? null, low });
  });
});

describe("osLabelOf", () => {
  it.each([
    ["Windows", "11 Pro", "Windows 11 Pro"],
    ["Windows", "", "Windows"],
    [" Windows ", null, "Windows"],
    ["", "11", null],
    ["  ", "11", null],
    [null, "11", null],
  ])("%j and %j make %j", (name, version, label) => {
    expect(osLabelOf(name, version)).toBe(label);
  });
});

describe("marketedMemory", () => {
  it.each([
    [8 * GIB, "8 GB"],
    [7.95 * GIB, "8 GB"],
    [7.9 * GIB, "8 GB"],
    [8.06 * GIB, "12 GB"],
    [6.4 * GIB, "8 GB"],
    [15.8 * GIB, "16 GB"],
    [1 * GIB, "2 GB"],
    [64 * GIB, "64 GB"],
    [100 * GIB, "112 GB"],
    [128 * GIB, "128 GB"],
  ])("%s bytes are sold as %s", (bytes, text) => {
    expect(marketedMemory(bytes)).toBe(text);
  });
});

describe("deviceRows", () => {
  it("an 8 GiB machine with room and memory to spare", () => {
    expect(deviceRows(check({ totalMemoryBytes: 8 * GIB }))).toEqual([
      { level: "ok", title: "Memory: 8 GB", detail: "Enough for Velmora Core." },
      { level: "ok", title: "Storage: 100 GB free", detail: "Needs 2.5 GB." },
      { level: "ok", title: "Windows 11", detail: "Supported." },
    ]);
  });

  it("a blocked, full and busy machine", () => {
    expect(deviceRows(check({ totalMemoryBytes: 6.4 * GIB, freeStorageBytes: 2.4e9, availableMemoryBytes: 1.9 * GIB }))).toEqual([
      { level: "bad", title: "Memory: 8 GB", detail: "Velmora needs at least 8 GB." },
      { level: "bad", title: "Storage: 2.4 GB free", detail: "Needs 2.5 GB. Free up 56 MB." },
      { level: "warn", title: "Free right now: 2.0 GB", detail: "Other programs are using memory." },
    ]);
  });

  it("names Core and Pro on a large machine, and Windows when the system has no label", () => {
    const rows = deviceRows(check({ totalMemoryBytes: 32 * GIB, osLabel: null }));
    expect(rows[0]).toEqual({ level: "ok", title: "Memory: 32 GB", detail: "Enough for Core and Pro." });
    expect(rows[2]).toEqual({ level: "ok", title: "Windows", detail: "Supported." });
  });
});

describe("deviceSummary", () => {
  const blocked = { title: "This computer is not supported", canContinue: false, button: "Check again", event: { type: "recheck" } };
  const storage = { title: "Free up some storage", canContinue: false, button: "Check again", event: { type: "recheck" } };
  const almost = { title: "Almost ready", canContinue: true, button: "Continue anyway", event: { type: "continue" } };
  const ready = { title: "Your computer is ready", canContinue: true, button: "Continue", advice: null, event: { type: "continue" } };

  it.each([
    ["blocked before anything else", { totalMemoryBytes: 6.4 * GIB, freeStorageBytes: 1e9, availableMemoryBytes: 1 * GIB }, blocked],
    ["storage short before low memory", { freeStorageBytes: 2.4e9, availableMemoryBytes: 1 * GIB }, storage],
    ["1.9 GiB available", { availableMemoryBytes: 1.9 * GIB }, almost],
    ["all well", {}, ready],
  ])("%s", (_label, facts, expected) => {
    expect(deviceSummary(check(facts))).toMatchObject(expected);
  });

  it("words each case as written", () => {
    expect(deviceSummary(check({ totalMemoryBytes: 6.4 * GIB }))).toMatchObject({
      text: "Velmora runs the AI on the computer itself, which needs more memory than this computer has.",
      advice: "Velmora needs a computer with 8 GB of memory or more. Nothing was downloaded.",
    });
    expect(deviceSummary(check({ freeStorageBytes: 0 }))).toMatchObject({
      text: "The model needs space on this computer before it can download.",
      advice: "Delete a few large files or remove programs you no longer use, then check again.",
    });
    expect(deviceSummary(check({ availableMemoryBytes: 0 }))).toMatchObject({
      text: "Your computer can run Velmora. Other programs are using a lot of memory right now.",
      advice: "You can continue. If answers are slow later, close some programs.",
    });
    expect(deviceSummary(check({ totalMemoryBytes: 16 * GIB })).text).toBe("Velmora Core downloads now. You can add Velmora Pro later in Models.");
    expect(deviceSummary(check({ totalMemoryBytes: 8 * GIB })).text).toBe("Everything Velmora needs is in place.");
  });

  it("a summary that cannot continue is one the flow cannot pass", () => {
    for (const facts of [{ totalMemoryBytes: 6.4 * GIB }, { freeStorageBytes: 2.4e9 }, { availableMemoryBytes: 1.9 * GIB }, {}]) {
      const c = check(facts);
      const atCheck = { ...initialSetupState(), step: "device_check" as const, deviceCheck: c };
      const r = setupReducer(atCheck, { type: "continue" });
      expect(r.state.step === "download").toBe(deviceSummary(c).canContinue);
    }
  });
});

describe("recheckNotice", () => {
  it.each([
    [6.4 * GIB, "Still 8 GB of memory. Velmora cannot run on this computer."],
    [4 * GIB, "Still 4 GB of memory. Velmora cannot run on this computer."],
    [8 * GIB, "Checked again"],
  ])("after a check of %s bytes: %s", (total, text) => {
    expect(recheckNotice(check({ totalMemoryBytes: total }))).toBe(text);
  });
});
