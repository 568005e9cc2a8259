import { describe, expect, it } from "vitest";
import { NativeBridge } from "../bridge";
import { FakeTransport } from "../bridge/test-support/fake-transport";
import { createDatabaseHandle } from "./database-handle";
import { TransactionQueue } from "./transaction-queue";

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("TransactionQueue", () => {
  it("runs transactions one after another, a failure not stopping the next", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const first = deferred();
    const a = q.exclusive(async () => {
      log.push("a start");
      await first.promise;
      log.push("a end");
      throw new Error("a failed");
    });
    const b = q.exclusive(async () => {
      log.push("b");
      return 2;
    });
    await tick();
    expect(log).toEqual(["a start"]);
    first.resolve();
    await expect(a).rejects.toThrow("a failed");
    await expect(b).resolves.toBe(2);
    expect(log).toEqual(["a start", "a end", "b"]);
  });

  it("holds a plain statement until the queued transaction has settled", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const gate = deferred();
    const tx = q.exclusive(async () => {
      log.push("tx");
      await gate.promise;
      log.push("tx end");
    });
    const plain = q.outsideTransaction(async () => log.push("plain"));
    await tick();
    expect(log).toEqual(["tx"]);
    gate.resolve();
    await Promise.all([tx, plain]);
    expect(log).toEqual(["tx", "tx end", "plain"]);
  });

  it("does not begin a transaction while a plain statement already sent is in flight", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const answer = deferred();
    const plain = q.outsideTransaction(async () => {
      log.push("plain sent");
      await answer.promise;
      log.push("plain answered");
    });
    await tick();
    const tx = q.exclusive(async () => log.push("tx"));
    await tick();
    expect(log).toEqual(["plain sent"]);
    answer.resolve();
    await Promise.all([plain, tx]);
    expect(log).toEqual(["plain sent", "plain answered", "tx"]);
  });

  it("whenIdle waits for the transactions queued so far, not for later ones", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const g1 = deferred();
    const g2 = deferred();
    void q.exclusive(async () => {
      await g1.promise;
      log.push("t1");
    });
    const idle = q.whenIdle().then(() => log.push("idle"));
    void q.exclusive(async () => {
      await g2.promise;
      log.push("t2");
    });
    g1.resolve();
    await idle;
    expect(log).toEqual(["t1", "idle"]);
    g2.resolve();
    await q.whenIdle();
    expect(log).toEqual(["t1", "idle", "t2"]);
  });

  it("a transaction may await a plain statement made before it", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const g1 = deferred();
    const t1 = q.exclusive(async () => {
      await g1.promise;
      log.push("t1");
    });
    // Made while t1 runs: it waits for t1 only, and t2 waits for it.
    const read = q.outsideTransaction(async () => {
      log.push("read");
      return 42;
    });
    const t2 = q.exclusive(async () => {
      log.push(`t2 saw ${await read}`);
    });
    g1.resolve();
    await Promise.all([t1, read, t2]);
    expect(log).toEqual(["t1", "read", "t2 saw 42"]);
  });

  it("a stream of transactions never holds back a plain statement made before them", async () => {
    const q = new TransactionQueue();
    const log: string[] = [];
    const g = deferred();
    const t1 = q.exclusive(async () => {
      await g.promise;
      log.push("t1");
    });
    const read = q.outsideTransaction(async () => log.push("read"));
    const later = [1, 2, 3].map((n) => q.exclusive(async () => log.push(`t${n + 1}`)));
    g.resolve();
    await Promise.all([t1, read, ...later]);
    expect(log).toEqual(["t1", "read", "t2", "t3", "t4"]);
  });
});

describe("database handle transactions", () => {
  function setup() {
    const t = new FakeTransport();
    for (const c of ["db_begin", "db_commit", "db_rollback", "db_exec", "db_close"]) t.answer(c, null);
    t.answer("db_run", { changes: 1 });
    return { t, db: createDatabaseHandle(new NativeBridge(t)) };
  }
  const commands = (t: FakeTransport) => t.calls.map((c) => c.command);

  it("rolls back and rethrows the function's error, ignoring a failed rollback", async () => {
    const { t, db } = setup();
    t.on("db_rollback", () => {
      throw "edb: cannot rollback - no transaction is active";
    });
    const boom = new Error("boom");
    await expect(
      db.transaction(async (tx) => {
        await tx.run("INSERT INTO t VALUES (1)");
        throw boom;
      }),
    ).rejects.toBe(boom);
    expect(commands(t)).toEqual(["db_begin", "db_run", "db_rollback"]);
  });

  it("raises a failed BEGIN without a rollback", async () => {
    const { t, db } = setup();
    t.on("db_begin", () => {
      throw "edb: cannot start a transaction within a transaction";
    });
    const error = await db.transaction(async () => 1).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "DatabaseError", message: "cannot start a transaction within a transaction" });
    expect(commands(t)).toEqual(["db_begin"]);
  });

  it("rolls back when the commit fails and reports the commit's error", async () => {
    const { t, db } = setup();
    t.on("db_commit", () => {
      throw "edb: FOREIGN KEY constraint failed";
    });
    const error = await db.transaction(async () => 1).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "DatabaseError", message: "FOREIGN KEY constraint failed" });
    expect(commands(t)).toEqual(["db_begin", "db_commit", "db_rollback"]);
  });

  it("closes once", async () => {
    const { t, db } = setup();
    await Promise.all([db.close(), db.close()]);
    await db.close();
    expect(commands(t)).toEqual(["db_close"]);
  });
});
