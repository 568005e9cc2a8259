// Chat exports through the real host: the exporter's bytes go through export_save
// and the scripted save dialog of browser mode to a file, compared byte for byte.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { NativeBridge } from "../ui/bridge";
import {
  ChatExporter,
  ConversationStore,
  exportSink,
  openDatabase,
  runMigrations,
  type DatabaseHandle,
  type MessagePart,
} from "../ui/data";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

const KEY = "e1".repeat(32);
const T0 = Date.UTC(2026, 9, 1, 2, 42, 37, 60);
const EXPORTED_AT = Date.UTC(2026, 11, 31, 23, 59, 59, 999);

let work: string;
let script: string;
let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let files = 0;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "velmora-data-export-"));
  script = join(work, "dialogs.json");
  host = await startHost({}, ["--dialog-script", script]);
  ({ bridge, transport } = connectBridge(host));
});

afterAll(async () => {
  transport?.close();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

beforeEach(() => rmSync(`${script}.log`, { force: true }));

function saveTo(target: string | null): void {
  writeFileSync(script, JSON.stringify({ save: target }));
}

function dialogs(): unknown[] {
  if (!existsSync(`${script}.log`)) return [];
  return readFileSync(`${script}.log`, "utf8").trim().split("\n").map((l) => JSON.parse(l) as unknown);
}

async function freshStore(): Promise<{ store: ConversationStore; setNow: (t: number) => void; db: DatabaseHandle }> {
  files += 1;
  const { db } = await openDatabase(bridge, { name: `state/export-${files}.db`, keyHex: KEY });
  await runMigrations(db);
  let now = T0;
  const ids = ["chat-a", "m1", "m2", "m3", "m4", "chat-b", "m5", "chat-d", "chat-c", "m6"];
  const store = new ConversationStore(db, { clock: { now: () => now }, ids: () => ids.shift() ?? "extra" });
  return { store, setNow: (t) => (now = t), db };
}

const text = (t: string): MessagePart => ({ type: "text", text: t });

/** Three live chats (one pinned, one empty) and a deleted one; a failed answer and every kind of part. */
async function fixture(): Promise<ConversationStore> {
  const { store, setNow } = await freshStore();
  const a = await store.createThread("Lease review");
  setNow(T0 + 1_000);
  await store.appendMessage(a.id, {
    role: "user",
    parts: [text('Is the deposit, "refundable"?'), { type: "document", documentId: "d1", name: "lease.pdf", sizeBytes: 10, pages: 3 }],
  });
  setNow(T0 + 2_000);
  await store.appendMessage(a.id, {
    role: "assistant",
    modelLabel: "Velmora Core",
    modelId: "core",
    parts: [text("=Yes, it is.\n- see clause 4  "), { type: "clauses", items: [{ label: "Deposit", quote: "refundable", flags: [] }] }],
  });
  setNow(T0 + 3_000);
  await store.appendMessage(a.id, { role: "assistant", status: "failed", modelLabel: "Velmora Core", parts: [text("partial")] });
  setNow(T0 + 4_000);
  await store.appendMessage(a.id, { role: "user", parts: [{ type: "image", path: "attachments/x.png" }] });

  setNow(T0 + 5_000);
  const b = await store.createThread("Über Q3 — plan!");
  await store.setFavorite(b.id, true);
  setNow(T0 + 6_000);
  await store.appendMessage(b.id, { role: "user", parts: [text("-5% target")] });
  setNow(T0 + 7_000);
  await store.createThread("Empty");
  setNow(T0 + 8_000);
  const c = await store.createThread("Deleted");
  await store.appendMessage(c.id, { role: "user", parts: [text("gone")] });
  await store.deleteThread(c.id);
  return store;
}

const JSON_EXPORT = `{
  "schema": "velmora-chats",
  "version": 1,
  "exportedAt": "2026-12-31T23:59:59.999Z",
  "chats": [
    {
      "id": "chat-d",
      "title": "Empty",
      "createdAt": "2026-10-01T02:42:44.060Z",
      "updatedAt": "2026-10-01T02:42:44.060Z",
      "pinned": false,
      "messages": []
    },
    {
      "id": "chat-b",
      "title": "Über Q3 — plan!",
      "createdAt": "2026-10-01T02:42:42.060Z",
      "updatedAt": "2026-10-01T02:42:43.060Z",
      "pinned": true,
      "messages": [
        {
          "role": "user",
          "at": "2026-10-01T02:42:43.060Z",
          "status": "complete",
          "model": null,
          "text": "-5% target"
        }
      ]
    },
    {
      "id": "chat-a",
      "title": "Lease review",
      "createdAt": "2026-10-01T02:42:37.060Z",
      "updatedAt": "2026-10-01T02:42:41.060Z",
      "pinned": false,
      "messages": [
        {
          "role": "user",
          "at": "2026-10-01T02:42:38.060Z",
          "status": "complete",
          "model": null,
          "text": "Is the deposit, \\"refundable\\"?\\n[document: lease.pdf]"
        },
        {
          "role": "assistant",
          "at": "2026-10-01T02:42:39.060Z",
          "status": "complete",
          "model": "Velmora Core",
          "text": "=Yes, it is.\\n- see clause 4  "
        },
        {
          "role": "user",
          "at": "2026-10-01T02:42:41.060Z",
          "status": "complete",
          "model": null,
          "text": "[image]"
        }
      ]
    }
  ]
}`;

const CSV_EXPORT = [
  "chat_id,chat_title,message_number,role,time,status,model,text",
  "chat-b,Über Q3 — plan!,1,user,2026-10-01T02:42:43.060Z,complete,,'-5% target",
  'chat-a,Lease review,1,user,2026-10-01T02:42:38.060Z,complete,,"Is the deposit, ""refundable""?\n[document: lease.pdf]"',
  "chat-a,Lease review,2,assistant,2026-10-01T02:42:39.060Z,complete,Velmora Core,\"'=Yes, it is.\n- see clause 4  \"",
  "chat-a,Lease review,3,user,2026-10-01T02:42:41.060Z,complete,,[image]",
  "",
].join("\r\n");

const MARKDOWN_EXPORT = `# Lease review

Exported from Velmora. Started 2026-10-01T02:42:37.060Z.

## You

Is the deposit, "refundable"?
[document: lease.pdf]

## Velmora Core

=Yes, it is.
- see clause 4

## You

[image]
`;

describe("ChatExporter", () => {
  it.each([
    ["all chats as JSON", "json", "velmora-chats-2026-12-31.json", JSON_EXPORT],
    ["all chats as CSV", "csv", "velmora-chats-2026-12-31.csv", CSV_EXPORT],
  ] as const)("writes %s byte for byte", async (_name, format, fileName, expected) => {
    const exporter = new ChatExporter(await fixture(), exportSink(bridge), () => EXPORTED_AT);
    const target = join(work, `out.${format}`);
    saveTo(target);
    expect(await exporter.all(format)).toEqual({ ok: true, count: 3, title: "all chats" });
    expect(readFileSync(target)).toEqual(Buffer.from(expected, "utf8"));
    expect(dialogs()).toEqual([{ dialog: "save", suggestedName: fileName }]);
  });

  it("writes one chat as Markdown, named after its title", async () => {
    const exporter = new ChatExporter(await fixture(), exportSink(bridge), () => EXPORTED_AT);
    const target = join(work, "one.md");
    saveTo(target);
    expect(await exporter.one("chat-a")).toEqual({ ok: true, count: 1, title: "Lease review" });
    expect(readFileSync(target)).toEqual(Buffer.from(MARKDOWN_EXPORT, "utf8"));
    expect(await exporter.one("chat-b")).toEqual({ ok: true, count: 1, title: "Über Q3 — plan!" });
    expect(readFileSync(target, "utf8")).toBe(
      "# Über Q3 — plan!\n\nExported from Velmora. Started 2026-10-01T02:42:42.060Z.\n\n## You\n\n-5% target\n",
    );
    expect(dialogs()).toEqual([
      { dialog: "save", suggestedName: "velmora-lease-review-2026-12-31.md" },
      { dialog: "save", suggestedName: "velmora-ber-q3-plan-2026-12-31.md" },
    ]);
  });

  it("reports nothing to export without opening a dialog", async () => {
    const { store } = await freshStore();
    const exporter = new ChatExporter(store, exportSink(bridge), () => EXPORTED_AT);
    saveTo(join(work, "never.json"));
    expect(await exporter.all("json")).toEqual({ ok: false, reason: "nothing" });
    const full = new ChatExporter(await fixture(), exportSink(bridge), () => EXPORTED_AT);
    expect(await full.one("chat-c")).toEqual({ ok: false, reason: "nothing" }); // soft-deleted
    expect(await full.one("no-such-chat")).toEqual({ ok: false, reason: "nothing" });
    expect(dialogs()).toEqual([]);
    expect(existsSync(join(work, "never.json"))).toBe(false);
  });

  it("reports a closed dialog as failed", async () => {
    const exporter = new ChatExporter(await fixture(), exportSink(bridge), () => EXPORTED_AT);
    saveTo(null);
    expect(await exporter.all("csv")).toEqual({ ok: false, reason: "failed" });
    expect(await exporter.one("chat-a")).toEqual({ ok: false, reason: "failed" });
    expect(dialogs()).toHaveLength(2);
  });

  it("reports a chat it cannot read as failed, before any dialog", async () => {
    const { store, db } = await freshStore();
    const t = await store.createThread("Damaged");
    await db.run(
      "INSERT INTO messages (id, thread_id, seq, role, parts, status, created_at) VALUES ('bad', ?, 1, 'user', 'not json', 'complete', 1)",
      [t.id],
    );
    const exporter = new ChatExporter(store, exportSink(bridge), () => EXPORTED_AT);
    saveTo(join(work, "never.md"));
    expect(await exporter.all("json")).toEqual({ ok: false, reason: "failed" });
    expect(await exporter.one(t.id)).toEqual({ ok: false, reason: "failed" });
    expect(dialogs()).toEqual([]);
  });
});
