// The small Markdown subset answers are shown in, and the plain text "Copy
// answer" puts on the clipboard.
export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "link"; children: Inline[] }
  | { kind: "bold"; children: Inline[] }
  | { kind: "italic"; children: Inline[] };

export type Block =
  | { kind: "code"; lang: string | null; text: string }
  | { kind: "heading"; level: 1 | 2 | 3; text: string }
  | { kind: "item"; ordered: boolean; number: number | null; depth: number; text: string }
  | { kind: "quote"; text: string }
  | { kind: "rule" }
  | { kind: "paragraph"; text: string };

const FENCE = /^\s*(`{3,}|~{3,})\s*([^\s`]*)\s*$/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^( *)([-*+])\s+(.*)$/;
const NUMBERED = /^( *)(\d{1,3})[.)]\s+(.*)$/;
const QUOTE = /^\s*>\s?(.*)$/;
const RULE = /^\s*([-*_])(\s*\1){2,}\s*$/;

/** Removes an empty reasoning block at the start; while writing, hides text that may still become one. */
export function visibleAnswer(text: string, writing: boolean): string {
  const empty = /^\s*<think>\s*<\/think>\s*/.exec(text);
  if (empty) return text.slice(empty[0].length);
  if (writing) {
    const t = text.trimStart();
    if ("<think>".startsWith(t)) return "";
    if (t.startsWith("<think>") && "</think>".startsWith(t.slice(7).trimStart())) return "";
  }
  return text;
}

export function parseBlocks(text: string): Block[] {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  const blocks: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    if (para.length > 0) blocks.push({ kind: "paragraph", text: para.join("\n") });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] as string;
    const fence = FENCE.exec(line);
    if (fence) {
      flush();
      const mark = fence[1] as string;
      const body: string[] = [];
      let j = i + 1;
      for (; j < lines.length; j++) {
        const close = FENCE.exec(lines[j] as string);
        if (close && (close[1] as string)[0] === mark[0] && (close[1] as string).length >= 3 && close[2] === "") break;
        body.push(lines[j] as string);
      }
      blocks.push({ kind: "code", lang: fence[2] ? (fence[2] as string) : null, text: body.join("\n") });
      i = j;
      continue;
    }
    if (line.trim() === "") {
      flush();
      continue;
    }
    if (RULE.test(line)) {
      flush();
      blocks.push({ kind: "rule" });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      const level = Math.min(3, (heading[1] as string).length) as 1 | 2 | 3;
      blocks.push({ kind: "heading", level, text: heading[2] as string });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    const item = bullet ?? numbered;
    if (item) {
      flush();
      const depth = Math.min(3, Math.floor((item[1] as string).length / 2));
      let body = item[3] as string;
      // Continuation lines are indented by two or more spaces.
      while (i + 1 < lines.length && /^ {2,}\S/.test(lines[i + 1] as string) && !BULLET.test(lines[i + 1] as string) && !NUMBERED.test(lines[i + 1] as string)) {
        body += " " + (lines[i + 1] as string).trim();
        i++;
      }
      blocks.push({ kind: "item", ordered: numbered !== null, number: numbered ? Number(numbered[2]) : null, depth, text: body });
      continue;
    }
    const quote = QUOTE.exec(line);
    if (quote) {
      flush();
      const last = blocks[blocks.length - 1];
      if (last && last.kind === "quote") last.text += "\n" + (quote[1] as string);
      else blocks.push({ kind: "quote", text: quote[1] as string });
      continue;
    }
    // A paragraph's own indentation means nothing; models often start with a space.
    para.push(line.trimStart());
  }
  flush();
  return blocks;
}

const INLINE = /`([^`]+)`|\[([^\]]+)\]\(([^)\s]*)\)|\*\*(.+?)\*\*|__(.+?)__|(?<![\w*])\*(?!\s)(.+?)(?<!\s)\*(?![\w*])|(?<![\w_])_(?!\s)(.+?)(?<!\s)_(?![\w_])/g;

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ kind: "text", text: text.slice(last, at) });
    if (m[1] !== undefined) out.push({ kind: "code", text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: "link", children: parseInline(m[2]) });
    else if (m[4] !== undefined || m[5] !== undefined) out.push({ kind: "bold", children: parseInline((m[4] ?? m[5]) as string) });
    else out.push({ kind: "italic", children: parseInline((m[6] ?? m[7]) as string) });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ kind: "text", text: text.slice(last) });
  return out;
}

function plainInline(items: Inline[]): string {
  return items.map((i) => (i.kind === "text" || i.kind === "code" ? i.text : plainInline(i.children))).join("");
}

/** The answer as plain text: code as it is, list items as "- " or "N. ", emphasis removed. */
export function plainText(text: string): string {
  return parseBlocks(visibleAnswer(text, false))
    .map((b) => {
      switch (b.kind) {
        case "code":
          return b.text;
        case "heading":
        case "paragraph":
        case "quote":
          return plainInline(parseInline(b.text));
        case "item":
          return "  ".repeat(b.depth) + (b.ordered ? `${b.number}. ` : "- ") + plainInline(parseInline(b.text));
        case "rule":
          return "";
      }
    })
    .join("\n");
}
