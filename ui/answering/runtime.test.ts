import { describe, expect, it } from "vitest";
import { processMemoryProbe } from "./runtime";

const MiB = 1_048_576;

describe("peak memory over an answer", () => {
  it.each([
    ["the process peak when it rose during the answer", { rss: 300, peak: 400 }, { rss: 350, peak: 900 }, 900],
    ["the current resident size when the peak did not move", { rss: 300, peak: 900 }, { rss: 500, peak: 900 }, 500],
    ["the baseline resident size when memory went down", { rss: 600, peak: 900 }, { rss: 200, peak: 900 }, 600],
  ])("is %s", async (_name, before, after, expected) => {
    const readings = [before, after];
    const probe = processMemoryProbe({
      processMemory: async () => {
        const r = readings.shift();
        if (!r) throw new Error("no reading");
        return { rssBytes: r.rss * MiB, peakRssBytes: r.peak * MiB };
      },
    });
    await probe.resetPeak();
    expect(await probe.peakResidentBytes()).toBe(expected * MiB);
  });

  it("is unknown when the host cannot say", async () => {
    const probe = processMemoryProbe({ processMemory: () => Promise.reject("enosys: not supported") });
    await expect(probe.resetPeak()).rejects.toBe("enosys: not supported");
    expect(await probe.peakResidentBytes()).toBeNull();
  });
});
