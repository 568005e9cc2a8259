// The UI's conversation store through the real bus of `velmora --serve`, driven
// from Node: appendMessage per second, listMessages of a 1,000-message chat, and
// searchMessages over 100,000 messages, with the floor an append stands on (one
// bus round trip, one committed one-row insert). Prints figures; never fails on a number.
//   npx vite-node bench/data_bench.ts        (VELMORA_BIN picks the executable)
import { performance } from "node:perf_hooks";
import { startHost } from "../e2e/support/host";
import { connectBridge } from "../e2e/support/node-transport";
import { ConversationStore, openDatabase, runMigrations, type DatabaseHandle } from "../ui/data";
import { buildFtsQuery } from "../ui/data/fts-query";

const APPENDS = 2_000;
const CHAT_SIZE = 1_000;
const SEARCH_ROWS = 100_000;
const VOCABULARY = 5_000;

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
}

async function timed(runs: number, fn: () => Promise<unknown>): Promise<number> {
  await fn(); // warm the statement cache
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn();
    times.push(performance.now() - t0);
  }
  return median(times);
}

// Pseudo-words with a few very common ones, so queries span rare and frequent terms.
function word(n: number): string {
  const syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fe"];
  let out = "";
  let x = n + 1;
  while (x > 0) {
    out += syllables[x % syllables.length];
    x = Math.floor(x / syllables.length);
  }
  return out;
}

// The 40 words of the first slot, one in every 40 messages. The "x" no other word
// has keeps each from being the prefix of another, so a search for one (the last
// word is searched as a prefix) matches exactly its own messages.
function commonWord(n: number): string {
  return `${word(n)}x`;
}

async function seed(db: DatabaseHandle, from: number, to: number): Promise<void> {
  await db.transaction(async (tx) => {
    await tx.run(
      "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
        "INSERT INTO messages (id, thread_id, seq, role, parts, search_text, status, created_at) " +
        "SELECT 'bulk' || i, 'bench-' || (i % 100), i, CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, " +
        "json_array(json_object('type', 'text', 'text', txt)), txt, 'complete', i FROM (" +
        "SELECT i, a.w || ' ' || b.w || ' ' || c.w || ' ' || d.w || ' ' || e.w || ' ' || f.w || ' ' || g.w || ' ' || h.w AS txt " +
        "FROM n JOIN temp.common a ON a.id = i % 40 JOIN temp.vocab b ON b.id = (i * 31) % 400 " +
        "JOIN temp.vocab c ON c.id = (i * 7919) % 5000 JOIN temp.vocab d ON d.id = (i * 104729) % 5000 " +
        "JOIN temp.vocab e ON e.id = (i * 1299709) % 5000 JOIN temp.vocab f ON f.id = (i * 15485863) % 5000 " +
        "JOIN temp.vocab g ON g.id = (i * 179424673) % 5000 JOIN temp.vocab h ON h.id = (i * 2038074743) % 5000)",
      [from, to],
    );
  });
}

async function main(): Promise<void> {
  const host = await startHost();
  const { bridge, transport } = connectBridge(host);
  try {
    const { db } = await openDatabase(bridge, { name: "velmora.db", keyHex: "9d".repeat(32) });
    await runMigrations(db);
    const store = new ConversationStore(db);

    const tripMs = await timed(200, () => db.get("SELECT 1"));
    console.log(`bus round trip: ${tripMs.toFixed(2)} ms (SELECT 1, median of 200)`);
    await db.exec("CREATE TABLE scratch (x)");
    const commitMs = await timed(200, () => db.run("INSERT INTO main.scratch VALUES (1)"));
    await db.exec("DROP TABLE main.scratch");
    console.log(`one-row insert: ${commitMs.toFixed(2)} ms (a round trip and a commit, median of 200)`);

    const chat = await store.createThread("Benchmark chat");
    const t0 = performance.now();
    for (let i = 0; i < APPENDS; i++) {
      await store.appendMessage(chat.id, {
        role: i % 2 ? "assistant" : "user",
        parts: [{ type: "text", text: `Message ${i}: ${word(i)} ${word(i * 7)} ${word(i * 13)} and some ordinary words to index.` }],
      });
    }
    const appendSeconds = (performance.now() - t0) / 1000;
    console.log(`appendMessage:  ${(APPENDS / appendSeconds).toFixed(0)} per second (${APPENDS} appends, one statement each)`);

    const thousand = await store.createThread("A thousand messages");
    for (let i = 0; i < CHAT_SIZE; i++) {
      await store.appendMessage(thousand.id, { role: i % 2 ? "assistant" : "user", parts: [{ type: "text", text: `Line ${i} ${"of a longer answer ".repeat(8)}` }] });
    }
    const listMs = await timed(10, () => store.listMessages(thousand.id));
    console.log(`listMessages:   ${listMs.toFixed(1)} ms for a ${CHAT_SIZE}-message chat (median of 10)`);

    // Fill up to 100,000 messages in bulk; the triggers index every row as usual.
    await db.exec("CREATE TEMP TABLE vocab (id INTEGER PRIMARY KEY, w TEXT NOT NULL)");
    const values = Array.from({ length: VOCABULARY }, (_, i) => `(${i}, '${word(i)}')`).join(", ");
    await db.exec(`INSERT INTO temp.vocab VALUES ${values}`);
    await db.exec("CREATE TEMP TABLE common (id INTEGER PRIMARY KEY, w TEXT NOT NULL)");
    await db.exec(`INSERT INTO temp.common VALUES ${Array.from({ length: 40 }, (_, i) => `(${i}, '${commonWord(i)}')`).join(", ")}`);
    for (let i = 0; i < 100; i++) {
      await db.run("INSERT INTO threads (id, title, created_at, updated_at) VALUES (?, 'bench', 1, 1)", [`bench-${i}`]);
    }
    const have = APPENDS + CHAT_SIZE;
    const s0 = performance.now();
    for (let from = 1; from <= SEARCH_ROWS - have; from += 10_000) await seed(db, from, Math.min(from + 9_999, SEARCH_ROWS - have));
    const total = Number((await db.get("SELECT count(*) AS n FROM messages"))?.n);
    console.log(`(seeded ${total} messages in ${((performance.now() - s0) / 1000).toFixed(1)} s)`);

    const queries: Array<[string, string]> = [
      ["a word in 1 of 40 messages", commonWord(3)],
      ["a word in about 1 of 800", word(4321)],
      ["a word in one message", word(1999 * 13)],
      ["two words that meet", `${commonWord(1)} ${word(31)}`],
      ["a prefix", word(4321).slice(0, 4)],
      // Two letters typed: the prefix of a twelfth of all words, in 2 of 5 messages.
      ["a two-letter prefix", word(3)],
    ];
    for (const [label, q] of queries) {
      const hits = (await store.searchMessages(q)).length;
      const match = buildFtsQuery(q);
      const countMatches = () => db.get("SELECT count(*) AS n FROM messages_fts WHERE messages_fts MATCH ?", [match]);
      const matching = Number((await countMatches())?.n);
      const ms = await timed(10, () => store.searchMessages(q));
      console.log(`searchMessages: ${ms.toFixed(1)} ms over ${total} messages, ${label} ("${q}", ${matching} matching, ${hits} hits, limit 50)`);
      // What any search ranked by bm25 pays before its own work: finding the matches,
      // and scoring each one (FTS5 looks up every match's length).
      const found = await timed(10, countMatches);
      const scoreAll =
        "WITH r AS MATERIALIZED (SELECT bm25(messages_fts) AS s FROM messages_fts WHERE messages_fts MATCH ?) SELECT min(s) AS s FROM r";
      const scored = await timed(10, () => db.get(scoreAll, [match]));
      console.log(`  floor: ${found.toFixed(1)} ms to find the matches, ${scored.toFixed(1)} ms to find and score them`);
    }
  } finally {
    transport.close();
    await host.stop();
  }
}

await main();
