import { describe, expect, it } from "vitest";
import { readParts, searchTextOf, type MessagePart } from "./message-parts";
import { StoreError } from "./store-error";

function failure(text: unknown): [string, string] | null {
  try {
    readParts("m1", text);
    return null;
  } catch (e) {
    expect(e).toBeInstanceOf(StoreError);
    return [(e as StoreError).code, (e as StoreError).message];
  }
}

const unreadable: [string, string] = ["corrupt", "Message m1 has unreadable content."];
const invalid: [string, string] = ["corrupt", "Message m1 has invalid content."];

describe("reading stored parts", () => {
  const item = { label: "Term", quote: "q", flags: [] };
  const cases: Array<[string, unknown, [string, string] | null]> = [
    ["not JSON", "[{", unreadable],
    ["not text at all", null, unreadable],
    ["JSON but not an array", '{"type":"text","text":"a"}', invalid],
    ["an element that is not an object", '["a"]', invalid],
    ["unknown type", '[{"type":"video","path":"x"}]', invalid],
    ["text part without text", '[{"type":"text"}]', invalid],
    ["text part with a number", '[{"type":"text","text":3}]', invalid],
    ["image part without path", '[{"type":"image"}]', invalid],
    ["document part without pages", '[{"type":"document","documentId":"d","name":"n","sizeBytes":1}]', invalid],
    ["document part with string size", '[{"type":"document","documentId":"d","name":"n","sizeBytes":"1","pages":null}]', invalid],
    ["clauses item without flags", JSON.stringify([{ type: "clauses", items: [{ label: "a", quote: "b" }] }]), invalid],
    ["clauses without items", '[{"type":"clauses"}]', invalid],
    ["empty array", "[]", null],
    ["every kind, valid", JSON.stringify([
      { type: "text", text: "" },
      { type: "image", path: "attachments/a.png" },
      { type: "document", documentId: "d", name: "n", sizeBytes: 1, pages: null },
      { type: "clauses", items: [item] },
    ]), null],
  ];
  it.each(cases)("%s", (_name, text, expected) => {
    expect(failure(text)).toEqual(expected);
  });

  it("keeps members it does not know", () => {
    const stored = [{ type: "clauses", heading: "Risks", items: [{ ...item, flags: [{ id: "f", label: "F" }], where: "p. 2" }], extra: 1 }];
    expect(readParts("m1", JSON.stringify(stored))).toEqual(stored);
  });
});

describe("search text of a message", () => {
  it("collects text, document names and clause items in order, one per line; images add nothing", () => {
    const parts: MessagePart[] = [
      { type: "text", text: "First" },
      { type: "image", path: "a.png" },
      { type: "text", text: "" },
      { type: "document", documentId: "d", name: "lease.pdf", sizeBytes: 10, pages: 2 },
      {
        type: "clauses",
        items: [
          { label: "Termination", quote: "either party may end", flags: [] },
          { label: "Rent", quote: "due monthly", flags: [] },
        ],
      },
    ];
    expect(searchTextOf(parts)).toBe("First\nlease.pdf\nTermination either party may end\nRent due monthly");
  });
});
