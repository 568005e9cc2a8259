import { describe, expect, it } from "vitest";
import { aboutSize, doneFigure, formatBytes, formatSpeed, timeLeft, withMargin } from "./formats";

describe("formatBytes", () => {
  it.each([
    [-1, "0 MB"],
    [Number.NaN, "0 MB"],
    [Number.POSITIVE_INFINITY, "0 MB"],
    [0, "0 B"],
    [999.4, "999 B"],
    [1000, "1 KB"],
    [999_499, "999 KB"],
    [55_524_122, "56 MB"],
    [999_999_999, "1000 MB"],
    [1e9, "1.0 GB"],
    [2_232_294_656, "2.2 GB"],
    [2_455_524_122, "2.5 GB"],
    [9_949_999_999, "9.9 GB"],
    [1e10, "10 GB"],
    [12_499_999_999, "12 GB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("aboutSize", () => {
  it.each([
    [2_232_294_656, "2.3 GB"],
    [2_300_000_000, "2.3 GB"],
    [2_300_000_001, "2.4 GB"],
    [1e9, "1.0 GB"],
    [999_000_001, "1.0 GB"],
    [11_500_000, "12 MB"],
    [12_000_000, "12 MB"],
    [1_000_000, "1 MB"],
    [999_999, "1 MB"],
    [1, "1 KB"],
    [0, "0 KB"],
  ])("%s bytes are about %s, never less", (bytes, text) => {
    expect(aboutSize(bytes)).toBe(text);
  });
});

describe("doneFigure", () => {
  it.each([
    [1_234_000_000, 2_232_294_656, "1.23 GB"],
    [1_500_000_000, 2_232_294_656, "1.5 GB"],
    [1_000_000_000, 2_232_294_656, "1.0 GB"],
    [50_000_000, 2_232_294_656, "0.05 GB"],
    [0, 2_232_294_656, "0.0 GB"],
    [7_900_000, 12_000_000, "7 MB"],
    [11_999_999, 12_000_000, "11 MB"],
    [640_000, 900_000, "640 KB"],
    [100, 0, "0.0 GB"],
  ])("%s of %s reads %s", (done, total, text) => {
    expect(doneFigure(done, total)).toBe(text);
  });
});

describe("formatSpeed", () => {
  it.each([
    [null, null],
    [0, null],
    [-5, null],
    [2_500_000, "3 MB/s"],
    [1_500_000_000, "1.5 GB/s"],
  ])("%s reads %s", (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe("timeLeft", () => {
  it.each([
    [null, null],
    [-1, null],
    [Number.NaN, null],
    [0, "less than a minute left"],
    [44, "less than a minute left"],
    [45, "about 1 min left"],
    [89, "about 1 min left"],
    [90, "about 2 min left"],
    [3569, "about 59 min left"],
    [3570, "about 1 h left"],
    [3600, "about 1 h left"],
    [3690, "about 1 h 2 min left"],
    [7200, "about 2 h left"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(timeLeft(seconds)).toBe(text);
  });
});

describe("withMargin", () => {
  it.each([
    [0, 0],
    [10, 11],
    [100, 110],
    [101, 112],
    [2_232_294_656, 2_455_524_122],
  ])("%s needs %s", (n, needed) => {
    expect(withMargin(n)).toBe(needed);
  });
});
