#!/usr/bin/env bash
# Endurance figure: runs the whole end-to-end suite and then looks for its secrets in
# everything it left behind. The secrets are the engines' API keys (read from each
# running llama-server's environment while the suite runs) and the database keys
# (read back from the suite's keyring when it ends). Searched: the suite's output,
# test-results/ (logs, reports, screenshots' bytes), and every velmora temporary
# folder left in /tmp, for each key as text, hex and base64. Prints the hit count
# (must be 0). Run by hand:  bench/secrets_scan.sh
set -uo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/secrets-scan-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Engine keys: every llama-server of this machine's user, sampled while the suite runs.
sample_engines() {
  while [ ! -f "$work/done" ]; do
    for env in /proc/[0-9]*/environ; do
      pid=${env#/proc/}; pid=${pid%/environ}
      grep -q llama-server "/proc/$pid/cmdline" 2>/dev/null || continue
      tr '\0' '\n' <"$env" 2>/dev/null | sed -n 's/^LLAMA_API_KEY=//p' >>"$work/engine-keys"
    done
    sleep 0.05
  done
}
sample_engines &
sampler=$!

# The suite, and at its end the database keys still in its keyring, read by the app itself.
scripts/in-keyring.sh bash -c '
  npx vitest run --config e2e/vitest.config.ts --reporter=default --reporter=json --outputFile="$1/e2e.json" >"$1/e2e.log" 2>&1
  echo $? >"$1/e2e.rc"
  LOCALAPPDATA="$1/host" build/velmora --serve >"$1/host.log" 2>&1 &
  host=$!
  for _ in $(seq 100); do grep -q "running at" "$1/host.log" && break; sleep 0.1; done
  url=$(sed -n "s/.*running at \(http[^ ]*\).*/\1/p" "$1/host.log")
  origin=${url%%/?key=*}
  key=$(node -e "console.log(Buffer.from(new URL(process.argv[1]).searchParams.get(\"key\"),\"utf8\").toString(\"hex\"))" "$url")
  node -e "fetch(process.argv[1] + \"/ipc/secret_get\", {method: \"POST\", headers: {\"Content-Type\": \"application/json\", \"X-Velmora-Key\": process.argv[2]}, body: JSON.stringify({name: \"velmora.database.key\"})}).then((r) => r.text()).then((t) => process.stdout.write(t))" "$origin" "$key" >"$1/db-key.json"
  kill $host; wait $host 2>/dev/null
' bash "$work"
touch "$work/done"
wait $sampler

node -e '
const fs = require("fs"), path = require("path");
const work = process.argv[1];
const keys = new Set(fs.existsSync(`${work}/engine-keys`) ? fs.readFileSync(`${work}/engine-keys`, "utf8").split("\n").filter((k) => k.length >= 16) : []);
const engineKeys = keys.size;
try { const v = JSON.parse(fs.readFileSync(`${work}/db-key.json`, "utf8")).value; if (typeof v === "string" && v.length === 64) keys.add(v); } catch {}
const forms = [...keys].flatMap((k) => [k, Buffer.from(k).toString("hex"), Buffer.from(k).toString("base64").replace(/=+$/, "")]);
const roots = ["test-results", `${work}/e2e.log`, `${work}/e2e.json`, ...fs.readdirSync("/tmp").filter((n) => n.startsWith("velmora")).map((n) => `/tmp/${n}`)];
let files = 0, hits = 0;
const visit = (p) => {
  let st; try { st = fs.lstatSync(p); } catch { return; }
  if (st.isDirectory()) { for (const n of fs.readdirSync(p)) visit(path.join(p, n)); return; }
  if (!st.isFile() || st.size > 512 * 1024 * 1024) return;
  files++;
  const bytes = fs.readFileSync(p);
  for (const f of forms) if (bytes.includes(f)) { hits++; console.log(`  hit: ${p}`); }
};
roots.forEach(visit);
const rc = fs.readFileSync(`${work}/e2e.rc`, "utf8").trim();
console.log(`secrets scan: e2e suite exit ${rc}; ${engineKeys} engine API keys and ${keys.size - engineKeys} database key(s) collected; ${files} files searched; hits: ${hits}`);
' "$work"
