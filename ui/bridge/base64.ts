const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const PAD = 61; // "="

// Character code -> 6-bit value, -1 for anything outside the alphabet.
const DECODE = new Int16Array(256).fill(-1);
// 6-bit value -> character code.
const ENCODE = new Uint8Array(64);
for (let i = 0; i < 64; i++) {
  const c = ALPHABET.charCodeAt(i);
  ENCODE[i] = c;
  DECODE[c] = i;
}

export class Base64Error extends Error {
  constructor(message: string) {
    super(message);
    this.name = "Base64Error";
  }
}

// The output is pure ASCII, so a UTF-8 decoder turns it into text exactly and
// far faster than building the string from character codes.
const ASCII = new TextDecoder();

export function encodeBase64(bytes: Uint8Array): string {
  const n = bytes.length;
  if (n === 0) return "";
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const E = ENCODE;
  let o = 0;
  let i = 0;
  const whole = n - (n % 3);
  for (; i < whole; i += 3) {
    const v = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
    out[o++] = E[v >>> 18] as number;
    out[o++] = E[(v >>> 12) & 63] as number;
    out[o++] = E[(v >>> 6) & 63] as number;
    out[o++] = E[v & 63] as number;
  }
  const rest = n - whole;
  if (rest === 1) {
    const v = (bytes[i] as number) << 16;
    out[o++] = E[v >>> 18] as number;
    out[o++] = E[(v >>> 12) & 63] as number;
    out[o++] = PAD;
    out[o++] = PAD;
  } else if (rest === 2) {
    const v = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8);
    out[o++] = E[v >>> 18] as number;
    out[o++] = E[(v >>> 12) & 63] as number;
    out[o++] = E[(v >>> 6) & 63] as number;
    out[o++] = PAD;
  }
  return ASCII.decode(out);
}

function invalidAt(position: number): Base64Error {
  return new Base64Error(`The base64 text has an invalid character at position ${position}.`);
}

export function decodeBase64(text: string): Uint8Array {
  const n = text.length;
  if (n % 4 !== 0) {
    throw new Base64Error("The base64 text has a length that is not a multiple of 4.");
  }
  if (n === 0) return new Uint8Array(0);

  // Padding is only valid as the last one or two characters, and a "=" in the
  // second-to-last place must be followed by another.
  let pad = 0;
  if (text.charCodeAt(n - 1) === PAD) {
    pad = text.charCodeAt(n - 2) === PAD ? 2 : 1;
  } else if (text.charCodeAt(n - 2) === PAD) {
    throw invalidAt(n - 2);
  }

  const out = new Uint8Array((n / 4) * 3 - pad);
  const D = DECODE;
  const end = n - pad;
  let o = 0;
  let i = 0;
  const whole = end - (end % 4);
  for (; i < whole; i += 4) {
    const c0 = text.charCodeAt(i);
    const c1 = text.charCodeAt(i + 1);
    const c2 = text.charCodeAt(i + 2);
    const c3 = text.charCodeAt(i + 3);
    const a = c0 < 256 ? (D[c0] as number) : -1;
    const b = c1 < 256 ? (D[c1] as number) : -1;
    const c = c2 < 256 ? (D[c2] as number) : -1;
    const d = c3 < 256 ? (D[c3] as number) : -1;
    if ((a | b | c | d) < 0) {
      throw invalidAt(a < 0 ? i : b < 0 ? i + 1 : c < 0 ? i + 2 : i + 3);
    }
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >>> 16;
    out[o++] = (v >>> 8) & 255;
    out[o++] = v & 255;
  }
  if (pad > 0) {
    // The last group holds 4 - pad significant characters.
    let v = 0;
    for (let k = 0; k < 4 - pad; k++) {
      const ch = text.charCodeAt(i + k);
      const x = ch < 256 ? (D[ch] as number) : -1;
      if (x < 0) throw invalidAt(i + k);
      v |= x << (18 - 6 * k);
    }
    out[o++] = v >>> 16;
    if (pad === 1) out[o++] = (v >>> 8) & 255;
  }
  return out;
}
