// Byte arrays cross the bus as {blob: base64}, in both directions.
import { decodeBase64, encodeBase64, type DbRow } from "../bridge";

export type SqlParam = null | number | string | Uint8Array;

export type Row = Record<string, unknown>;

export function toWireParams(params: readonly SqlParam[]): unknown[] {
  return params.map((p) => (p instanceof Uint8Array ? { blob: encodeBase64(p) } : p));
}

function isBlob(value: unknown): value is { blob: string } {
  return typeof value === "object" && value !== null && typeof (value as { blob?: unknown }).blob === "string";
}

export function fromWireRow(row: DbRow): Row {
  const out: Row = {};
  for (const [key, value] of Object.entries(row)) out[key] = isBlob(value) ? decodeBase64(value.blob) : value;
  return out;
}
