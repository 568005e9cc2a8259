import { describe, expect, it } from "vitest";
import { loadBuiltInLicenses, parseLicenses } from "./licenses";

const react = { name: "react", version: "19.1.0", license: "MIT", credit: "Copyright (c) Meta Platforms, Inc. and affiliates.", note: "bundled into app.js", text: "MIT License\n..." };

describe("the licence list served beside the page", () => {
  it("keeps each entry's six fields and drops anything else", () => {
    expect(parseLicenses([{ ...react, extra: 1 }, { ...react, name: "scheduler", credit: "" }])).toEqual([react, { ...react, name: "scheduler", credit: "" }]);
  });

  it.each([
    ["not a list", { licenses: [react] }, "licenses.json is not a list"],
    ["an entry that is not an object", [react, "react"], 'entry 1 has no text "name"'],
    ["a missing field", [{ ...react, text: undefined }], 'entry 0 has no text "text"'],
    ["a field that is not text", [{ ...react, version: 19 }], 'entry 0 has no text "version"'],
  ])("refuses %s", (_, value, message) => {
    expect(() => parseLicenses(value)).toThrow(message);
  });

  it("is read from licenses.json beside the page", async () => {
    const asked: string[] = [];
    const list = await loadBuiltInLicenses(async (url) => {
      asked.push(url);
      return new Response(JSON.stringify([react]), { headers: { "Content-Type": "application/json" } });
    }, "velmora://localhost/index.html");
    expect(asked).toEqual(["velmora://localhost/licenses.json"]);
    expect(list).toEqual([react]);
  });

  it("fails with the status when the file cannot be read", async () => {
    await expect(loadBuiltInLicenses(async () => new Response("no", { status: 404 }), "http://127.0.0.1:5/")).rejects.toThrow("licenses.json could not be read (HTTP 404)");
  });

  it("is empty where no page serves it", async () => {
    expect(await loadBuiltInLicenses(() => Promise.reject(new Error("not asked")), null)).toEqual([]);
  });
});
