// Drives the command bus's byte path from inside the window and reports what it
// saw, for the window's end-to-end test to judge: bytes written and read back, the
// same refusals and errors as the text path, and requests the shell must turn away.
import type { NativeBridge } from "../../bridge";
import { NativeError } from "../../bridge/native-error";

export interface BusCheckReport {
  bytesPath: boolean;
  roundTrip: { written: number; read: number; equal: boolean; firstDifference: number };
  emptyAtEnd: number;
  /** Each case run through the byte path and through the JSON text path. */
  errors: Record<string, { bytes: string; text: string }>;
  /** Raw requests to the byte endpoint: status and body text. */
  refusals: Record<string, { status: number; body: string }>;
}

const DIR = "tmp/bus-check";

async function outcome(run: () => Promise<unknown>): Promise<string> {
  try {
    const v = await run();
    return `ok ${v instanceof Uint8Array ? `bytes(${v.length})` : JSON.stringify(v)}`;
  } catch (e) {
    return e instanceof NativeError ? e.message : `other: ${String(e)}`;
  }
}

async function raw(init: RequestInit & { headers?: Record<string, string> }, command = "fs_read_range"): Promise<{ status: number; body: string }> {
  const r = await fetch(`/ipc/${command}`, { cache: "no-store", ...init });
  return { status: r.status, body: await r.text() };
}

export async function busCheck(bridge: NativeBridge): Promise<BusCheckReport> {
  const file = `${DIR}/all-values.bin`;
  await bridge.fsRemove(file);
  // Every byte value, in pieces of uneven sizes, then read back in other pieces.
  const data = new Uint8Array(3 * 1024 * 1024 + 7);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7 + (i >> 8)) & 0xff;
  for (let at = 0, step = 1; at < data.length; at += step, step = step * 3 + 1) {
    await bridge.fsAppend(file, data.subarray(at, Math.min(data.length, at + step)));
  }
  const back = new Uint8Array(data.length);
  for (let at = 0; at < data.length; at += 1_000_003) {
    back.set(await bridge.fsReadRange(file, at, Math.min(1_000_003, data.length - at)), at);
  }
  let firstDifference = -1;
  for (let i = 0; i < data.length; i++) {
    if (data[i] !== back[i]) {
      firstDifference = i;
      break;
    }
  }
  const emptyAtEnd = (await bridge.fsReadRange(file, data.length, 10)).length;

  const text = (command: string, args: Record<string, unknown>) => () => bridge.call(command, args);
  const errors: BusCheckReport["errors"] = {};
  const cases: [string, () => Promise<unknown>, () => Promise<unknown>][] = [
    ["read a missing file", () => bridge.fsReadRange(`${DIR}/missing.bin`, 0, 4), text("fs_read_range", { path: `${DIR}/missing.bin`, offset: 0, length: 4 })],
    ["read outside the root", () => bridge.fsReadRange("../outside.bin", 0, 4), text("fs_read_range", { path: "../outside.bin", offset: 0, length: 4 })],
    ["read over the limit", () => bridge.fsReadRange(file, 0, 67_108_865), text("fs_read_range", { path: file, offset: 0, length: 67_108_865 })],
    ["append outside the root", () => bridge.fsAppend("../outside.bin", new Uint8Array([1])), text("fs_append", { path: "../outside.bin", dataBase64: "AQ==" })],
    ["append to a folder", () => bridge.fsAppend(DIR, new Uint8Array([1])), text("fs_append", { path: DIR, dataBase64: "AQ==" })],
  ];
  for (const [name, bytes, viaText] of cases) errors[name] = { bytes: await outcome(bytes), text: await outcome(viaText) };
  // Bytes never stand in for an argument that must be text.
  errors["bytes for a text argument"] = {
    bytes: await outcome(() => bridge.callBytes("fs_write_text", { path: `${DIR}/t.txt` }, "text", new Uint8Array([104, 105]))),
    text: await outcome(text("fs_write_text", { path: `${DIR}/t.txt`, text: 5 })),
  };

  const refusals: BusCheckReport["refusals"] = {
    "no key": await raw({ method: "POST", headers: { "X-Velmora-Args": encodeURIComponent(JSON.stringify({ path: file, offset: 0, length: 4 })) } }),
    "wrong key": await raw({ method: "POST", headers: { "X-Velmora-Key": "00", "X-Velmora-Args": encodeURIComponent(JSON.stringify({ path: file, offset: 0, length: 4 })) } }),
    "a GET": await raw({ method: "GET" }),
  };
  await bridge.fsRemove(file);
  return {
    bytesPath: bridge.carriesBytes,
    roundTrip: { written: data.length, read: back.length, equal: firstDifference === -1, firstDifference },
    emptyAtEnd,
    errors,
    refusals,
  };
}

export async function runBusCheck(root: HTMLElement, bridge: NativeBridge): Promise<void> {
  const out = document.createElement("pre");
  out.textContent = "Checking…";
  root.replaceChildren(out);
  try {
    const report = await busCheck(bridge);
    out.textContent = JSON.stringify(report, null, 2);
    console.info(`velmora bus check: ${JSON.stringify(report)}`);
  } catch (error) {
    out.textContent = `Bus check failed: ${String(error)}`;
    console.info(`velmora bus check failed: ${String(error)}`);
  }
}
