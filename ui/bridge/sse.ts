// Server-sent events from a byte stream, in order: the data text of each event, or
// (`pushFrames`) each event with its name.

export interface SseFrame {
  /** "message" when the event names none. */
  event: string;
  data: string;
}

export class SseParser {
  private readonly decoder = new TextDecoder("utf-8");
  private buffer = "";
  // The previous piece ended in CR, so a LF opening the next one belongs to it.
  private afterCr = false;

  push(bytes: Uint8Array): string[] {
    return this.pushFrames(bytes).map((f) => f.data);
  }

  pushFrames(bytes: Uint8Array): SseFrame[] {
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
      const frame = frameOf(rest);
      if (frame !== null) out.push(frame);
    }
    return out.map((f) => f.data);
  }

  private append(text: string): void {
    let t = text;
    if (this.afterCr && t.startsWith("\n")) t = t.slice(1);
    if (t.length === 0) return;
    this.afterCr = t.endsWith("\r");
    this.buffer += t.replace(/\r\n?/g, "\n");
  }

  private drain(): SseFrame[] {
    const out: SseFrame[] = [];
    let end: number;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const frame = frameOf(block);
      if (frame !== null) out.push(frame);
    }
    return out;
  }
}

const valueOf = (line: string, field: string): string => {
  const rest = line.slice(field.length + 1);
  return rest.startsWith(" ") ? rest.slice(1) : rest;
};

function frameOf(block: string): SseFrame | null {
  const parts: string[] = [];
  let event = "message";
  for (const line of block.split("\n")) {
    if (line.startsWith("data:")) parts.push(valueOf(line, "data"));
    else if (line.startsWith("event:")) event = valueOf(line, "event");
  }
  return parts.length === 0 ? null : { event, data: parts.join("\n") };
}
