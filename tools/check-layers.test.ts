import { describe, expect, it } from "vitest";
import { checkNative, checkUi } from "./check-layers.mjs";

type Includes = { name: string; system: boolean }[];
const ui = (entries: Record<string, string[]>) => checkUi(new Map(Object.entries(entries))) as string[];
const native = (entries: Record<string, Includes>) => checkNative(new Map(Object.entries(entries))) as string[];
const q = (name: string): Includes[number] => ({ name, system: false });
const sys = (name: string): Includes[number] => ({ name, system: true });

describe("UI layering", () => {
  it.each<[string, Record<string, string[]>, RegExp | null]>([
    ["an import down the order", { "answering/a.ts": ["../data", "../inference/x"], "data/index.ts": [], "inference/x.ts": [] }, null],
    ["packages and files of the same layer", { "data/a.ts": ["react", "./b"], "data/b.ts": [] }, null],
    ["the root may import every layer", { "app/main.ts": ["../screens/s", "../answering", "../bridge"], "screens/s.ts": [], "answering/index.ts": [], "bridge/index.ts": [] }, null],
    ["data importing answering", { "data/a.ts": ["../answering"], "answering/index.ts": [] }, /ui\/data\/a\.ts: imports ui\/answering\/index\.ts, but data may not depend on answering/],
    ["a type-only import upward counts too", { "inference/a.ts": ["../data/conversation-types"], "data/conversation-types.ts": [] }, /inference may not depend on data/],
    ["screens importing the root", { "screens/shell/g.tsx": ["../../app/start-services"], "app/start-services.ts": [] }, /screens may not depend on app/],
    ["a file outside every layer", { "main.ts": ["./bridge"], "bridge/index.ts": [] }, /ui\/main\.ts: every file belongs to a layer folder/],
    ["an unknown folder", { "extras/a.ts": [] }, /"extras" is not a known layer/],
    ["an import leaving ui/", { "data/a.ts": ["../../tools/x"] }, /is outside ui\//],
  ])("%s", (_name, graph, expected) => {
    const problems = ui(graph);
    if (expected === null) expect(problems).toEqual([]);
    else expect(problems.join("\n")).toMatch(expected);
  });

  it("names every file of a cycle, even inside one layer", () => {
    const problems = ui({
      "answering/a.ts": ["./b"],
      "answering/b.ts": ["./c.ts"],
      "answering/c.ts": ["./a"],
      "answering/d.ts": ["./a"],
    });
    expect(problems).toEqual(["ui: import cycle ui/answering/a.ts -> ui/answering/b.ts -> ui/answering/c.ts"]);
  });

  it("finds a module importing itself through its folder index", () => {
    expect(ui({ "data/index.ts": ["."] })).toEqual(["ui: import cycle ui/data/index.ts"]);
  });
});

describe("native layering", () => {
  it.each<[string, Record<string, Includes>, RegExp | null]>([
    ["a module on the bus and the platform", { "store/db.cpp": [q("bus/command_table.h"), q("platform/files.h"), sys("sqlite3.h"), sys("openssl/evp.h")] }, null],
    ["the root includes every module", { "app/main.cpp": [q("engine/engine_commands.h"), q("store/db_commands.h"), q("bus/bus.h")] }, null],
    ["tests include what they test", { "tests/x_test.cpp": [q("app/app_commands.h"), sys("unistd.h")] }, null],
    ["the bus including a feature module", { "bus/bus.cpp": [q("store/database.h")] }, /native\/bus\/bus\.cpp: includes store\/database\.h, but bus may not depend on store/],
    ["a module including the root", { "sandbox/imports.cpp": [q("app/sys_free_bytes.h")] }, /sandbox may not depend on app/],
    ["store including the engine", { "store/x.cpp": [q("engine/engine_supervisor.h")] }, /store may not depend on engine/],
    ["an OS header above the platform", { "net/http.cpp": [sys("sys/socket.h")] }, /<sys\/socket\.h> is an OS header/],
    ["TLS from OpenSSL above the platform", { "net/tls.cpp": [sys("openssl/ssl.h")] }, /<openssl\/ssl\.h> is an OS header/],
    ["the platform may include OS headers", { "platform/linux/files.cpp": [sys("unistd.h"), sys("gio/gio.h")] }, null],
    ["a folder outside every layer", { "host/main.cpp": [] }, /"host" is not a known layer/],
  ])("%s", (_name, files, expected) => {
    const problems = native(files);
    if (expected === null) expect(problems).toEqual([]);
    else expect(problems.join("\n")).toMatch(expected);
  });
});
