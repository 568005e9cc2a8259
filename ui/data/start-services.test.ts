import { describe, expect, it } from "vitest";
import { NativeBridge } from "../bridge";
import { FakeTransport } from "../bridge/test-support/fake-transport";
import { normaliseDir, stopStrayEngines } from "./start-services";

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
