import { describe, expect, it } from "vitest";
import { ConversationStore } from "./conversation-store";
import type { DatabaseHandle } from "./database-handle";

describe("ConversationStore search without words", () => {
  it("answers with no hits and never asks the database", async () => {
    const untouchable = new Proxy({} as DatabaseHandle, {
      get: () => () => {
        throw new Error("the database was asked");
      },
    });
    const store = new ConversationStore(untouchable);
    for (const input of ["", "   ", "?!", '"*"', "-- + --", "…", "\u00a0_"]) expect(await store.searchMessages(input)).toEqual([]);
  });
});
