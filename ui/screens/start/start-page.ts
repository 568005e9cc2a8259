// The first page: shows the app data folders and proves the command bus works
// end to end with a file round trip through the host.
import { NativeError, type NativeBridge } from "../../bridge";

interface Check {
  label: string;
  run: () => Promise<string>;
}

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.append(...children);
  return node;
}

function describe(error: unknown): string {
  if (error instanceof NativeError) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

function formatBytes(bytes: number): string {
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

// What the host reports about the app and this computer, one row per fact.
async function systemRows(bridge: NativeBridge): Promise<[string, string, string][]> {
  const [app, sys, memory] = await Promise.all([bridge.appInfo(), bridge.sysInfo(), bridge.processMemory()]);
  const os = [sys.osName, sys.osVersion].filter((part) => part !== "").join(" ");
  return [
    ["app", "App", `Velmora ${app.version} (${app.platform}, ${app.arch})`],
    ["engine", "Engine", app.engine ?? "not installed"],
    ["key-store", "Database key", app.keyStore ?? (app.platform === "windows" ? "the Windows credential store" : "the system keyring")],
    ["os", "System", `${os} (${sys.arch})`],
    ["cpu", "Processor", sys.cpuBrand],
    ["cores", "Cores", `${sys.logicalCores} logical, ${sys.physicalCores} physical`],
    ["features", "Extensions", sys.cpuFeatures.length > 0 ? sys.cpuFeatures.join(" ") : "none reported"],
    [
      "memory",
      "Memory",
      `${formatBytes(sys.totalMemoryBytes)} total, ${formatBytes(sys.availableMemoryBytes)} available`,
    ],
    ["app-memory", "App memory", `${formatBytes(memory.rssBytes)} now, ${formatBytes(memory.peakRssBytes)} at most`],
  ];
}

const CHECK_FILE = "tmp/start-check.txt";
const CHECK_BYTES = "tmp/start-check.bin";

function roundTripChecks(bridge: NativeBridge): Check[] {
  const text = `Velmora round trip ✓ ${new Date().toISOString()} — ünïcödé 𝄞`;
  const bytes = new Uint8Array(70_000).map((_, i) => (i * 31 + 7) & 0xff);
  return [
    {
      label: "Write a text file atomically",
      run: async () => {
        await bridge.fsWriteText(CHECK_FILE, text);
        return CHECK_FILE;
      },
    },
    {
      label: "Read it back",
      run: async () => {
        const back = await bridge.fsReadText(CHECK_FILE);
        if (back !== text) throw new Error("the text read back differs from the text written");
        return `${new TextEncoder().encode(back).length} bytes, identical`;
      },
    },
    {
      label: "Append bytes and read a range",
      run: async () => {
        await bridge.fsRemove(CHECK_BYTES);
        await bridge.fsAppend(CHECK_BYTES, bytes.subarray(0, 40_000));
        await bridge.fsAppend(CHECK_BYTES, bytes.subarray(40_000));
        const stat = await bridge.fsStat(CHECK_BYTES);
        const middle = await bridge.fsReadRange(CHECK_BYTES, 39_990, 20);
        const expected = bytes.subarray(39_990, 40_010);
        if (stat?.size !== bytes.length || middle.length !== 20 || middle.some((b, i) => b !== expected[i])) {
          throw new Error("the bytes read back differ from the bytes written");
        }
        return `${bytes.length} bytes, range identical`;
      },
    },
    {
      label: "Refuse a path outside the app data",
      run: async () => {
        try {
          await bridge.fsReadText("../outside.txt");
        } catch (error) {
          if (error instanceof NativeError && error.code === "eaccess") return error.message;
          throw error;
        }
        throw new Error("a path outside the app data was not refused");
      },
    },
    {
      label: "Clean up",
      run: async () => {
        await bridge.fsRemove(CHECK_FILE);
        await bridge.fsRemove(CHECK_BYTES);
        return (await bridge.fsExists(CHECK_FILE)) ? "still there" : "removed";
      },
    },
  ];
}

export async function renderStartPage(root: HTMLElement, bridge: NativeBridge): Promise<void> {
  const dirsList = el("dl", { class: "dirs", "data-testid": "app-dirs" });
  const sysList = el("dl", { class: "dirs", "data-testid": "sys-info" }, el("dd", {}, "Reading…"));
  const checksList = el("div", { "data-testid": "round-trip" });
  const status = el("div", { class: "status", role: "status", "data-testid": "round-trip-status" }, "Checking…");
  const again = el("button", { type: "button" }, "Run the check again");

  root.replaceChildren(
    el(
      "main",
      { class: "start" },
      el("header", {}, el("h1", {}, "Velmora"), el("span", { class: "version" }, "private, offline assistant")),
      el("p", { class: "lede" }, "Everything stays on this computer. These checks show the app and its host talking."),
      el("section", { class: "card", "aria-label": "App data folders" }, el("h2", {}, "App data folders"), dirsList),
      el("section", { class: "card", "aria-label": "This computer" }, el("h2", {}, "This computer"), sysList),
      el(
        "section",
        { class: "card", "aria-label": "Command bus check" },
        el("h2", {}, "Command bus check"),
        checksList,
        status,
        el("div", { style: "margin-top:12px" }, again),
      ),
    ),
  );

  try {
    const dirs = await bridge.appDirs();
    dirsList.replaceChildren(
      ...Object.entries(dirs).flatMap(([key, path]) => [el("dt", {}, key), el("dd", {}, path)]),
    );
  } catch (error) {
    dirsList.replaceChildren(el("dd", {}, `The folders could not be read: ${describe(error)}`));
  }

  try {
    const rows = await systemRows(bridge);
    sysList.replaceChildren(
      ...rows.flatMap(([id, label, value]) => [el("dt", {}, label), el("dd", { "data-testid": `sys-${id}` }, value)]),
    );
  } catch (error) {
    sysList.replaceChildren(el("dd", {}, `The system information could not be read: ${describe(error)}`));
  }

  const run = async () => {
    again.disabled = true;
    status.className = "status";
    status.textContent = "Checking…";
    checksList.replaceChildren();
    let failed = 0;
    for (const check of roundTripChecks(bridge)) {
      const mark = el("span", { class: "mark", "aria-hidden": "true" }, "…");
      const detail = el("span", { class: "detail" });
      const row = el("div", { class: "check pending" }, mark, el("span", {}, check.label), detail);
      checksList.append(row);
      try {
        detail.textContent = await check.run();
        row.className = "check ok";
        mark.textContent = "✓";
      } catch (error) {
        failed += 1;
        detail.textContent = describe(error);
        row.className = "check bad";
        mark.textContent = "✕";
      }
    }
    status.className = failed === 0 ? "status ok" : "status bad";
    status.textContent = failed === 0 ? "Round trip complete." : `${failed} check(s) failed.`;
    console.info(`velmora start page: ${status.textContent}`);
    again.disabled = false;
  };
  again.addEventListener("click", () => void run());
  await run();
}
