import { describe, expect, it } from "vitest";
import type { Message, StoredSource } from "../../data";
import { chatReducer, initialChatView, type ChatView } from "./chat-state";
import { buildItems, type AnswerItem } from "./message-items";
import { groupSources, placeOfClause, sourcesLoader, type SourceItem } from "./sources";

const stored = (file: string, where: string, quote: string): StoredSource => ({ documentId: `id-${file}`, file, where, quote });

/** Sources as the loader hands them over, from what the store keeps. */
async function loaded(records: StoredSource[]): Promise<SourceItem[]> {
  const found = await sourcesLoader({ sourcesFor: async (ids) => new Map([[ids[0]!, records]]) }).load(["a1"]);
  return found.a1 ?? [];
}

describe("loading the sources of answers", () => {
  it("words a source by its file and place, and one without a place as the whole document", async () => {
    expect(await loaded([stored("lease.pdf", "p. 2", "Rent is 900 EUR."), stored("memo.txt", "", "Meet at noon.")])).toEqual([
      { label: "lease.pdf, p. 2", file: "lease.pdf", where: "p. 2", quote: "Rent is 900 EUR." },
      { label: "memo.txt", file: "memo.txt", where: "Whole document", quote: "Meet at noon." },
    ]);
  });

  it("asks the store nothing when there are no answers", async () => {
    let asked = false;
    const port = sourcesLoader({
      sourcesFor: async () => {
        asked = true;
        return new Map();
      },
    });
    expect(await port.load([])).toEqual({});
    expect(asked).toBe(false);
  });
});

describe("grouping an answer's sources by file", () => {
  it.each<[string, StoredSource[], Array<{ file: string; label: string; more: number; places: string[] }>]>([
    [
      "files in the order first seen, each labelled by its first place, counting the other places",
      [stored("lease.pdf", "p. 2", "Rent."), stored("memo.txt", "part 1", "Noon."), stored("lease.pdf", "p. 5", "Pets."), stored("lease.pdf", "p. 7", "Keys.")],
      [
        { file: "lease.pdf", label: "lease.pdf, p. 2", more: 2, places: ["p. 2", "p. 5", "p. 7"] },
        { file: "memo.txt", label: "memo.txt, part 1", more: 0, places: ["part 1"] },
      ],
    ],
    [
      "the same place and quote once; two quotes of one place are one place more",
      [stored("lease.pdf", "p. 2", "Rent."), stored("lease.pdf", "p. 2", "Rent."), stored("lease.pdf", "p. 2", "Deposit."), stored("lease.pdf", "p. 3", "Pets.")],
      [{ file: "lease.pdf", label: "lease.pdf, p. 2", more: 1, places: ["p. 2", "p. 2", "p. 3"] }],
    ],
    [
      "parts of a file that name no place are numbered; a lone one is the whole document",
      [stored("notes.md", "", "First."), stored("notes.md", "", "Second."), stored("memo.txt", "", "Noon.")],
      [
        { file: "notes.md", label: "notes.md, Whole document", more: 1, places: ["Passage 1", "Passage 2"] },
        { file: "memo.txt", label: "memo.txt, Whole document", more: 0, places: ["Whole document"] },
      ],
    ],
  ])("%s", async (_name, records, expected) => {
    const groups = groupSources(await loaded(records));
    expect(groups.map((g) => ({ file: g.file, label: g.label, more: g.more, places: g.places.map((p) => p.place) }))).toEqual(expected);
  });

  it("keeps each place's quote for the panel", async () => {
    const [group] = groupSources(await loaded([stored("lease.pdf", "p. 2", "Rent."), stored("lease.pdf", "p. 2", "Deposit.")]));
    expect(group!.places.map((p) => p.quote)).toEqual(["Rent.", "Deposit."]);
  });
});

describe("the place button of a clause card", () => {
  it("opens its file's group on the clause's own place, else on the first place of the file", async () => {
    const groups = groupSources(
      await loaded([stored("memo.txt", "", "Noon."), stored("lease.pdf", "part 1", "Rent is due."), stored("lease.pdf", "part 4", "Either party may end it.")]),
    );
    expect(placeOfClause(groups, { file: "lease.pdf", where: "part 4", quote: "Either party may end it." })).toEqual({ index: 1, pick: 1 });
    expect(placeOfClause(groups, { file: "lease.pdf", where: "part 9", quote: "Gone." })).toEqual({ index: 1, pick: 0 });
    expect(placeOfClause(groups, { file: "memo.txt", where: "", quote: "Noon." })).toEqual({ index: 0, pick: 0 });
    expect(placeOfClause(groups, { file: "other.pdf", where: "p. 1", quote: "x" })).toBeNull();
  });
});

describe("sources and notes in the message list", () => {
  const answer = (id: string, text: string): Message => ({
    id,
    threadId: "t1",
    role: "assistant",
    parts: [{ type: "text", text }],
    reasoning: "",
    status: "complete",
    modelLabel: "Velmora Core",
    modelId: "core",
    createdAt: 1,
    metricsId: null,
  });
  const view = (messages: Message[]): ChatView => ({ ...initialChatView("core"), threadId: "t1", messages });
  const answers = (v: ChatView) => buildItems(v).filter((i): i is AnswerItem => i.kind === "answer");
  const source: SourceItem = { label: "lease.txt, part 1", file: "lease.txt", where: "part 1", quote: "The monthly rent is 900 EUR." };

  it("shows the note that details were left out apart from the answer's text, stored or streaming", () => {
    const note = "Some details were left out because they are not in your files.";
    const stored = answers(view([answer("a1", `The rent is 900 EUR.\n\n${note}`), answer("a2", "Not found in your files.")]));
    expect(stored.map((a) => [a.text, a.locationNote])).toEqual([
      ["The rent is 900 EUR.", note],
      ["Not found in your files.", null],
    ]);
    const streaming = [
      { type: "streamStart", stage: null },
      { type: "event", event: { type: "token", text: `The rent is 900 EUR.\n\n${note}` } },
    ] as const;
    const v = streaming.reduce(chatReducer, view([]));
    expect(answers(v).at(-1)).toMatchObject({ text: "The rent is 900 EUR.", locationNote: note, streaming: true });
  });

  it("gives each answer the groups of its own sources, and takes no sources read for another chat", () => {
    let v = view([answer("a1", "The rent is 900 EUR."), answer("a2", "Hello.")]);
    v = chatReducer(v, { type: "sources", threadId: "t1", sources: { a1: [source] } });
    expect(answers(v).map((a) => a.sources.map((g) => g.label))).toEqual([["lease.txt, part 1"], []]);
    const other = chatReducer(v, { type: "sources", threadId: "t2", sources: {} });
    expect(other.sources).toBe(v.sources);
    // Opening a chat forgets the sources of the one before.
    expect(chatReducer(v, { type: "open", threadId: "t3", messages: [], temporary: false, backgroundWriting: false }).sources).toEqual({});
  });
});
