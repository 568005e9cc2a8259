import { describe, expect, it } from "vitest";
import type { ExportOutcome } from "./chat-exporter";
import { exportAllMessage, exportOneMessage } from "./export-messages";

describe("messages after an export", () => {
  const ok = (count: number, title: string): ExportOutcome => ({ ok: true, count, title });
  it.each([
    [exportAllMessage(ok(1, "all chats"), "json"), "Exported 1 chat as JSON"],
    [exportAllMessage(ok(7, "all chats"), "csv"), "Exported 7 chats as CSV"],
    [exportAllMessage({ ok: false, reason: "nothing" }, "json"), "There are no chats to export yet"],
    [exportAllMessage({ ok: false, reason: "failed" }, "json"), "The chats could not be exported"],
    [exportOneMessage(ok(1, "Lease review")), "Exported \u201cLease review\u201d"],
    [exportOneMessage({ ok: false, reason: "nothing" }), "There is nothing to export in this chat"],
    [exportOneMessage({ ok: false, reason: "failed" }), "That chat could not be exported"],
  ])("%j", (actual, expected) => {
    expect(actual).toBe(expected);
  });
});
