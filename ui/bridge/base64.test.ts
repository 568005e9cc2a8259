import { describe, it, expect } from "vitest";
import { Base64Error, decodeBase64, encodeBase64 } from "./base64";

const bytes = (...b: number[]) => new Uint8Array(b);
const ascii = (s: string) => new TextEncoder().encode(s);

describe("base64", () => {
  const pairs: Array<[Uint8Array, string]> = [
    [bytes(), ""],
    [ascii("f"), "Zg=="],
    [ascii("fo"), "Zm8="],
    [ascii("foo"), "Zm9v"],
    [ascii("foob"), "Zm9vYg=="],
    [ascii("fooba"), "Zm9vYmE="],
    [ascii("foobar"), "Zm9vYmFy"],
    [bytes(0x41), "QQ=="],
    [bytes(0xfb, 0xff, 0xbf), "+/+/"],
    [bytes(0, 0, 0), "AAAA"],
  ];
  it.each(pairs)("encodes and decodes %o <-> %j", (raw, text) => {
    expect(encodeBase64(raw)).toBe(text);
    expect(decodeBase64(text)).toEqual(raw);
  });

  it("round-trips every byte value and agrees with an independent encoder", () => {
    const all = new Uint8Array(256 * 3 + 2);
    for (let i = 0; i < all.length; i++) all[i] = (i * 7 + (i >> 8)) & 255;
    for (const len of [all.length, all.length - 1, all.length - 2]) {
      const slice = all.subarray(0, len);
      const text = encodeBase64(slice);
      expect(text).toBe(Buffer.from(slice).toString("base64"));
      expect(decodeBase64(text)).toEqual(new Uint8Array(slice));
    }
  });

  it("handles multi-MiB arrays", () => {
    const big = new Uint8Array(8 * 1024 * 1024 + 1);
    let x = 12345;
    for (let i = 0; i < big.length; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      big[i] = x >>> 24;
    }
    const text = encodeBase64(big);
    expect(text).toBe(Buffer.from(big).toString("base64"));
    const back = decodeBase64(text);
    expect(back.length).toBe(big.length);
    expect(Buffer.compare(Buffer.from(back), Buffer.from(big))).toBe(0);
  });

  const LENGTH = "The base64 text has a length that is not a multiple of 4.";
  const at = (t: number) => `The base64 text has an invalid character at position ${t}.`;
  const bad: Array<[string, string]> = [
    ["QQQ", LENGTH],
    ["Q", LENGTH],
    ["QQ==Q", LENGTH],
    ["Q=Q=", at(1)],
    ["QQ=Q", at(2)],
    ["====", at(0)],
    ["A===", at(1)],
    ["QUJD=AAA", at(4)],
    ["QUJ!", at(3)],
    [" QUJ", at(0)],
    ["QUJD\nQUJ", at(4)],
    ["QU\u0141D", at(2)],
    ["QUJDQU-_", at(6)],
  ];
  it.each(bad)("rejects %j", (text, message) => {
    let caught: unknown;
    try {
      decodeBase64(text);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(Base64Error);
    expect((caught as Error).message).toBe(message);
    expect((caught as Error).name).toBe("Base64Error");
  });
});
