import { describe, expect, it } from "vitest";
import { admitFiles, badgeText, canSend, chipNote, documentParts, dropAdmission, kindOf, readyImages, type ComposerAttachment, type PickedFile } from "./attachments";

const file = (name: string, sizeBytes = 2_000_000, mimeType = "application/octet-stream"): PickedFile => ({ name, path: `/i/${name}`, sizeBytes, mimeType });
const att = (over: Partial<ComposerAttachment>): ComposerAttachment => ({
  id: "a",
  name: "report.pdf",
  sizeBytes: 2_000_000,
  mimeType: null,
  path: "/i/report.pdf",
  kind: "document",
  status: "ready",
  progress: 100,
  pages: 3,
  documentId: "d1",
  ...over,
});

describe("attachments", () => {
  it.each<[string, string | null, string]>([
    ["photo.HEIC", null, "image"],
    ["scan", "image/png", "image"],
    ["old.doc", null, "document"],
    ["sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "document"],
    ["notes", "text/markdown", "document"],
    ["tool.exe", "application/x-msdownload", "unsupported"],
  ])("%s (%s) is %s", (name, mime, kind) => {
    expect(kindOf(name, mime)).toBe(kind);
  });

  it("keeps one chip for the same document added twice, and refuses a sixth file", () => {
    const once = admitFiles([file("report.pdf"), file("report.pdf")], []);
    expect(once).toEqual({ admitted: [file("report.pdf")], toast: "report.pdf is already added" });
    const four = ["a.txt", "b.txt", "c.txt", "d.txt"].map((n, i) => att({ id: n, name: n, sizeBytes: i + 1 }));
    expect(admitFiles([file("e.txt"), file("f.txt")], four)).toEqual({ admitted: [file("e.txt")], toast: "Up to 5 files per message" });
    // An empty file is never taken for a copy of another.
    expect(admitFiles([file("z.txt", 0)], [att({ name: "z.txt", sizeBytes: 0 })]).admitted).toHaveLength(1);
  });

  it.each<[Partial<ComposerAttachment>, string, boolean]>([
    [{ status: "reading", progress: null }, "Reading…", false],
    [{ status: "reading", progress: 42.4 }, "Reading 42%", false],
    [{ status: "ready", pages: 1 }, "Ready, 1 page", false],
    [{ status: "ready", pages: null }, "Ready, 1 page", false],
    [{ status: "ready", pages: 12 }, "Ready, 12 pages", false],
    [{ status: "ready", kind: "image" }, "Photo ready", false],
    [{ status: "scan" }, "This PDF has no text to read. Add the pages as photos instead.", true],
    [{ status: "locked" }, "Password protected. Unlock it and add it again.", true],
    [{ status: "too_big" }, "Over 50 MB. Split it into smaller files.", true],
    [{ status: "unsupported" }, "Velmora cannot read this kind of file.", true],
    [{ status: "failed" }, "This file could not be read. Try adding it again.", true],
  ])("a chip %j says %j", (over, text, error) => {
    expect(chipNote(att(over))).toEqual({ text, error });
  });

  it("sends words or a ready attachment, never while something is read or written", () => {
    expect(canSend("hi", [], false)).toBe(true);
    expect(canSend("  ", [att({})], false)).toBe(true);
    expect(canSend("  ", [att({ status: "too_big" })], false)).toBe(false);
    expect(canSend("hi", [att({}), att({ id: "b", status: "reading" })], false)).toBe(false);
    expect(canSend("hi", [], true)).toBe(false);
  });

  it("carries only ready documents as document parts", () => {
    const parts = documentParts([att({}), att({ id: "b", status: "failed", documentId: null }), att({ id: "c", kind: "image", status: "ready", documentId: null })]);
    expect(parts).toEqual([{ type: "document", documentId: "d1", name: "report.pdf", sizeBytes: 2_000_000, pages: 3 }]);
  });
});

describe("photos and drops", () => {
  it.each<[string, "image" | "document", string]>([
    ["IMG_0042.jpeg", "image", "JPG"],
    ["screenshot", "image", "JPG"],
    ["scan.png", "image", "PNG"],
    ["holiday.heic", "image", "HEIC"],
    ["weird.jpeg", "document", "JPG"],
    ["contract.docx", "document", "DOC"],
    ["budget.xlsx", "document", "XLS"],
    ["report.pdf", "document", "PDF"],
    ["data.markdown", "document", "MARK"],
    ["README", "document", "FILE"],
  ])("%s (%s) shows the badge %s", (name, kind, badge) => {
    expect(badgeText(name, kind)).toBe(badge);
  });

  const drop = [file("sign.jpg", 90_000, "image/jpeg"), file("report.pdf"), file("notes.md"), file("tool.exe"), file("old.doc")];
  it.each<[{ documents: boolean; temporary: boolean }, string[], string | null]>([
    [{ documents: true, temporary: false }, ["sign.jpg", "report.pdf", "notes.md", "tool.exe", "old.doc"], null],
    [{ documents: false, temporary: true }, ["sign.jpg", "tool.exe"], "Documents need a saved chat. Turn off Temporary chat first."],
    [{ documents: false, temporary: false }, ["sign.jpg", "tool.exe"], "Documents are not available here"],
  ])("a drop where %j adds %j", (where, names, toast) => {
    const out = dropAdmission(drop, where);
    expect(out.admitted.map((f) => f.name)).toEqual(names);
    expect(out.toast).toBe(toast);
  });

  it("a photo-only drop in a temporary chat says nothing", () => {
    expect(dropAdmission([file("a.png", 10, "image/png")], { documents: false, temporary: true })).toEqual({ admitted: [file("a.png", 10, "image/png")], toast: null });
  });

  it("only ready photos are sent, and a photo alone may be sent", () => {
    const photo = att({ id: "p", name: "sign.jpg", kind: "image", documentId: null, pages: 1 });
    const list = [photo, att({ id: "r", kind: "image", status: "reading" }), att({ id: "d" })];
    expect(readyImages(list).map((a) => a.id)).toEqual(["p"]);
    expect(canSend("", [photo], false)).toBe(true);
    expect(chipNote(photo)).toEqual({ text: "Photo ready", error: false });
  });
});
