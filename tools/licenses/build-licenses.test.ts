// The licence list against the real UI bundle, the real system copyright files and the real
// engine source; packages, system files and vendored libraries without a licence refused.
import { execFile } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { build, type Metafile } from "esbuild";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { loadBuiltInLicenses } from "../../ui/bridge/licenses";
import { servedPdfJs } from "../../ui/served-pdfjs.mjs";
import {
  buildLicenses,
  bundledPackages,
  commentBlock,
  copyrightLine,
  ENGINE_PARTS,
  engineLicenses,
  enginePins,
  engineSource,
  LicenseError,
  npmLicense,
  SYSTEM_COMPONENTS,
  upstreamVersion,
  writeLicenses,
} from "./build-licenses.mjs";

const run = promisify(execFile);
const REPO = resolve(import.meta.dirname, "..", "..");
const SCRIPT = join(REPO, "tools", "licenses", "build-licenses.mjs");
const SLOW = 180_000; // the first run fetches the engine's pinned source

interface License {
  name: string;
  version: string;
  license: string;
  credit: string;
  note: string;
  text: string;
}

let work: string;
/** The metafiles of the UI's bundles, made by esbuild as ui/build.mjs makes them. */
let metafiles: Metafile[];
let list: License[];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "velmora-licenses-test-"));
  const common = { bundle: true, target: ["es2022"], minify: true, logLevel: "warning" as const, absWorkingDir: REPO, metafile: true };
  const app = await build({
    ...common,
    entryPoints: [join(REPO, "ui", "app", "main.ts")],
    format: "iife",
    outfile: join(work, "ui", "app.js"),
    plugins: [servedPdfJs],
    define: { VELMORA_PUBLISHER: "undefined" },
  });
  const pdfjs = (file: string, outfile: string) =>
    build({ ...common, entryPoints: [join(REPO, "node_modules", "pdfjs-dist", "legacy", "build", file)], format: "esm", outfile: join(work, "ui", outfile) });
  const pdfPage = await pdfjs("pdf.mjs", "pdf.js");
  const worker = await pdfjs("pdf.worker.mjs", "pdf-worker.js");
  metafiles = [app.metafile, pdfPage.metafile, worker.metafile];
  list = buildLicenses({ metafiles, root: REPO }).licenses;
}, SLOW);

afterAll(() => rmSync(work, { recursive: true, force: true }));

const entry = (name: string) => list.find((e) => e.name === name);

describe("the list made from the UI bundle", () => {
  it("has an entry with its licence text for every npm package the bundles take", () => {
    const bundled = bundledPackages(metafiles, REPO);
    // The UI really bundles packages: an empty set would make the check below pass vacuously.
    expect(bundled.map((p: { name: string }) => p.name)).toEqual(expect.arrayContaining(["react", "react-dom", "pdfjs-dist"]));
    for (const pkg of bundled) {
      const version = JSON.parse(readFileSync(join(pkg.dir, "package.json"), "utf8")).version;
      const e = entry(pkg.name);
      expect(e, `no licence entry for the bundled package ${pkg.name}`).toBeDefined();
      expect(e!.version).toBe(version);
      expect(e!.text.trim().length, `empty licence text for ${pkg.name}`).toBeGreaterThan(100);
      expect(e!.license).not.toBe("");
    }
  });

  it("takes each package's own licence file and the bundle it went into", () => {
    const react = entry("react")!;
    expect(react.text).toBe(readFileSync(join(REPO, "node_modules", "react", "LICENSE"), "utf8").trim());
    expect(react.credit).toBe("Copyright (c) Meta Platforms, Inc. and affiliates.");
    expect(react.note).toContain("app.js");
    // pdf.js goes into its own two files, not app.js; its licence file has no copyright line, its sources do.
    const pdf = entry("pdfjs-dist")!;
    expect(pdf.license).toBe("Apache-2.0");
    expect(pdf.note).toBe("npm package, bundled into the interface (pdf-worker.js and pdf.js).");
    expect(pdf.credit).toMatch(/^Copyright \d{4} Mozilla Foundation$/);
  });

  it("lists no package the bundles do not take", () => {
    // In node_modules, but only for tests and the native build.
    for (const name of ["vitest", "happy-dom", "@journeyapps/sqlcipher", "esbuild"]) expect(entry(name)).toBeUndefined();
  });

  it("has the system components with their copyright files and the licences they point to", () => {
    for (const c of SYSTEM_COMPONENTS) {
      const e = entry(c.name);
      expect(e, c.name).toBeDefined();
      const pkg = c.packages.find((p: string) => {
        try {
          readFileSync(`/usr/share/doc/${p}/copyright`);
          return true;
        } catch {
          return false;
        }
      });
      expect(e!.text.startsWith(readFileSync(`/usr/share/doc/${pkg}/copyright`, "utf8").trim()), c.name).toBe(true);
      expect(e!.version).toMatch(/^\d/);
      expect(e!.credit).not.toBe("");
    }
    // Debian's files only point to the LGPL; the list carries it in full.
    const gtk = entry("GTK")!;
    expect(gtk.text).toContain("GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1, February 1999");
    expect(gtk.credit).toBe("Copyright (C) 1997-2010 The GTK Team");
    expect(entry("OpenSSL")!.text).toContain("Apache License\n                           Version 2.0, January 2004");
  });

  it("has SQLCipher and SQLite from the amalgamation the store compiles", () => {
    const cipher = entry("SQLCipher")!;
    expect(cipher.license).toBe("BSD-3-Clause");
    expect(cipher.credit).toMatch(/^Copyright \(c\) 2008-\d{4}, ZETETIC LLC$/);
    expect(cipher.text).toContain("Neither the name of the ZETETIC LLC");
    expect(cipher.text).not.toContain("**");
    expect(entry("SQLite")!.text).toContain("May you share freely, never taking more than you give.");
    expect(entry("SQLite")!.text).not.toContain("Internal interface");
  });

  it("has llama.cpp and every library its source vendors, from the pinned source", () => {
    for (const part of ENGINE_PARTS) {
      const e = entry(part.name);
      expect(e, part.name).toBeDefined();
      expect(e!.text.trim(), part.name).not.toBe("");
    }
    expect(entry("llama.cpp")!.text).toMatch(/^MIT License\n\nCopyright \(c\) [\d-]+ The ggml authors/);
    expect(entry("stb_image")!.text).toMatch(/^This software is available under 2 licenses/);
    expect(entry("stb_image")!.text).not.toContain("*/");
    expect(entry("stb_image")!.version).toMatch(/^\d+\.\d+$/);
  });

  it("names every component once, sorted", () => {
    const names = list.map((e) => e.name);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
    for (const e of list) for (const k of ["name", "version", "license", "credit", "note", "text"]) expect(typeof e[k as keyof License]).toBe("string");
  });
});

describe("refusals", () => {
  /** A repository-like folder with one package and a metafile that bundles it. */
  function fixturePackage(name: string, manifest: object, files: Record<string, string> = {}) {
    const root = mkdtempSync(join(work, "pkg-"));
    const dir = join(root, "node_modules", name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "package.json"), JSON.stringify({ name, version: "1.2.3", ...manifest }));
    writeFileSync(join(dir, "index.js"), "export const x = 1;\n");
    for (const [f, text] of Object.entries(files)) writeFileSync(join(dir, f), text);
    const input = `node_modules/${name}/index.js`;
    const meta = { inputs: { [input]: { bytes: 1, imports: [] } }, outputs: { "out/app.js": { inputs: { [input]: { bytesInOutput: 1 } } } } };
    return { root, meta, pkg: bundledPackages([meta], root)[0] };
  }
  const read = (p: string) => readFileSync(p, "utf8");

  it("refuses a bundled package with neither a licence file nor a license field, by name", () => {
    const { root, meta } = fixturePackage("@acme/unlicensed-widget", {});
    let error: unknown;
    try {
      buildLicenses({ metafiles: [meta], root });
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(LicenseError);
    expect((error as Error).message).toContain("@acme/unlicensed-widget@1.2.3");
  });

  it("refuses it from the command line with exit status 1", async () => {
    const { root, meta } = fixturePackage("unlicensed-widget", {});
    const metaPath = join(root, "meta.json");
    writeFileSync(metaPath, JSON.stringify(meta));
    const out = join(root, "licenses.json");
    const r = await run("node", [SCRIPT, "--out", out, "--ui-meta", metaPath, "--root", root]).then(
      () => null,
      (e: { code: number; stderr: string }) => e,
    );
    expect(r?.code).toBe(1);
    expect(r?.stderr).toMatch(/^build-licenses: the bundled npm package unlicensed-widget@1\.2\.3 .* has no licence file/);
    expect(() => readFileSync(out)).toThrow();
  });

  it.each([
    {
      what: "a licence file with an unusual name",
      manifest: { license: "MIT" },
      files: { "LICENCE.md": "MIT License\n\nCopyright (c) 2020 Someone\n" },
      license: "MIT",
      text: /^MIT License/,
      credit: "Copyright (c) 2020 Someone",
      note: /^npm package, bundled into the interface \(app\.js\)\.$/,
    },
    {
      what: "only a license field",
      manifest: { license: "ISC", author: "Jane Doe <jane@example.org>" },
      files: {},
      license: "ISC",
      text: /^only-field 1\.2\.3 is licensed under ISC\.$/,
      credit: "Jane Doe",
      note: /ships no licence file; its licence is the one its package\.json names \(ISC\)/,
    },
    {
      what: "a SEE LICENSE IN field",
      manifest: { license: "SEE LICENSE IN terms.txt" },
      files: { "terms.txt": "Use it kindly.\n" },
      license: "See the licence text",
      text: /^Use it kindly\.$/,
      credit: "",
      note: /^npm package/,
    },
  ])("takes $what", ({ manifest, files, license, text, credit, note }) => {
    const name = manifest.license === "ISC" ? "only-field" : "some-package";
    const { pkg } = fixturePackage(name, manifest, files);
    const e = npmLicense(pkg, read);
    expect(e.license).toBe(license);
    expect(e.text).toMatch(text);
    expect(e.credit).toBe(credit);
    expect(e.note).toMatch(note);
  });

  it("refuses a SEE LICENSE IN path that leaves the package", () => {
    const { pkg } = fixturePackage("sly", { license: "SEE LICENSE IN ../../../../etc/hostname" });
    expect(() => npmLicense(pkg, read)).toThrow(/sly@1\.2\.3 points to a licence file outside its folder/);
  });

  it("refuses a missing system copyright file, naming the component and the file", () => {
    const docs = join(work, "doc");
    const missing = SYSTEM_COMPONENTS.find((c: { name: string }) => c.name === "libsecret")!;
    for (const c of SYSTEM_COMPONENTS) {
      if (c === missing) continue;
      for (const p of c.packages) {
        try {
          cpSync(`/usr/share/doc/${p}/copyright`, join(docs, p, "copyright"));
        } catch {
          // the other name of a renamed package
        }
      }
    }
    expect(() => buildLicenses({ root: REPO, docDir: docs })).toThrow(
      new LicenseError(
        `the licence of libsecret is missing: ${join(docs, "libsecret-1-0", "copyright")} does not exist (install the Debian package libsecret-1-0)`,
      ),
    );
    // A referenced common licence that is gone stops it as well.
    cpSync("/usr/share/doc/libsecret-1-0/copyright", join(docs, "libsecret-1-0", "copyright"));
    const common = join(work, "common-licenses");
    cpSync("/usr/share/common-licenses", common, { recursive: true, dereference: true });
    rmSync(join(common, "LGPL-2.1"));
    expect(() => buildLicenses({ root: REPO, docDir: docs, commonDir: common })).toThrow(/points to .*LGPL-2\.1, which does not exist/);
  });

  it(
    "refuses a library the engine's source vendors that the list does not cover",
    () => {
      const source = engineSource(enginePins(REPO, read), process.env.VELMORA_CACHE || join(process.env.HOME!, ".cache", "velmora"));
      expect(() => engineLicenses(source)).not.toThrow();
      expect(() => engineLicenses({ ...source, vendored: [...source.vendored, "vendor/tinyzip/tinyzip.h"] })).toThrow(
        /bundles vendor\/tinyzip, which the licence list does not cover/,
      );
      expect(() => engineLicenses({ ...source, licenseFiles: [...source.licenseFiles, "licenses/LICENSE-curl"] })).toThrow(
        /bundles licenses\/LICENSE-curl/,
      );
    },
    SLOW,
  );
});

describe("reading notices", () => {
  it.each([
    ["Copyright (c) Meta Platforms, Inc. and affiliates.", "Copyright (c) Meta Platforms, Inc. and affiliates."],
    [" * Copyright 2024 Mozilla Foundation", "Copyright 2024 Mozilla Foundation"],
    ["// SPDX-FileCopyrightText: 2013 - 2025 Niels Lohmann", null],
    ["** Copyright (c) 2008-2024, ZETETIC LLC", "Copyright (c) 2008-2024, ZETETIC LLC"],
    ["Copyright © 2019   Someone", "Copyright © 2019 Someone"],
    // The Apache licence talks about copyright without stating one.
    ["      copyright notice that is included in or attached to the work", null],
    ["   Copyright [yyyy] [name of copyright owner]", null],
    ["   2. Grant of Copyright License. Subject to the terms", null],
  ])("copyrightLine(%j)", (line, expected) => {
    expect(copyrightLine(`Some header\n${line}\nmore`)).toBe(expected);
  });

  it("cuts a licence comment out of a C source, without its comment marks", () => {
    const source = "int x;\n/*\n** 2001 September 15\n**\n** The author disclaims copyright.\n**    May you do good.\n**\n*****\n** Internals\n*/\nint y;\n";
    expect(commentBlock(source, "The author disclaims", "x.c", /^\*{5,}/)).toBe("The author disclaims copyright.\n   May you do good.");
    expect(commentBlock("/* lib - v1\n   no warranty */\n/*\n  Public domain.\n  Use it.\n*/", "Public domain", "y.h")).toBe(
      "Public domain.\nUse it.",
    );
    expect(() => commentBlock(source, "MIT License", "x.c")).toThrow(/x\.c no longer holds its licence notice/);
  });

  it.each([
    ["3.0.19-1~deb12u2", "3.0.19"],
    ["1:2.74.6-2+deb12u9", "2.74.6"],
    ["0.11.4+ds-1+deb12u1", "0.11.4"],
    ["1.11-2", "1.11"],
    ["3.11.2-2", "3.11.2"],
  ])("upstreamVersion(%s) = %s", (debian, upstream) => {
    expect(upstreamVersion(debian)).toBe(upstream);
  });
});

describe("the list the page reads", () => {
  it("is read back whole from licenses.json beside the page by loadBuiltInLicenses()", async () => {
    const dir = join(work, "served");
    writeLicenses(join(dir, "licenses.json"), { licenses: list, inputs: [] });
    const read = await loadBuiltInLicenses(async (url) => new Response(readFileSync(fileURLToPath(url))), pathToFileURL(join(dir, "index.html")).href);
    expect(read).toEqual(list);
    expect(read.find((e) => e.name === "SQLite")?.text).toContain("May you share freely, never taking more than you give.");
  });
});
