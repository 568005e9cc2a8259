import { describe, expect, it } from "vitest";
import { NativeBridge } from "../bridge";
import { FakeTransport } from "../bridge/test-support/fake-transport";
import { DatabaseOpenError, databasePath, openDatabase } from "./open-database";

describe("openDatabase", () => {
  it.each(["", "ab".repeat(31), "ab".repeat(32) + "a", "g".repeat(64), " ".repeat(64)])(
    "refuses the key %j without sending anything",
    async (keyHex) => {
      const t = new FakeTransport();
      const error = await openDatabase(new NativeBridge(t), { name: "velmora.db", keyHex }).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(DatabaseOpenError);
      expect((error as Error).message).toBe("The database key must be 64 hex characters.");
      expect(t.calls).toEqual([]);
    },
  );

  it("accepts an upper-case key and passes other failures through unchanged", async () => {
    const t = new FakeTransport().on("db_open", () => {
      throw "eaccess: path outside the app data";
    });
    const error = await openDatabase(new NativeBridge(t), { name: "../x.db", keyHex: "AB".repeat(32) }).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "NativeError", code: "eaccess" });
    expect(t.callsOf("db_open")).toEqual([{ name: "../x.db", keyHex: "AB".repeat(32) }]);
  });

  it.each([
    [undefined, "velmora.db", "velmora.db"],
    ["/r", "velmora.db", "/r/velmora.db"],
    ["/r//", "velmora.db", "/r/velmora.db"],
    ["C:\\data\\", "velmora.db", "C:\\data/velmora.db"],
  ] as const)("builds the path from %j and %j", (location, name, expected) => {
    expect(databasePath(location, name)).toBe(expected);
  });
});
