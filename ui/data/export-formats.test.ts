import { describe, expect, it } from "vitest";
import { chatMarkdown, csvField, exportTextOf, slugOf, type ExportChat } from "./export-formats";

describe("CSV fields", () => {
  it.each([
    ["plain", "hello", "hello"],
    ["formula: apostrophe, no quotes", "=SUM(A1:A2)", "'=SUM(A1:A2)"],
    ["plus", "+1", "'+1"],
    ["minus", "-x", "'-x"],
    ["at sign", "@cmd", "'@cmd"],
    ["leading tab", "\tx", "'\tx"],
    ["leading carriage return is guarded, then quoted", "\rx", "\"'\rx\""],
    ["comma", "a,b", '"a,b"'],
    ["double quote doubled", 'say "hi"', '"say ""hi"""'],
    ["line feed", "a\nb", '"a\nb"'],
    ["formula with a comma", "=A1,B1", "\"'=A1,B1\""],
    ["inner formula characters are left alone", "a=b", "a=b"],
    ["empty", "", ""],
  ])("%s", (_name, value, expected) => {
    expect(csvField(value)).toBe(expected);
  });
});

describe("file name slugs", () => {
  it.each([
    ["Über Q3 — plan!", "ber-q3-plan"],
    ["!!! ???", "chat"],
    ["", "chat"],
    ["Rent 2024: Flat #3", "rent-2024-flat-3"],
    ["a".repeat(50), "a".repeat(40)],
    ["--x--", "x"],
  ])("%j -> %j", (title, slug) => {
    expect(slugOf(title)).toBe(slug);
  });
});

describe("export text of a message", () => {
  it("shows images and documents by placeholders and leaves clause lists out", () => {
    expect(
      exportTextOf([
        { type: "text", text: "Here" },
        { type: "clauses", items: [{ label: "a", quote: "b", flags: [] }] },
        { type: "image", path: "x.png" },
        { type: "document", documentId: "d", name: "lease.pdf", sizeBytes: 1, pages: null },
      ]),
    ).toBe("Here\n[image]\n[document: lease.pdf]");
  });
});

describe("Markdown of one chat", () => {
  it("trims message text, names the author, and ends with exactly one line feed", () => {
    const chat: ExportChat = {
      id: "t",
      title: "Notes",
      createdAt: Date.UTC(2026, 9, 1, 2, 42, 37, 60),
      updatedAt: 0,
      pinned: false,
      messages: [
        { role: "user", createdAt: 0, status: "complete", model: "ignored for the user", text: "  Q?  \n" },
        { role: "assistant", createdAt: 0, status: "complete", model: null, text: "A.\n\n\n" },
        { role: "assistant", createdAt: 0, status: "interrupted", model: "Velmora Pro", text: "   " },
      ],
    };
    const file = chatMarkdown(chat, Date.UTC(2026, 11, 31, 23, 59, 59, 999));
    expect(file.fileName).toBe("velmora-notes-2026-12-31.md");
    expect(file.mimeType).toBe("text/markdown");
    expect(file.text).toBe(
      "# Notes\n\nExported from Velmora. Started 2026-10-01T02:42:37.060Z.\n\n## You\n\nQ?\n\n## Velmora\n\nA.\n\n## Velmora Pro\n",
    );
  });
});
