// Server-sent events from a byte stream: the data text of each event, in order.

export class SseParser {
  private readonly decoder = new TextDecoder("utf-8");
  private buffer = "";
  // The previous piece ended in CR, so a LF opening the next one belongs to it.
  private afterCr = false;

  push(bytes: Uint8Array): string[] {
    this.append(this.decoder.decode(bytes, { stream: true }));
    return this.drain();
  }

  /** Ends the stream: any complete events, then a non-blank remainder as a last event. */
  flush(): string[] {
    this.append(this.decoder.decode());
    const out = this.drain();
    const rest = this.buffer;
    this.buffer = "";
    if (rest.trim().length > 0) {
      const data = dataOf(rest);
      if (data !== null) out.push(data);
    }
    return out;
  }

  private append(text: string): void {
    let t = text;
    if (this.afterCr && t.startsWith("\n")) t = t.slice(1);
    if (t.length === 0) return;
    this.afterCr = t.endsWith("\r");
    this.buffer += t.replace(/\r\n?/g, "\n");
  }

  private drain(): string[] {
    const out: string[] = [];
    let end: number;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const data = dataOf(block);
      if (data !== null) out.push(data);
    }
    return out;
  }
}

function dataOf(block: string): string | null {
  const parts: string[] = [];
  for (const line of block.split("\n")) {
    if (!line.startsWith("data:")) continue;
    const rest = line.slice(5);
    parts.push(rest.startsWith(" ") ? rest.slice(1) : rest);
  }
  return parts.length === 0 ? null : parts.join("\n");
}
