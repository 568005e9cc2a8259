import { describe, expect, it } from "vitest";
import type { SearchHit, Thread } from "../../data";
import { ChatListReads, groupHistory, keepUnchanged, withNewChat } from "./history-groups";
import { CLOSED, navReducer, shortcutOf, topOverlay, type NavState } from "./navigation";
import { clampSelection, emptyPaletteText, paletteRows } from "./palette-filter";
import { forComputer } from "./wording";
import { attachmentFiles, safeAttachmentName, samplePhoto } from "./ports";
import { KEY_LOST_TEXT, keyLostText, keyStoreSentence, noKeyStoreText } from "./key-words";

const at = (y: number, mo: number, d: number, h = 12) => new Date(y, mo - 1, d, h).getTime();
const thread = (id: string, updatedAt: number, favorite = false, title = id): Thread => ({
  id,
  title,
  favorite,
  createdAt: updatedAt,
  updatedAt,
  deletedAt: null,
});

describe("history groups", () => {
  const now = at(2026, 3, 10, 9);

  it("sorts chats into pinned, today, the previous 7 days and older at local midnights", () => {
    const threads = [
      thread("older", at(2026, 3, 3, 23)), // day 7 back: just outside
      thread("week-edge", at(2026, 3, 4, 0)), // midnight six days back: inside
      thread("yesterday", at(2026, 3, 9, 23)),
      thread("midnight", at(2026, 3, 10, 0)),
      thread("pinned-old", at(2025, 1, 1), true),
      thread("later-today", at(2026, 3, 10, 8)),
    ];
    const groups = groupHistory(threads, now);
    expect(groups.map((g) => [g.name, g.threads.map((t) => t.id)])).toEqual([
      ["Pinned", ["pinned-old"]],
      ["Today", ["later-today", "midnight"]],
      ["Previous 7 days", ["yesterday", "week-edge"]],
      ["Older", ["older"]],
    ]);
  });

  it("leaves out empty groups and has none without chats", () => {
    expect(groupHistory([], now)).toEqual([]);
    expect(groupHistory([thread("a", at(2020, 1, 1))], now).map((g) => g.name)).toEqual(["Older"]);
  });
});

describe("a chat list read anew", () => {
  const a = thread("a", 1);
  const b = thread("b", 2);

  it("is the old list itself when nothing changed", () => {
    const prev = [a, b];
    expect(keepUnchanged(prev, [{ ...a }, { ...b }])).toBe(prev);
  });

  it.each<[string, Thread[], string[]]>([
    ["a new chat on top", [thread("n", 3), { ...a }, { ...b }], ["new", "kept", "kept"]],
    ["a chat renamed", [{ ...a, title: "Renamed" }, { ...b }], ["new", "kept"]],
    ["a chat pinned and moved up", [{ ...b, favorite: true }, { ...a }], ["new", "kept"]],
    ["a chat deleted", [{ ...b }], ["kept"]],
  ])("keeps the objects of unchanged chats and takes the changed ones: %s", (_, next, expected) => {
    const prev = [a, b];
    const out = keepUnchanged(prev, next);
    expect(out).not.toBe(prev);
    expect(out).toEqual(next);
    expect(out.map((t) => (t === a || t === b ? "kept" : "new"))).toEqual(expected);
  });
});

describe("a chat just made, listed before the list is read again", () => {
  const made = { id: "n", title: "Lighthouses" };

  it.each<[string, Thread[], string[]]>([
    ["after the pinned chats", [thread("p", 1, true), thread("a", 5), thread("b", 2)], ["p", "n", "a", "b"]],
    ["first without pinned chats", [thread("a", 5)], ["n", "a"]],
    ["last when all are pinned", [thread("p", 1, true)], ["p", "n"]],
    ["alone in an empty list", [], ["n"]],
  ])("goes %s", (_, threads, order) => {
    const out = withNewChat(threads, made, 99);
    expect(out.map((t) => t.id)).toEqual(order);
    expect(out.find((t) => t.id === "n")).toEqual({ id: "n", title: "Lighthouses", favorite: false, createdAt: 99, updatedAt: 99, deletedAt: null });
    expect(groupHistory(out, 99).find((g) => g.threads.some((t) => t.id === "n"))?.name).toBe("Today");
  });

  it("leaves a list that already holds it as it is", () => {
    const threads = [thread("n", 5), thread("a", 4)];
    expect(withNewChat(threads, made, 99)).toBe(threads);
  });
});

describe("readings of the chat list", () => {
  const ids = (list: Thread[] | null) => list?.map((t) => t.id) ?? null;

  it("drops a reading that lands after a later one", () => {
    const reads = new ChatListReads();
    const first = reads.begin();
    const second = reads.begin();
    expect(ids(reads.landed(second, [thread("b", 2), thread("a", 1)]))).toEqual(["b", "a"]);
    expect(reads.landed(first, [thread("a", 1)])).toBeNull();
  });

  it("adds a chat listed here to a reading begun before it, and trusts one begun after", () => {
    const reads = new ChatListReads();
    const before = reads.begin();
    reads.listed({ id: "n", title: "New" }, 9);
    const after = reads.begin();
    // The old reading, slow with a long list, lands after the chat was listed.
    expect(ids(reads.landed(before, [thread("a", 1)]))).toEqual(["n", "a"]);
    // A later reading is the database's word: here the chat was deleted meanwhile.
    expect(ids(reads.landed(after, [thread("a", 1)]))).toEqual(["a"]);
  });

  it("spares one reading when the chat just listed opens, and only that once", () => {
    const reads = new ChatListReads();
    reads.listed({ id: "n", title: "New" }, 9);
    expect(reads.openedListed("other")).toBe(false);
    expect(reads.openedListed("n")).toBe(true);
    expect(reads.openedListed("n")).toBe(false);
    expect(reads.openedListed(null)).toBe(false);
  });
});

describe("wording filter", () => {
  it.each([
    ["Free memory on this phone.", "Free memory on this computer."],
    ["This phone is busy. Your phone, your phone.", "This computer is busy. Your computer, your computer."],
    ["Restart the phone or a phone nearby", "Restart the computer or a computer nearby"],
    // Whole words only, and other casings stay.
    ["headphone the phones THIS PHONE", "headphone the phones THIS PHONE"],
  ])("%s", (input, output) => expect(forComputer(input)).toBe(output));
});

describe("navigation", () => {
  const base: NavState = { page: "chat", overlays: CLOSED };

  it("closes the top overlay first on Escape: settings before the source panel, menus before the source", () => {
    let s = navReducer(base, { type: "openSource", source: { messageId: "m", index: 0, pick: 0 } });
    s = navReducer(s, { type: "openSettings", tab: "general" });
    s = navReducer(s, { type: "open", overlay: "menus" });
    expect(topOverlay(s.overlays)).toBe("settings");
    s = navReducer(s, { type: "escape" });
    expect(s.overlays.settings).toBeNull();
    expect(topOverlay(s.overlays)).toBe("menus");
    s = navReducer(navReducer(s, { type: "escape" }), { type: "escape" });
    expect(s.overlays).toEqual(CLOSED);
    expect(navReducer(s, { type: "escape" })).toBe(s);
  });

  it("closes every overlay when the page changes", () => {
    let s = navReducer(base, { type: "open", overlay: "palette" });
    s = navReducer(s, { type: "toggle", overlay: "modelPopover" });
    s = navReducer(s, { type: "go", page: "models" });
    expect(s).toEqual({ page: "models", overlays: CLOSED });
  });

  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [key("n", { ctrlKey: true }), "new_chat"],
    [key("K", { metaKey: true }), "search"],
    [key(",", { ctrlKey: true }), "settings"],
    [key("Escape"), "escape"],
    [key("N", { ctrlKey: true, shiftKey: true }), null],
    [key("k", { ctrlKey: true, altKey: true }), null],
    [key("n"), null],
    [key("j", { ctrlKey: true }), null],
  ])("%o is %s", (e, expected) => expect(shortcutOf(e)).toBe(expected));
});

describe("search palette rows", () => {
  const threads = [thread("a", 3, false, "Trip to Lisbon"), thread("b", 2, false, "Tax return"), thread("c", 1, false, "Recipes")];
  const hits: SearchHit[] = [
    { threadId: "c", messageId: "m1", snippet: "first [lisbon] hit" },
    { threadId: "c", messageId: "m2", snippet: "second hit" },
  ];

  it("lists every chat for a blank query and title or message matches otherwise", () => {
    expect(paletteRows(threads, "  ", hits).map((r) => r.thread.id)).toEqual(["a", "b", "c"]);
    const rows = paletteRows(threads, " LISBON ", hits);
    expect(rows.map((r) => [r.thread.id, r.snippet])).toEqual([
      ["a", null],
      ["c", "first [lisbon] hit"],
    ]);
    expect(paletteRows(threads, "nothing", [])).toEqual([]);
  });

  it("clamps the selection and words the empty list by query", () => {
    expect([clampSelection(-1, 3), clampSelection(5, 3), clampSelection(1, 0)]).toEqual([0, 2, 0]);
    expect(emptyPaletteText("")).toBe("No chats yet.");
    expect(emptyPaletteText("x")).toBe("No chats match.");
  });
});

describe("what the key screens say, by platform", () => {
  const windows = { platform: "windows", dataFolder: "C:\\Users\\a\\AppData\\Local\\Velmora", keyStore: "the Windows credential store" };
  const linux = { platform: "linux", dataFolder: "/home/a/.local/share/Velmora", keyStore: "the system keyring (Secret Service)" };

  it("keeps the fixed words on Windows and names the keyring and the real folder elsewhere", () => {
    expect(keyLostText(windows)).toBe(KEY_LOST_TEXT);
    expect(keyLostText(linux)).toBe(
      "The key that protects your chats on this computer is no longer available in the system keyring, so the encrypted data cannot be read. Delete the Velmora data folder (/home/a/.local/share/Velmora) to start fresh.",
    );
    expect(keyLostText(linux)).not.toMatch(/Windows|%LOCALAPPDATA%/);
  });

  it("tells a machine without a keyring what to do, in its own terms", () => {
    expect(noKeyStoreText(linux).join(" ")).toMatch(/system keyring.*scripts\/run\.sh/s);
    expect(noKeyStoreText(windows).join(" ")).toContain("Windows credential store");
    expect(noKeyStoreText(windows).join(" ")).not.toContain("run.sh");
  });

  it.each([
    ["linux", "Velmora's own keyring in /h/.local/share/velmora-keyring, unlocked with your passphrase", "Velmora's own keyring in /h/.local/share/velmora-keyring"],
    ["linux", "", "the system keyring"],
    ["windows", "", "the Windows credential store"],
  ])("on %s with %j the privacy line names %j", (platform, keyStore, expected) => {
    expect(keyStoreSentence(platform, keyStore)).toContain(`kept in ${expected}`);
  });
});

describe("attachment files", () => {
  it.each<[string, string]>([
    ["trail sign.jpg", "trail sign.jpg"],
    ["été à Zürich.png", "été à Zürich.png"],
    ["a/b\\c:d*e?.jpg", "a_b_c_d_e_.jpg"],
    ["日本の看板.jpeg", "日本の看板.jpeg"],
    ["😀 smile.png", "_ smile.png"],
    ["", "file"],
    ["x".repeat(120) + ".jpg", "x".repeat(80)],
  ])("%j is kept as %j", (name, safe) => {
    expect(safeAttachmentName(name)).toBe(safe);
  });

  it("persisting moves the imported photo into the attachments folder under a new id", async () => {
    const calls: string[][] = [];
    const native = {
      fsMkdirp: async (p: string) => void calls.push(["mkdirp", p]),
      fsRename: async (a: string, b: string) => void calls.push(["rename", a, b]),
      fsRemove: async (p: string) => void calls.push(["remove", p]),
      fsAppend: async () => undefined,
      fsExists: async () => false,
    };
    const to = await attachmentFiles(native, "/root/attachments").persist({ path: "/root/imports/0123456789ab-menu?.jpg", name: "menu?.jpg" });
    expect(to).toMatch(/^\/root\/attachments\/[0-9a-f]{10}-menu_\.jpg$/);
    expect(calls).toEqual([["mkdirp", "/root/attachments"], ["rename", "/root/imports/0123456789ab-menu?.jpg", to]]);
  });

  it("the sample photo is a JPEG written afresh into the cache", async () => {
    const written: Uint8Array[] = [];
    const removed: string[] = [];
    const native = {
      fsMkdirp: async () => undefined,
      fsRename: async () => undefined,
      fsRemove: async (p: string) => void removed.push(p),
      fsAppend: async (_p: string, b: Uint8Array) => void written.push(b),
      fsExists: async () => true,
    };
    const picked = await samplePhoto(native, "/root/cache");
    expect(picked).toEqual({ name: "trail-sign.jpg", sizeBytes: written[0]!.length, mimeType: "image/jpeg", path: "/root/cache/trail-sign.jpg" });
    expect(removed).toEqual(["/root/cache/trail-sign.jpg"]);
    expect([...written[0]!.slice(0, 3)]).toEqual([0xff, 0xd8, 0xff]);
  });
});
