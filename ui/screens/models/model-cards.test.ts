import { describe, expect, it } from "vitest";
import type { CheckState, ModelCard } from "../../models/model-actions";
import { GIB } from "../../models/setup";
import { CHECK_LABELS, cardText, downloadProLabel, lockedNote, progressText, proState } from "./model-cards";

const pro = (available: boolean, installed: boolean): ModelCard => ({ profile: "pro", available, installed, sizeBytes: installed ? 1 : null });

describe("the Pro card", () => {
  it.each([
    { available: false, installed: false, downloading: null, state: "locked" },
    // Files copied onto a computer without the memory still do not make Pro usable.
    { available: false, installed: true, downloading: null, state: "locked" },
    { available: false, installed: false, downloading: "pro", state: "locked" },
    { available: true, installed: false, downloading: "pro", state: "downloading" },
    // A download that repairs installed files shows its progress, not the ready buttons.
    { available: true, installed: true, downloading: "pro", state: "downloading" },
    { available: true, installed: true, downloading: null, state: "ready" },
    { available: true, installed: true, downloading: "core", state: "ready" },
    { available: true, installed: false, downloading: null, state: "download" },
  ] as const)("memory $available, installed $installed, downloading $downloading: $state", ({ available, installed, downloading, state }) => {
    expect(proState(pro(available, installed), downloading)).toBe(state);
  });

  it.each([
    { memory: 8 * GIB, text: "Needs 12 GB of memory. This computer has 8 GB." },
    { memory: 7.95 * GIB, text: "Needs 12 GB of memory. This computer has 8 GB." },
    { memory: 6 * GIB, text: "Needs 12 GB of memory. This computer has 6 GB." },
    { memory: null, text: "Needs 12 GB of memory." },
  ])("locked note for $memory bytes", ({ memory, text }) => {
    expect(lockedNote(memory)).toBe(text);
  });

  it.each([
    { size: "2.9 GB", label: "Download Pro (2.9 GB)" },
    { size: null, label: "Download Pro" },
  ])("download button with size $size", ({ size, label }) => {
    expect(downloadProLabel(size)).toBe(label);
  });

  it.each([
    { percent: null, text: "Downloading…" },
    { percent: 0, text: "Downloading 0%" },
    { percent: 41.6, text: "Downloading 42%" },
    { percent: 100, text: "Downloading 100%" },
  ])("progress $percent", ({ percent, text }) => {
    expect(progressText(percent)).toBe(text);
  });
});

describe("card texts", () => {
  it.each([
    { tier: "core", size: "1.6 GB", text: "Fast everyday answers. 1.6 GB." },
    { tier: "core", size: null, text: "Fast everyday answers." },
    { tier: "pro", size: "2.9 GB", text: "More thorough. About half the speed. Can think longer. 2.9 GB." },
    { tier: "pro", size: null, text: "More thorough. About half the speed. Can think longer." },
  ] as const)("$tier with size $size", ({ tier, size, text }) => {
    expect(cardText(tier, size)).toBe(text);
  });

  it.each([
    ["idle", "Check files"],
    ["running", "Checking files…"],
    ["ok", "Files verified"],
    ["damaged", "Check files again"],
  ] as [CheckState, string][])("check button when %s: %s", (state, label) => {
    expect(CHECK_LABELS[state]).toBe(label);
  });
});
