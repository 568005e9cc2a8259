import { describe, expect, it } from "vitest";
import { networkOf } from "./network";

describe("networkOf", () => {
  it.each([
    [{ online: false, metered: false }, { type: "none", metered: false }],
    [{ online: false, metered: true }, { type: "none", metered: false }],
    // A metered link's kind is not known to the host: the manager asks before using it.
    [{ online: true, metered: true }, { type: "unknown", metered: true }],
    [{ online: true, metered: false }, { type: "ethernet", metered: false }],
  ])("%j is %j", (status, info) => {
    expect(networkOf(status)).toEqual(info);
  });
});
