import { describe, expect, it } from "vitest";
import { createCatalog } from "../catalog";
import { NetworkError, type HttpAdapter } from "../http-adapter";
import { TEST_PUBLISHER, edited, signedManifest } from "../test-support/signed-manifest";
import { downloadStep } from "./download-view";
import { GIB } from "./formats";
import { createSetupController, type SetupControllerOptions, type SetupScreenState, type SetupTimers } from "./setup-controller";
import { CORE, EMBED, VISION, firstRun } from "./test-support/snapshots";
import type { DownloadSnapshot, ImportProgress, SetupDownloads } from "./types";

const FIRST_RUN = 2_232_294_656;
const NOW = Date.parse("2026-12-01T00:00:00Z");
const MEMORY = 16 * GIB;
const FIRST_RUN_NAMES = [CORE.name, VISION.name, EMBED.name];

/** The download manager's side, driven by the test: snapshots are emitted on cue. */
class ScriptedDownloads implements SetupDownloads {
  calls: string[] = [];
  listeners = new Set<(s: DownloadSnapshot) => void>();
  cancelError: Error | null = null;
  startError: Error | null = null;
  /** What importFile does per name: progress to report, then an error to throw or nothing. */
  imports = new Map<string, { error?: Error }>();
  onDisk = new Set<string>();

  async recover(files: { name: string }[], options: { removeOrphans: boolean }) {
    this.calls.push(`recover ${files.map((f) => f.name).join(",")} removeOrphans=${options.removeOrphans}`);
    return { resumed: [], ready: [], discarded: [], orphans: [] };
  }
  start(files: { name: string }[]) {
    this.calls.push(`start ${files.map((f) => f.name).join(",")}`);
    if (this.startError) throw this.startError;
    return [];
  }
  async pause(name?: string) {
    this.calls.push(`pause ${name ?? "all"}`);
  }
  resume(name?: string) {
    this.calls.push(`resume ${name ?? "all"}`);
  }
  async cancel(name?: string) {
    this.calls.push(`cancel ${name ?? "all"}`);
    if (this.cancelError) throw this.cancelError;
  }
  setAllowCellular(allow: boolean) {
    this.calls.push(`allowCellular ${allow}`);
  }
  async importFile(source: string, file: { name: string; sizeBytes: number; sha256: string }, options: { onProgress?: (p: ImportProgress) => void }) {
    this.calls.push(`import ${source} as ${file.name} (${file.sizeBytes})`);
    const half = Math.floor(file.sizeBytes / 2);
    options.onProgress?.({ bytes: half, totalBytes: file.sizeBytes, stage: "copying" });
    options.onProgress?.({ bytes: file.sizeBytes, totalBytes: file.sizeBytes, stage: "copying" });
    options.onProgress?.({ bytes: half, totalBytes: file.sizeBytes, stage: "checking" });
    const error = this.imports.get(file.name)?.error;
    if (error) throw error;
    this.onDisk.add(file.name);
    return { path: `/models/${file.name}` };
  }
  subscribe(listener: (s: DownloadSnapshot) => void) {
    this.calls.push("subscribe");
    this.listeners.add(listener);
    return () => {
      this.calls.push("unsubscribe");
      this.listeners.delete(listener);
    };
  }
  emit(snapshot: DownloadSnapshot) {
    for (const l of [...this.listeners]) l(snapshot);
  }
}

class ManualTimers implements SetupTimers {
  now = 0;
  private pending: { at: number; run: () => void; id: number }[] = [];
  private next = 1;
  set(run: () => void, ms: number) {
    const id = this.next++;
    this.pending.push({ at: this.now + ms, run, id });
    return id;
  }
  clear(handle: unknown) {
    this.pending = this.pending.filter((t) => t.id !== handle);
  }
  advance(ms: number) {
    const until = this.now + ms;
    for (;;) {
      const due = this.pending.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.pending = this.pending.filter((t) => t !== due);
      this.now = due.at;
      due.run();
    }
    this.now = until;
  }
}

/** The catalog for real, over a scripted manifest server. */
function server(answer: () => Promise<string>) {
  const urls: string[] = [];
  const http: HttpAdapter = {
    fetchText: (url) => {
      urls.push(url);
      return answer();
    },
    fetchRange: () => Promise.reject(new Error("not used")),
  };
  return { urls, catalog: createCatalog({ publisher: TEST_PUBLISHER, http, now: () => NOW }) };
}

const manifestText = () => Promise.resolve(JSON.stringify(signedManifest()));
const offline = () => Promise.reject(new NetworkError("offline", "no route"));

function setup(over: Partial<SetupControllerOptions> = {}, answer: () => Promise<string> = manifestText) {
  const downloads = new ScriptedDownloads();
  const timers = new ManualTimers();
  const { urls, catalog } = server(answer);
  const writes: unknown[] = [];
  const writeFailures: Error[] = [];
  const states: SetupScreenState[] = [];
  const picks: { path: string; name: string }[][] = [];
  let done = 0;
  const options: SetupControllerOptions = {
    fetchManifest: (m) => catalog.fetchManifest(m),
    bundledManifest: (m) => catalog.bundledManifest(m),
    downloads,
    settings: {
      set: async (key, value) => {
        writes.push([key, value]);
        const failure = writeFailures.shift();
        if (failure) throw failure;
      },
    },
    device: { totalMemoryBytes: () => MEMORY, availableMemoryBytes: async () => 8 * GIB, freeStorageBytes: async () => 100e9 },
    firstRunBytes: FIRST_RUN,
    osLabel: "Windows 11",
    pickModelFiles: async () => picks.shift() ?? [],
    modelFileExists: async (name) => downloads.onDisk.has(name),
    onDone: () => void done++,
    onState: (s) => states.push(s),
    timers,
    ...over,
  };
  const controller = createSetupController(options);
  return { controller, downloads, timers, urls, writes, writeFailures, states, picks, doneCount: () => done, options };
}

/** A controller on the download step, after the manifest was fetched and the files started. */
async function atDownload(over: Partial<SetupControllerOptions> = {}, answer?: () => Promise<string>) {
  const t = setup(over, answer);
  await t.controller.dispatch({ type: "continue" });
  await t.controller.dispatch({ type: "continue" });
  return t;
}

const s = (t: { controller: { current(): SetupScreenState } }) => t.controller.current();
const allReady = () => firstRun({ status: "ready" }, { status: "ready" }, { status: "ready" });

describe("setup controller: the download", () => {
  it("checks the device, fetches the manifest, recovers and starts the first-run files, and finishes once", async () => {
    const t = setup();
    await t.controller.dispatch({ type: "continue" });
    expect(s(t).state.step).toBe("device_check");
    expect(s(t).state.deviceCheck).toMatchObject({ totalMemoryBytes: MEMORY, core: "ok", pro: "available", os: "Windows 11" });
    expect(s(t).state.deviceCheck?.storage.neededBytes).toBe(2_455_524_122);
    expect(t.states.some((x) => x.checking)).toBe(true);
    expect(s(t).checking).toBe(false);

    await t.controller.dispatch({ type: "continue" });
    expect(s(t).state.step).toBe("download");
    expect(t.urls).toEqual(["https://models.example.test/v1/manifest.json"]);
    const names = FIRST_RUN_NAMES.join(",");
    expect(t.downloads.calls).toEqual(["subscribe", `recover ${names} removeOrphans=false`, "allowCellular false", `start ${names}`]);

    t.downloads.emit(firstRun({ status: "downloading", bytes: 600_000_000 }));
    expect(s(t).state.download).toMatchObject({ phase: "downloading", bytesDone: 600_000_000, bytesTotal: FIRST_RUN });
    expect(s(t).state.download.files.map((f) => f.label)).toEqual(["Velmora Core", "Photo reading", "File search"]);

    t.downloads.emit(allReady());
    await Promise.resolve();
    expect(s(t).state.step).toBe("ready");
    expect(t.writes).toEqual([["setup_complete", true]]);

    t.downloads.emit(allReady());
    await t.controller.dispatch({ type: "continue" });
    await t.controller.dispatch({ type: "continue" });
    expect(t.writes).toHaveLength(1);
    expect(t.doneCount()).toBe(1);
  });

  it("holds a metered download for the user's answer; waiting hides the prompt, allowing resumes the files", async () => {
    const t = await atDownload();
    const metered = firstRun({ status: "paused", pausedReason: "network_policy" }, { status: "paused", pausedReason: "network_policy" });
    t.downloads.emit(metered);
    expect(s(t).state.download.phase).toBe("waiting_for_wifi");
    expect(downloadStep(s(t).state, FIRST_RUN).body.kind).toBe("metered");

    await t.controller.dispatch({ type: "wait_for_wifi" });
    expect(s(t).notice).toBe("The download starts when an unmetered connection is available");
    const body = downloadStep(s(t).state, FIRST_RUN).body;
    expect(body.kind === "progress" && body.card.status).toBe("Waiting for an unmetered connection. The download starts on its own.");
    t.downloads.emit(metered);
    expect(downloadStep(s(t).state, FIRST_RUN).body.kind).toBe("progress");
    t.timers.advance(2599);
    expect(s(t).notice).not.toBeNull();
    t.timers.advance(1);
    expect(s(t).notice).toBeNull();

    t.downloads.calls.length = 0;
    await t.controller.dispatch({ type: "allow_cellular" });
    expect(s(t).state.allowCellular).toBe(true);
    expect(t.downloads.calls).toEqual(["allowCellular true", `start ${FIRST_RUN_NAMES.join(",")}`]);
  });

  it("sets the user's earlier choice of connection on the download manager before starting", async () => {
    const t = setup();
    await t.controller.dispatch({ type: "allow_cellular" });
    await t.controller.dispatch({ type: "continue" });
    await t.controller.dispatch({ type: "continue" });
    expect(t.downloads.calls.filter((c) => c.startsWith("allowCellular"))).toEqual(["allowCellular true", "allowCellular true"]);
  });

  it("pauses everything and resumes by starting the remembered files again", async () => {
    const t = await atDownload();
    t.downloads.calls.length = 0;
    await t.controller.dispatch({ type: "pause" });
    expect(s(t).state.download).toMatchObject({ phase: "paused", pausedByUser: true });
    await t.controller.dispatch({ type: "resume" });
    expect(t.downloads.calls).toEqual(["pause all", "resume all", `start ${FIRST_RUN_NAMES.join(",")}`]);
  });

  it("retries a failed download with a fresh manifest and one subscription", async () => {
    const t = await atDownload();
    t.downloads.emit(firstRun({ status: "failed", error: { code: "hash_mismatch", message: "The downloaded file is damaged: its checksum does not match." } }));
    expect(downloadStep(s(t).state, FIRST_RUN).body).toMatchObject({
      kind: "failed",
      text: "A downloaded file did not pass its check and was removed. Click Try again to download it once more.",
    });

    t.downloads.calls.length = 0;
    await t.controller.dispatch({ type: "retry" });
    expect(t.urls).toHaveLength(2);
    expect(t.downloads.calls).toEqual(["unsubscribe", "subscribe", expect.stringMatching(/^recover /), "allowCellular false", expect.stringMatching(/^start /)]);
    expect(t.downloads.listeners.size).toBe(1);
    t.downloads.emit(firstRun({ status: "downloading", bytes: 1 }));
    expect(s(t).state.download.phase).toBe("downloading");
  });

  it("shows the offline box when the manifest cannot be fetched, and says so again if still offline 2 s after Try again", async () => {
    let answer: () => Promise<string> = offline;
    const t = await atDownload({}, () => answer());
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "offline", errorMessage: "The model list could not be reached. Check your connection." });
    const step = downloadStep(s(t).state, FIRST_RUN);
    expect(step.body).toMatchObject({ kind: "offline", title: "Connect to download", button: { label: "Try again", event: { type: "retry" } } });
    expect(t.downloads.calls).toEqual([]);

    await t.controller.dispatch({ type: "retry" });
    t.timers.advance(1999);
    expect(s(t).notice).toBeNull();
    t.timers.advance(1);
    expect(s(t).notice).toBe("Still no connection. Connect this computer to the internet and try again.");
    t.timers.advance(2600);
    expect(s(t).notice).toBeNull();

    answer = manifestText;
    await t.controller.dispatch({ type: "retry" });
    t.timers.advance(2000);
    expect(s(t).notice).toBeNull();
    expect(t.downloads.calls).toContain(`start ${FIRST_RUN_NAMES.join(",")}`);
  });

  it("resumes an offline pause from the box's Try again", async () => {
    const t = await atDownload();
    t.downloads.emit(firstRun({ status: "paused", pausedReason: "no_network" }));
    const body = downloadStep(s(t).state, FIRST_RUN).body;
    expect(body).toMatchObject({ kind: "offline", button: { event: { type: "resume" } } });
    if (body.kind !== "offline") return;
    await t.controller.dispatch(body.button.event);
    expect(t.downloads.calls).toContain("resume all");
    t.timers.advance(2000);
    expect(s(t).notice).toBe("Still no connection. Connect this computer to the internet and try again.");
  });

  it.each([
    ["a manifest that fails its signature", () => Promise.resolve(JSON.stringify(edited(signedManifest(), (m) => (m.models[0].files[0].size_bytes += 1)))), "The model list failed its signature check and was not used."],
    ["an unreadable manifest", () => Promise.resolve("{"), "The model list could not be read."],
  ])("reports %s as a server error with the catalog's message", async (_label, answer, message) => {
    const t = await atDownload({}, answer);
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "server_error", errorMessage: message });
    expect(downloadStep(s(t).state, FIRST_RUN).body).toMatchObject({ kind: "failed", text: "The download server is not responding. Try again in a few minutes." });
  });

  it.each([
    ["with its message", new Error("disk gone"), "disk gone"],
    ["without a message", new Error(""), "Something went wrong."],
  ])("turns an effect's exception into an io_error view %s", async (_label, error, message) => {
    const t = setup();
    t.downloads.startError = error;
    await t.controller.dispatch({ type: "continue" });
    await t.controller.dispatch({ type: "continue" });
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "io_error", errorMessage: message });
  });

  it("marks the setup complete once, trying again at the finish when the first write failed", async () => {
    const t = await atDownload();
    t.writeFailures.push(new Error("database is locked"));
    t.downloads.emit(allReady());
    await new Promise((r) => setTimeout(r, 0));
    expect(t.writes).toHaveLength(1);
    expect(s(t).state.step).toBe("ready");

    await t.controller.dispatch({ type: "continue" });
    expect(t.writes).toEqual([["setup_complete", true], ["setup_complete", true]]);
    expect(t.doneCount()).toBe(1);
  });

  it("lets the start-up gate decide when the mark cannot be stored at all", async () => {
    const t = await atDownload();
    t.writeFailures.push(new Error("locked"), new Error("locked"));
    t.downloads.emit(allReady());
    await t.controller.dispatch({ type: "continue" });
    expect(t.writes).toHaveLength(2);
    expect(t.doneCount()).toBe(1);
  });

  it("stops following the downloads when disposed, and leaves them running", async () => {
    const t = await atDownload();
    const before = s(t);
    t.controller.dispose();
    t.downloads.emit(allReady());
    expect(s(t)).toEqual(before);
    expect(t.writes).toEqual([]);
    expect(t.downloads.listeners.size).toBe(0);
    expect(t.downloads.calls.filter((c) => /^(pause|cancel)/.test(c))).toEqual([]);
  });
});

describe("setup controller: the device check", () => {
  it.each([
    [8 * GIB, "Checked again"],
    [6.4 * GIB, "Still 8 GB of memory. Velmora cannot run on this computer."],
  ])("says what a check asked for again found (%s bytes), for 2.6 s", async (total, notice) => {
    const t = setup({ device: { totalMemoryBytes: () => total, availableMemoryBytes: () => null, freeStorageBytes: () => 100e9 } });
    await t.controller.dispatch({ type: "continue" });
    expect(s(t).notice).toBeNull();
    await t.controller.dispatch({ type: "recheck" });
    expect(s(t).notice).toBe(notice);
    t.timers.advance(2600);
    expect(s(t).notice).toBeNull();
  });

  it("stays on the check when storage is short by about 56 MB", async () => {
    const t = setup({ device: { totalMemoryBytes: () => 8 * GIB, availableMemoryBytes: () => 4 * GIB, freeStorageBytes: () => 2.4e9 } });
    await t.controller.dispatch({ type: "continue" });
    await t.controller.dispatch({ type: "continue" });
    expect(s(t).state.step).toBe("device_check");
    expect(s(t).state.deviceCheck?.storage.shortByBytes).toBe(55_524_122);
    expect(t.urls).toEqual([]);
  });

  it("shows a check that could not read the machine as a failure", async () => {
    const t = setup({ device: { totalMemoryBytes: () => Promise.reject(new Error("sys_info failed")), availableMemoryBytes: () => null, freeStorageBytes: () => 1 } });
    await t.controller.dispatch({ type: "continue" });
    expect(s(t)).toMatchObject({ checking: false, state: { step: "device_check", deviceCheck: null, download: { phase: "failed", errorKind: "io_error", errorMessage: "sys_info failed" } } });
  });
});

describe("setup controller: importing model files", () => {
  const picked = (...names: string[]) => names.map((name) => ({ path: `/imports/0123456789ab-${name}`, name }));

  it("imports all three first-run files, ends on the closing step and marks setup complete, without the network", async () => {
    const t = await atDownload({}, offline);
    t.urls.length = 0;
    t.downloads.calls.length = 0;
    t.picks.push(picked("notes.txt", EMBED.name, CORE.name, VISION.name));
    const views: SetupScreenState[] = [];
    t.states.length = 0;
    await t.controller.importFiles();
    views.push(...t.states);

    expect(t.urls).toEqual([]);
    expect(t.downloads.calls).toEqual([
      "cancel all",
      `import /imports/0123456789ab-${EMBED.name} as ${EMBED.name} (${EMBED.sizeBytes})`,
      `import /imports/0123456789ab-${CORE.name} as ${CORE.name} (${CORE.sizeBytes})`,
      `import /imports/0123456789ab-${VISION.name} as ${VISION.name} (${VISION.sizeBytes})`,
    ]);
    expect(s(t).state.step).toBe("ready");
    expect(s(t).state.download.phase).toBe("done");
    expect(s(t).importing).toBe(false);
    expect(t.writes).toEqual([["setup_complete", true]]);

    // Progress: bytes of the files done before plus the bytes copied; checking by position in the expected list.
    const downloads = views.map((v) => v.state.download);
    const copying = downloads.filter((d) => d.phase === "downloading").map((d) => d.bytesDone);
    const halfCore = Math.floor(CORE.sizeBytes / 2);
    expect(copying).toContain(EMBED.sizeBytes + halfCore);
    expect(downloads.every((d) => d.phase !== "downloading" || d.bytesTotal === FIRST_RUN)).toBe(true);
    const checks = downloads.filter((d) => d.phase === "verifying").map((d) => d.check);
    expect(checks).toEqual([
      { index: 3, count: 3, fraction: Math.floor(EMBED.sizeBytes / 2) / EMBED.sizeBytes },
      { index: 1, count: 3, fraction: halfCore / CORE.sizeBytes },
      { index: 2, count: 3, fraction: Math.floor(VISION.sizeBytes / 2) / VISION.sizeBytes },
    ]);
  });

  it("fails with the missing-files text after importing two of the three", async () => {
    const t = await atDownload();
    t.picks.push(picked(CORE.name, VISION.name));
    await t.controller.importFiles();
    expect(s(t).state.step).toBe("download");
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "import_failed" });
    expect(downloadStep(s(t).state, FIRST_RUN).body).toMatchObject({
      kind: "failed",
      text: "Some of the model files are still missing. Choose all of them and try again.",
    });
    expect(t.writes).toEqual([]);
  });

  it("counts a file already finished on disk as present", async () => {
    const t = await atDownload();
    t.downloads.onDisk.add(EMBED.name);
    t.picks.push(picked(CORE.name, VISION.name));
    await t.controller.importFiles();
    expect(s(t).state.step).toBe("ready");
  });

  it("drops the download subscription before importing, so old snapshots cannot overwrite the result", async () => {
    const t = await atDownload();
    t.picks.push(picked(CORE.name, VISION.name, EMBED.name));
    await t.controller.importFiles();
    expect(t.downloads.listeners.size).toBe(0);
    t.downloads.emit(firstRun({ status: "failed", error: { code: "cancelled", message: "The download was cancelled." } }));
    expect(s(t).state.download.phase).toBe("done");
  });

  it.each([
    ["an import error's message", Object.assign(new Error("This is not a model file."), { name: "ImportError", code: "not_gguf" }), "This is not a model file.", "This is not a model file."],
    ["no message for other exceptions", new TypeError("boom"), null, "The file could not be imported."],
  ])("shows %s", async (_label, error, message, text) => {
    const t = await atDownload();
    t.downloads.imports.set(VISION.name, { error });
    t.picks.push(picked(CORE.name, VISION.name, EMBED.name));
    await t.controller.importFiles();
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "import_failed", errorMessage: message });
    expect(downloadStep(s(t).state, FIRST_RUN).body).toMatchObject({ kind: "failed", text });
    expect(t.downloads.calls.filter((c) => c.startsWith("import"))).toHaveLength(2);
  });

  it("ignores a failed cancel of the downloads", async () => {
    const t = await atDownload();
    t.downloads.cancelError = new Error("busy");
    t.picks.push(picked(CORE.name, VISION.name, EMBED.name));
    await t.controller.importFiles();
    expect(s(t).state.step).toBe("ready");
  });

  it("changes nothing when the user picks no file", async () => {
    const t = await atDownload();
    t.downloads.emit(firstRun({ status: "downloading", bytes: 5 }));
    const before = s(t).state;
    t.downloads.calls.length = 0;
    await t.controller.importFiles();
    expect(s(t).state).toEqual(before);
    expect(t.downloads.calls).toEqual([]);
    expect(t.downloads.listeners.size).toBe(1);
  });

  it("reports an unusable built-in manifest as a server error and asks for no file", async () => {
    let asked = 0;
    const t = await atDownload({
      bundledManifest: () => ({ ok: false, reason: "unusable", message: "the manifest expired on 2027-10-01T02:42:37.060Z" }),
      pickModelFiles: async () => {
        asked++;
        return [];
      },
    });
    await t.controller.importFiles();
    expect(asked).toBe(0);
    expect(s(t).state.download).toMatchObject({ phase: "failed", errorKind: "server_error", errorMessage: "the manifest expired on 2027-10-01T02:42:37.060Z" });
  });

  it("keeps a start that fails after an import took over from overwriting the import's result", async () => {
    let fail!: (e: Error) => void;
    const t = setup({ fetchManifest: () => new Promise((_resolve, reject) => (fail = reject)) });
    await t.controller.dispatch({ type: "continue" });
    const starting = t.controller.dispatch({ type: "continue" });
    t.picks.push(picked(CORE.name, VISION.name, EMBED.name));
    await t.controller.importFiles();
    fail(new Error("bridge closed"));
    await starting;
    expect(s(t).state.download.phase).toBe("done");
  });

  it("keeps a slow manifest fetch from taking the downloads back after an import", async () => {
    let release!: (text: string) => void;
    const slow = () => new Promise<string>((r) => (release = r));
    const t = setup({}, slow);
    await t.controller.dispatch({ type: "continue" });
    const starting = t.controller.dispatch({ type: "continue" });
    t.picks.push(picked(CORE.name, VISION.name, EMBED.name));
    await t.controller.importFiles();
    release(JSON.stringify(signedManifest()));
    await starting;
    expect(s(t).state.step).toBe("ready");
    expect(t.downloads.calls.some((c) => c.startsWith("start") || c === "subscribe")).toBe(false);
  });
});
