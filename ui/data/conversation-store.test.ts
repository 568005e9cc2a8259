import { describe, expect, it } from "vitest";
import { ConversationStore } from "./conversation-store";
import type { DatabaseHandle } from "./database-handle";

describe("ConversationStore search without words", () => {
  it("answers with no hits and never asks the database", async () => {
    const untouchable = new Proxy({} as DatabaseHandle, {
      get: () => () => {
        throw new Error("the database was asked");
      },
    });
    const store = new ConversationStore(untouchable);
    for (const input of ["", "   ", "?!", '"*"', "-- + --", "…", "\u00a0_"]) expect(await store.searchMessages(input)).toEqual([]);
  });
});

describe("ConversationStore appends", () => {
  // A handle whose statements answer only when the test says so, to see what is
  // sent while earlier appends are still out.
  function scriptedHandle(failFirstExec: boolean) {
    const sent: string[] = [];
    const pending: Array<() => void> = [];
    let execs = 0;
    const answer = <T>(value: () => T) =>
      new Promise<T>((resolve, reject) => {
        pending.push(() => {
          try {
            resolve(value());
          } catch (e) {
            reject(e as Error);
          }
        });
      });
    const db = {
      exec: (sql: string) => {
        sent.push(`exec ${sql.slice(0, 16)}`);
        execs += 1;
        const failing = failFirstExec && execs === 1;
        return answer(() => {
          if (failing) throw new Error("busy");
        });
      },
      run: (_sql: string, params: readonly unknown[] = []) => {
        sent.push(`run ${String(params[4])}, ${pending.length} out`);
        return answer(() => ({ changes: params[1] === "gone" ? 0 : 3 }));
      },
      all: (_sql: string, params: readonly unknown[] = []) => {
        sent.push(`first ${String(params[4])}, ${pending.length} out`);
        return answer(() => [{ id: params[0] }]);
      },
    } as unknown as DatabaseHandle;
    // Answers what is sent, one at a time, until nothing more comes.
    const flush = async () => {
      for (let quiet = 0; quiet < 3; ) {
        await new Promise((r) => setTimeout(r, 0));
        const next = pending.shift();
        if (next) {
          next();
          quiet = 0;
        } else {
          quiet += 1;
        }
      }
    };
    return { db, sent, flush };
  }

  const user = (t: string) => ({ role: "user" as const, parts: [{ type: "text" as const, text: t }] });

  it("sends one append at a time in call order, first messages included, makes the temp objects once and again after a failure", async () => {
    const { db, sent, flush } = scriptedHandle(true);
    const store = new ConversationStore(db);
    const first = store.appendMessage("t", user("a")).catch((e: unknown) => e);
    const second = store.appendMessage("t", user("b"));
    const third = store.appendFirstMessage({ id: "t", title: "t", favorite: false, createdAt: 1, updatedAt: 1, deletedAt: null }, user("c"));
    expect(sent).toEqual(["exec CREATE TEMP VIEW"]);
    await flush();
    expect(await first).toMatchObject({ message: "busy" });
    expect((await second).parts).toEqual([{ type: "text", text: "b" }]);
    expect((await third).createdAt).toBe(1);
    expect(sent).toEqual(["exec CREATE TEMP VIEW", "exec CREATE TEMP VIEW", "run b, 0 out", "first c, 0 out"]);

    // Once they exist, an append with none pending goes out in the same turn.
    void store.appendMessage("t", user("d"));
    expect(sent.at(-1)).toBe("run d, 0 out");
    await flush();
  });

  it("reports a missing thread when the insert changed no row", async () => {
    const { db, flush } = scriptedHandle(false);
    const store = new ConversationStore(db);
    const appended = store.appendMessage("gone", user("x")).catch((e: unknown) => e);
    await flush();
    expect(await appended).toMatchObject({ code: "not_found", message: "Thread gone does not exist." });
  });
});
