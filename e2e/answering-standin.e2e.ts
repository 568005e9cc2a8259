// The chat pipeline against the scripted stand-in engine, for what the real
// engine cannot do on cue: die in the middle of an answer.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ChatEvent, SendArgs } from "../ui/answering";
import type { NativeBridge } from "../ui/bridge";
import { startServices, type Services } from "../ui/app/start-services";
import { PROFILES } from "../ui/inference";
import { installWithStandIn, type FakeEngineScript } from "./support/engine-tools";
import { startHost, type RunningHost } from "./support/host";
import { connectBridge, type NodeTransport } from "./support/node-transport";

let install: string;
let host: RunningHost;
let bridge: NativeBridge;
let transport: NodeTransport;
let services: Services;
const keyName = `e2e-answering-standin-key-${process.pid}`;

const script = (s: FakeEngineScript) => writeFileSync(join(host.appRoot, "models", PROFILES.core.files.model), JSON.stringify(s));

const ask = (over: Partial<SendArgs> = {}): SendArgs => ({
  threadId: null,
  text: "Are you there?",
  images: [],
  documents: [],
  modelId: "core",
  thinking: false,
  temporary: false,
  ...over,
});

async function collect(stream: AsyncIterable<ChatEvent>): Promise<ChatEvent[]> {
  const events: ChatEvent[] = [];
  for await (const e of stream) events.push(e);
  return events;
}

function the<T extends ChatEvent["type"]>(events: ChatEvent[], type: T): Extract<ChatEvent, { type: T }> {
  const found = events.filter((e) => e.type === type).pop();
  if (!found) throw new Error(`no ${type} event in ${events.map((e) => e.type).join(",")}`);
  return found as Extract<ChatEvent, { type: T }>;
}

beforeAll(async () => {
  const installed = installWithStandIn("velmora-answering-");
  install = installed.dir;
  host = await startHost({}, [], installed.binary);
  mkdirSync(join(host.appRoot, "models"), { recursive: true });
  writeFileSync(join(host.appRoot, "models", PROFILES.core.files.projector), "projector");
  ({ bridge, transport } = connectBridge(host));
  script({ tokens: ["Hello"] });
  const outcome = await startServices({ bridge, keyName, page: null });
  if (!outcome.ok) throw new Error(outcome.detail);
  services = outcome.services;
});

afterAll(async () => {
  await services?.dispose();
  for (const e of (await bridge?.engineStatus().catch(() => [])) ?? []) await bridge.engineStop(e.id).catch(() => undefined);
  await bridge?.secretDelete(keyName).catch(() => undefined);
  transport?.close();
  await host?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
});

describe("an engine that dies mid-answer", () => {
  it("ends in an error event; the question and the partial answer stay stored", async () => {
    script({ tokens: ["One ", "two ", "three ", "four ", "five "], dieAfterChunks: 3, dieExitCode: 3, tokenDelayMs: 5 });
    const events = await collect(services.chat.send(ask()));
    expect(events.some((e) => e.type === "token")).toBe(true);
    const failure = the(events, "error");
    expect(failure.error).toEqual({ kind: "engine_failure", message: "The inference engine stopped unexpectedly.", phase: "generate" });
    expect(events.some((e) => e.type === "done")).toBe(false);

    const threadId = the(events, "thread").threadId;
    const stored = await services.stores.conversations.listMessages(threadId);
    expect(stored.map((m) => [m.role, m.status])).toEqual([
      ["user", "complete"],
      ["assistant", "failed"],
    ]);
    expect(stored[0]?.parts).toEqual([{ type: "text", text: "Are you there?" }]);
    expect(stored[1]?.parts).toEqual(failure.message?.parts);
    const [record] = await services.stores.metrics.recent(1);
    expect(record?.outcome).toBe("failed");
    expect(stored[1]?.metricsId).toBe(record?.id);
    expect(await services.engine.lastFailure()).toMatchObject({ phase: "generate", kind: "engine_failure" });

    // Trying again starts a fresh engine and answers: the dead one is not taken for loaded.
    script({ tokens: ["Back ", "again"] });
    const retried = await collect(services.chat.retry({ threadId, modelId: "core", thinking: false }));
    expect(retried.map((e) => (e.type === "stage" ? e.stage : e.type))).toContain("starting_model");
    const done = the(retried, "done");
    expect(done.message.parts).toEqual([{ type: "text", text: "Back again" }]);
    expect((await services.stores.conversations.listMessages(threadId)).map((m) => m.status)).toEqual(["complete", "complete"]);
  });
});
