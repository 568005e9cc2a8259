// The network commands through the real host in browser mode. Only refusals are
// tried here: they must answer before any connection or name lookup is made.
// Downloads themselves are tested natively against a local HTTPS server.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHost, type RunningHost } from "./support/host";
import { postCommand } from "./support/ipc";

let host: RunningHost;

beforeAll(async () => {
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

async function call(command: string, args: unknown): Promise<{ status: number; body: unknown }> {
  const { status, text } = await postCommand(host, command, args);
  return { status, body: JSON.parse(text) as unknown };
}

describe("network commands", () => {
  it.each([
    [{ requestId: "", url: "https://other.example/" }, "invalid_request: requestId is empty or too long"],
    [{ requestId: "x".repeat(129), url: "https://other.example/" }, "invalid_request: requestId is empty or too long"],
    [{ requestId: "n1", url: "http://other.example/" }, "eaccess: only https is allowed"],
    [{ requestId: "n1", url: "https://other.example/v1/manifest.json" }, "eaccess: host not allowed"],
    [{ requestId: "n1", url: "https://user@other.example/" }, "eaccess: host not allowed"],
    [{ requestId: "n1", url: "https://[::1]/" }, "eaccess: host not allowed"],
    [{ requestId: "n1", url: "https://a b/" }, "invalid_request: the URL is not valid"],
  ])("net_fetch %j is refused", async (args, error) => {
    expect(await call("net_fetch", args)).toEqual({ status: 200, body: { ok: false, error } });
  });

  it("net_cancel answers null for any id", async () => {
    expect(await call("net_cancel", { requestId: "never-started" })).toEqual({ status: 200, body: { ok: true, value: null } });
  });

  it("net_status reports two booleans", async () => {
    const { body } = (await call("net_status", {})) as { body: { ok: boolean; value: { online: unknown; metered: unknown } } };
    expect(body.ok).toBe(true);
    expect(typeof body.value.online).toBe("boolean");
    expect(typeof body.value.metered).toBe("boolean");
  });
});
