export interface RandomSource {
  bytes(count: number): Uint8Array;
}

export interface Clock {
  /** Milliseconds since the Unix epoch. */
  now(): number;
}

export const wallClock: Clock = { now: () => Date.now() };

export const systemRandom: RandomSource = {
  bytes: (count) => globalThis.crypto.getRandomValues(new Uint8Array(count)),
};

export function hexOf(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

/** Exactly `count` bytes from the source, or an error: a short id would collide. */
export function takeRandomBytes(random: RandomSource, count: number): Uint8Array {
  const bytes = random.bytes(count);
  if (bytes.length !== count) throw new Error("The random source returned the wrong number of bytes.");
  return bytes;
}

/** A thread or message id: 32 lowercase hex characters from 16 random bytes. */
export function randomId(random: RandomSource): string {
  return hexOf(takeRandomBytes(random, 16));
}
