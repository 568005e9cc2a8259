import { describe, expect, it } from "vitest";
import {
  downloadStep,
  downloadView,
  errorText,
  failedView,
  fileRowText,
  idleView,
  platformWording,
  progressFraction,
  statusLine,
} from "./download-view";
import { CORE, EMBED, VISION, fileSnap, firstRun, snapshot } from "./test-support/snapshots";
import type { DownloadView, FileKinds, SetupState } from "./types";

const KINDS: FileKinds = new Map([
  [CORE.name, "model"],
  [VISION.name, "vision_projector"],
  [EMBED.name, "embedder"],
]);
const FIRST_RUN = 2_232_294_656;
const storageFull = {
  code: "storage_full",
  message: "Not enough storage: 1172 MB needed, 300 MB free.",
  details: { neededBytes: 1_228_479_680, freeBytes: 300_000_000, shortByBytes: 928_479_680 },
};

describe("downloadView", () => {
  it("no files is the idle view", () => {
    expect(downloadView(snapshot([]))).toEqual(idleView());
  });

  it("labels files by kind, or by position without kinds", () => {
    const reordered = snapshot([fileSnap(EMBED), fileSnap(CORE), fileSnap(VISION), fileSnap({ name: "velmora-x.gguf", sizeBytes: 5 })]);
    expect(downloadView(reordered, KINDS).files.map((f) => f.label)).toEqual(["File search", "Velmora Core", "Photo reading", "File 4"]);
    expect(downloadView(reordered).files.map((f) => f.label)).toEqual(["Velmora Core", "Photo reading", "File search", "File 4"]);
  });

  it.each([
    ["ready", { status: "ready", bytes: 5 }, "verified", 1],
    ["verifying", { status: "verifying", bytes: 100, verifiedBytes: 25 }, "checking", 0.25],
    ["downloading", { status: "downloading", bytes: 40 }, "downloading", 0.4],
    ["paused", { status: "paused", bytes: 60 }, "paused", 0.6],
    ["failed", { status: "failed", bytes: 70 }, "failed", 0.7],
    ["waiting", { status: "waiting", bytes: 10 }, "waiting", 0.1],
    ["an unknown status", { status: "queued", bytes: 10 }, "waiting", 0.1],
    ["more bytes than the size", { status: "downloading", bytes: 130 }, "downloading", 1],
  ])("a %s file is %s at its fraction", (_label, over, state, fraction) => {
    const v = downloadView(snapshot([fileSnap({ name: "f", sizeBytes: 100 }, over)]));
    expect(v.files[0]).toMatchObject({ state, fraction });
  });

  it("takes the overall figures from the snapshot", () => {
    const snap = { ...firstRun({ status: "downloading", bytes: 500 }), overall: { bytes: 500, totalBytes: FIRST_RUN, speedBytesPerSecond: 2e6, etaSeconds: 90 } };
    expect(downloadView(snap, KINDS)).toMatchObject({ phase: "downloading", bytesDone: 500, bytesTotal: FIRST_RUN, bytesPerSecond: 2e6, etaSeconds: 90 });
  });

  // Each row holds when every row above it also could, so the order is what decides.
  it.each<[string, Parameters<typeof firstRun>, Partial<DownloadView>]>([
    ["a failed file over everything", [{ status: "failed", error: { code: "hash_mismatch", message: "damaged" } }, { status: "paused", pausedReason: "network_policy" }, { status: "ready" }], { phase: "failed", errorKind: "hash_mismatch", errorMessage: "damaged" }],
    ["a failed file without an error", [{ status: "failed" }], { phase: "failed", errorKind: "io_error", errorMessage: null }],
    ["all ready", [{ status: "ready" }, { status: "ready" }, { status: "ready" }], { phase: "done", bytesDone: FIRST_RUN, bytesTotal: FIRST_RUN, bytesPerSecond: null }],
    ["paused for a metered connection", [{ status: "paused", pausedReason: "network_policy" }, { status: "waiting" }], { phase: "waiting_for_wifi", errorKind: "network_policy" }],
    ["paused without a network", [{ status: "ready" }, { status: "paused", pausedReason: "no_network" }], { phase: "paused", errorKind: "offline", pausedByUser: false }],
    ["paused by the user", [{ status: "paused", pausedReason: "user" }], { phase: "paused", errorKind: null, pausedByUser: true }],
    ["a paused file beside a downloading one", [{ status: "paused", pausedReason: "user" }, { status: "downloading" }], { phase: "downloading" }],
    ["a paused file beside a verifying one", [{ status: "paused", pausedReason: "user" }, { status: "verifying", verifiedBytes: 182_332_192 }], { phase: "verifying", check: { index: 2, count: 3, fraction: 0.5 } }],
    ["verifying beside a downloading file", [{ status: "downloading", attempt: 0 }, { status: "verifying" }], { phase: "downloading" }],
    ["a retry", [{ status: "downloading", attempt: 2 }, { status: "downloading", quietMs: 9000 }], { phase: "retrying" }],
    ["8 s of silence", [{ status: "downloading", quietMs: 3000 }, { status: "downloading", quietMs: 8999 }], { phase: "quiet", quietSeconds: 8 }],
    ["just under 8 s of silence", [{ status: "downloading", quietMs: 7999 }], { phase: "downloading", quietSeconds: 0 }],
    ["nothing started yet", [{ status: "waiting" }, { status: "waiting" }, { status: "ready" }], { phase: "downloading" }],
  ])("%s", (_label, statuses, expected) => {
    expect(downloadView(firstRun(...statuses), KINDS)).toMatchObject(expected);
  });

  it.each([
    ["sizes in the details", storageFull, "Not enough free storage: the download needs about 1.2 GB more and this device has 0.3 GB free. Free up space and tap Try again."],
    ["no details", { ...storageFull, details: {} }, storageFull.message],
    ["details that are not numbers", { ...storageFull, details: { neededBytes: "1", freeBytes: 2 } }, storageFull.message],
  ])("words storage_full with %s", (_label, error, message) => {
    expect(downloadView(firstRun({ status: "failed", error }))).toMatchObject({ errorKind: "storage_full", errorMessage: message });
  });
});

describe("statusLine", () => {
  const v = (over: Partial<DownloadView>): DownloadView => ({ ...idleView(), ...over });
  it.each<[Partial<DownloadView>, string]>([
    [{ phase: "done" }, "All files verified."],
    [{ phase: "paused", pausedByUser: true }, "Paused. Click Resume to continue."],
    [{ phase: "paused", errorKind: "offline" }, "Waiting for a connection. The download resumes on its own."],
    [{ phase: "waiting_for_wifi" }, "Waiting for an unmetered connection. The download starts on its own."],
    [{ phase: "verifying", check: { index: 2, count: 3, fraction: 0.426 } }, "Checking file 2 of 3… 43%"],
    [{ phase: "verifying" }, "Checking the files"],
    [{ phase: "retrying" }, "Download paused, retrying…"],
    [{ phase: "quiet", quietSeconds: 12 }, "Waiting for data… No data for 12 seconds."],
    [{ phase: "downloading", bytesPerSecond: 4.2e6, etaSeconds: 3690 }, "4 MB/s, about 1 h 2 min left"],
    [{ phase: "downloading", bytesPerSecond: 4.2e6 }, "4 MB/s"],
    [{ phase: "downloading", etaSeconds: 44 }, "less than a minute left"],
    [{ phase: "downloading", bytesPerSecond: 0, etaSeconds: null }, "Starting…"],
    [{ phase: "idle" }, "Starting…"],
    [{ phase: "failed" }, "Starting…"],
  ])("%j", (over, text) => {
    expect(statusLine(v(over))).toBe(text);
  });
});

describe("progressFraction and file rows", () => {
  it.each<[Partial<DownloadView>, number]>([
    [{ phase: "done", bytesDone: 0, bytesTotal: 0 }, 1],
    [{ phase: "downloading", bytesDone: 25, bytesTotal: 100 }, 0.25],
    [{ phase: "downloading", bytesDone: 120, bytesTotal: 100 }, 1],
    [{ phase: "downloading", bytesDone: 5, bytesTotal: 0 }, 0],
  ])("%j fills %s", (over, fraction) => {
    expect(progressFraction({ ...idleView(), ...over })).toBe(fraction);
  });

  it.each([
    ["downloading", 0.426, "43%"],
    ["waiting", 0.5, "Waiting"],
    ["checking", 0.5, "Checking…"],
    ["verified", 1, "Verified"],
    ["paused", 0.2, "Paused"],
    ["failed", 0.2, "Failed"],
  ] as const)("a %s row reads %s", (state, fraction, status) => {
    expect(fileRowText({ label: "Photo reading", sizeBytes: 364_664_384, state, fraction })).toEqual({ label: "Photo reading", status, size: "365 MB" });
  });
});

describe("errorText", () => {
  it.each([
    ["offline", "ignored", "No connection. Reconnect and click Try again. The download continues from where it stopped."],
    ["stalled", null, "The download stopped moving. Check your connection and click Try again."],
    ["storage_full", "Not enough free storage: the download needs about 1.2 GB more and this device has 0.3 GB free. Free up space and tap Try again.", "Not enough free storage: the download needs about 1.2 GB more and this computer has 0.3 GB free. Free up space and click Try again."],
    ["storage_full", null, "Not enough free storage. Free up space and click Try again."],
    ["hash_mismatch", "x", "A downloaded file did not pass its check and was removed. Click Try again to download it once more."],
    ["truncated", "x", "A file arrived incomplete. Click Try again to finish it."],
    ["network_policy", "x", "Waiting for an unmetered connection. You can use this connection instead."],
    ["server_error", "The model list could not be read.", "The download server is not responding. Try again in a few minutes."],
    ["import_failed", "This is not a model file.", "This is not a model file."],
    ["import_failed", null, "The file could not be imported."],
    ["io_error", "This device ran out of room; tap here.", "This computer ran out of room; click here."],
    ["range_unsupported", null, "The download failed. Click Try again."],
  ])("%s with %j", (kind, message, text) => {
    expect(errorText(failedView(kind, message))).toBe(text);
  });

  it.each([
    ["Tap to retry on this device", "Click to retry on this computer"],
    ["taps tapped tapestry", "taps tapped tapestry"],
    ["this devices", "this devices"],
  ])("platform wording changes whole words only: %s", (from, to) => {
    expect(platformWording(from)).toBe(to);
  });
});

describe("downloadStep", () => {
  const at = (download: DownloadView, over: Partial<SetupState> = {}) => downloadStep({ download, waitForWifi: false, allowCellular: false, ...over }, FIRST_RUN);
  const metered = downloadView(firstRun({ status: "paused", pausedReason: "network_policy" }, { status: "paused", pausedReason: "network_policy" }), KINDS);

  it("shows the offline box for an offline failure and for an offline pause, with the event that fits", () => {
    const failed = at(failedView("offline", "The model list could not be reached. Check your connection."));
    expect(failed.body).toEqual({
      kind: "offline",
      title: "Connect to download",
      intro: "Velmora needs the internet only to download models.",
      boxTitle: "No connection",
      boxText: "Connect this computer to the internet to download. After this step Velmora works without internet.",
      button: { label: "Try again", event: { type: "retry" } },
    });
    const paused = at(downloadView(firstRun({ status: "paused", pausedReason: "no_network" }), KINDS));
    expect(paused.body).toMatchObject({ kind: "offline", button: { label: "Try again", event: { type: "resume" } } });
  });

  it("asks about a metered connection until the user answers either way", () => {
    expect(at(metered).body).toEqual({
      kind: "metered",
      title: "Download on a metered connection?",
      intro: "Velmora needs the internet only to download models.",
      boxTitle: "Your connection is metered",
      boxText: "The download is about 2.3 GB. Your provider may charge for it.",
      wait: { label: "Wait for another connection", event: { type: "wait_for_wifi" } },
      use: { label: "Use this connection", event: { type: "allow_cellular" } },
    });
    const waiting = at(metered, { waitForWifi: true }).body;
    expect(waiting).toMatchObject({ kind: "progress", button: { label: "Pause" } });
    expect(waiting.kind === "progress" && waiting.card.status).toBe("Waiting for an unmetered connection. The download starts on its own.");
    expect(at(metered, { allowCellular: true }).body.kind).toBe("progress");
  });

  it("quotes the download size in use, not a fixed one", () => {
    expect(downloadStep({ download: metered, waitForWifi: false, allowCellular: false }, 11_534_336).body).toMatchObject({
      boxText: "The download is about 12 MB. Your provider may charge for it.",
    });
  });

  it("shows the error text with Try again for other failures", () => {
    expect(at(failedView("hash_mismatch", "x")).body).toEqual({
      kind: "failed",
      text: "A downloaded file did not pass its check and was removed. Click Try again to download it once more.",
      button: { label: "Try again", event: { type: "retry" } },
    });
  });

  it("shows the progress card while downloading, with Pause or Resume", () => {
    const snap = { ...firstRun({ status: "ready" }, { status: "downloading", bytes: 182_332_192 }), overall: { bytes: 1_410_811_872, totalBytes: FIRST_RUN, speedBytesPerSecond: 5e6, etaSeconds: 164 } };
    const step = at(downloadView(snap, KINDS));
    expect(step).toEqual({
      body: {
        kind: "progress",
        title: "Downloading Velmora",
        intro: "One download of about 2.3 GB. After this, no internet needed.",
        card: {
          fraction: 1_410_811_872 / FIRST_RUN,
          done: "1.41 GB",
          ofTotal: "of 2.3 GB",
          status: "5 MB/s, about 3 min left",
          files: [
            { label: "Velmora Core", status: "Verified", size: "1.2 GB" },
            { label: "Photo reading", status: "50%", size: "365 MB" },
            { label: "File search", status: "Waiting", size: "639 MB" },
          ],
        },
        button: { label: "Pause", event: { type: "pause" } },
      },
      note: "You can leave this screen. The download continues and resumes if it stops.",
      importLabel: "Already have the model files? Import them",
    });
    const paused = at(downloadView(firstRun({ status: "paused", pausedReason: "user" }), KINDS));
    expect(paused.body).toMatchObject({ kind: "progress", button: { label: "Resume", event: { type: "resume" } } });
  });

  it("gives the card's total in MB for a small download", () => {
    const small = snapshot([fileSnap({ name: "a", sizeBytes: 8_000_000 }, { status: "downloading", bytes: 3_500_000 }), fileSnap({ name: "b", sizeBytes: 3_534_336 })]);
    const body = downloadStep({ download: downloadView(small), waitForWifi: false, allowCellular: false }, 11_534_336).body;
    expect(body.kind === "progress" && [body.intro, body.card.done, body.card.ofTotal]).toEqual([
      "One download of about 12 MB. After this, no internet needed.",
      "3 MB",
      "of 12 MB",
    ]);
  });

  it.each([["idle", idleView()], ["done", downloadView(firstRun({ status: "ready" }, { status: "ready" }, { status: "ready" }))]])(
    "shows no body when %s, but the note and the import action",
    (_label, view) => {
      expect(at(view)).toEqual({ body: { kind: "none" }, note: "You can leave this screen. The download continues and resumes if it stops.", importLabel: "Already have the model files? Import them" });
    },
  );
});
