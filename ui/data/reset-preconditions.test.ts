import { describe, expect, it } from "vitest";
import { resetProblems, type PreconditionInput } from "./reset-preconditions";

const fn = () => undefined;
const good: PreconditionInput = {
  level: "erase-everything",
  erased: false,
  running: false,
  hooks: { stopDownloads: fn, unloadEngines: fn, clearCaches: fn },
  userDataDirs: ["/d/Velmora/imports", "/d/Velmora/cache", "/d/Velmora/exports", "/d/Velmora/tmp", "/d/Velmora/attachments"],
  modelDirs: ["/d/Velmora/models", "/d/Velmora/state"],
  databasePath: "/d/Velmora/velmora.db",
  hasKeyStorage: true,
};

describe("resetProblems", () => {
  it.each<[string, Partial<PreconditionInput>, string[]]>([
    ["the app's own configuration", {}, []],
    ["delete my data needs no model folders, path or key storage", { level: "delete-my-data", modelDirs: undefined, databasePath: undefined, hasKeyStorage: false }, []],
    ["already erased", { erased: true }, ["the database was already erased; restart the app"]],
    ["running", { running: true }, ["another reset is already running"]],
    ["a hook that is not a function", { hooks: { stopDownloads: fn, unloadEngines: "no", clearCaches: fn } }, ['required hook "unloadEngines" is missing']],
    [
      "no hooks at all",
      { hooks: undefined },
      ['required hook "stopDownloads" is missing', 'required hook "unloadEngines" is missing', 'required hook "clearCaches" is missing'],
    ],
    ["a root user folder", { userDataDirs: ["/d/Velmora/tmp", "/"] }, ['unsafe directory "/"']],
    ["a root spelled with repeated slashes", { userDataDirs: ["///"] }, ['unsafe directory "///"']],
    ["a blank user folder", { userDataDirs: ["  "] }, ['unsafe directory "  "']],
    ["an empty user folder", { userDataDirs: [""] }, ['unsafe directory ""']],
    ["a folder that is not text", { userDataDirs: [42, null] }, ['unsafe directory "42"', 'unsafe directory "null"']],
    ["a root model folder when erasing everything", { modelDirs: ["/d/Velmora/models", "//"] }, ['unsafe directory "//"']],
    ["a root model folder is no business of delete my data", { level: "delete-my-data", modelDirs: ["/"] }, []],
    ["the database file listed as a folder", { userDataDirs: ["/d/Velmora/velmora.db"] }, ["a listed directory is the database file"]],
    ["the database file with a doubled slash and a trailing one", { modelDirs: ["/d//Velmora/velmora.db/"] }, ["a listed directory is the database file"]],
    ["no model folders", { modelDirs: undefined }, ["modelDirs is required for erase everything"]],
    ["an empty list of model folders", { modelDirs: [] }, ["modelDirs is required for erase everything"]],
    ["no database path", { databasePath: undefined }, ["databasePath is required for erase everything"]],
    ["an empty database path", { databasePath: "" }, ["databasePath is required for erase everything"]],
    ["no key storage", { hasKeyStorage: false }, ["keyStorage is required for erase everything"]],
    [
      "every problem at once, in order",
      { erased: true, running: true, hooks: {}, userDataDirs: ["/"], modelDirs: undefined, databasePath: undefined, hasKeyStorage: false },
      [
        "the database was already erased; restart the app",
        "another reset is already running",
        'required hook "stopDownloads" is missing',
        'required hook "unloadEngines" is missing',
        'required hook "clearCaches" is missing',
        'unsafe directory "/"',
        "modelDirs is required for erase everything",
        "databasePath is required for erase everything",
        "keyStorage is required for erase everything",
      ],
    ],
  ])("%s", (_name, change, problems) => {
    expect(resetProblems({ ...good, ...change })).toEqual(problems);
  });
});
