/**
 * The exact text that is signed: members sorted by name (UTF-16 code units),
 * no whitespace, only safe integers. Two writers of the same value produce the
 * same bytes, whatever order or spacing the served JSON had.
 */
export function canonicalJson(value: unknown): string {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "string":
      // JSON.stringify escapes exactly ", \, controls (short forms where they
      // exist, else \u00xx in lower case) and lone surrogates, nothing else.
      return JSON.stringify(value);
    case "number":
      if (!Number.isSafeInteger(value)) throw new Error(`manifest numbers must be safe integers, got ${value}`);
      return String(value);
    case "object": {
      if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
      const o = value as Record<string, unknown>;
      const keys = Object.keys(o).sort();
      return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(o[k])}`).join(",")}}`;
    }
    default:
      throw new Error(`unsupported type in manifest: ${typeof value}`);
  }
}
