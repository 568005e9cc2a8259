// Embedding vectors are stored as little-endian 32-bit floats, 4 bytes each, no header.

export function encodeEmbedding(vector: ArrayLike<number>): Uint8Array {
  const bytes = new Uint8Array(vector.length * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < vector.length; i++) view.setFloat32(i * 4, vector[i] as number, true);
  return bytes;
}

/** Reads floor(length / 4) values; trailing bytes that do not make a whole float are ignored. */
export function decodeEmbedding(bytes: Uint8Array): Float32Array {
  const count = Math.floor(bytes.length / 4);
  const out = new Float32Array(count);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i < count; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}
