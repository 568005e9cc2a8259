import { ManifestError } from "./manifest-error";

/**
 * Parses manifest text as JSON and refuses an object that names a member twice.
 * JSON.parse keeps the last of two equal names, so a signed value could be
 * shadowed by a second one that other readers of the same text would not see.
 * Throws SyntaxError for text that is not JSON and ManifestError ("duplicate")
 * for a repeated name.
 */
export function readManifestJson(text: string): unknown {
  const value: unknown = JSON.parse(text);
  new DuplicateScanner(text).run();
  return value;
}

// Walks text that JSON.parse has already accepted, so it only has to find
// where strings, objects and arrays begin and end.
class DuplicateScanner {
  private at = 0;

  constructor(private readonly text: string) {}

  run(): void {
    this.value("manifest", true);
  }

  private skipSpace(): void {
    const t = this.text;
    while (this.at < t.length) {
      const c = t.charCodeAt(this.at);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      this.at++;
    }
  }

  private value(where: string, root: boolean): void {
    this.skipSpace();
    const c = this.text[this.at];
    if (c === "{") this.object(where, root);
    else if (c === "[") this.array(where);
    else if (c === '"') this.string();
    else this.scalar();
  }

  private object(where: string, root: boolean): void {
    this.at++; // {
    const seen = new Set<string>();
    this.skipSpace();
    if (this.text[this.at] === "}") {
      this.at++;
      return;
    }
    for (;;) {
      this.skipSpace();
      const key = this.string();
      if (seen.has(key)) throw new ManifestError("duplicate", `${where} has the member "${key}" twice`);
      seen.add(key);
      this.skipSpace();
      this.at++; // :
      this.value(root ? key : `${where}.${key}`, false);
      this.skipSpace();
      if (this.text[this.at++] === "}") return; // else ","
    }
  }

  private array(where: string): void {
    this.at++; // [
    this.skipSpace();
    if (this.text[this.at] === "]") {
      this.at++;
      return;
    }
    for (let i = 0; ; i++) {
      this.value(`${where}[${i}]`, false);
      this.skipSpace();
      if (this.text[this.at++] === "]") return; // else ","
    }
  }

  /** Reads a string token and returns its decoded value, so "a" and "\u0061" compare equal. */
  private string(): string {
    const t = this.text;
    const start = this.at;
    this.at++; // opening quote
    while (t[this.at] !== '"') this.at += t[this.at] === "\\" ? 2 : 1;
    this.at++;
    return JSON.parse(t.slice(start, this.at)) as string;
  }

  private scalar(): void {
    const t = this.text;
    while (this.at < t.length && !",]} \t\n\r".includes(t[this.at] as string)) this.at++;
  }
}
