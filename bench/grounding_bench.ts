// Grounding and clause answers: a 600-word answer pushed token by token through the
// checker over the passages of 2,000 chunks, and parseClauses + reviewClauses over a
// 30-page contract. Prints figures.
//   npx vite-node bench/grounding_bench.ts
import { GroundingChecker, buildCorpus, parseClauses, reviewClauses, selectSources, type Passage } from "../ui/answering/grounding";

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

let seed = 7;
const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
const pick = <T>(xs: readonly T[]) => xs[rand(xs.length)]!;

const PEOPLE = ["Jonas Weber", "Ana Ruiz", "Mira Okafor", "Tomasz Nowak", "Lena Hartley", "Priya Raman", "Kofi Mensah", "Sofia Lindqvist"];
const PLACES = ["Lisbon", "Rotterdam", "Leeds", "Graz", "Porto", "Malmo", "Ghent", "Cork"];
const MONTHS = ["January", "March", "May", "July", "September", "November"];
const SENTENCES: ((i: number) => string)[] = [
  (i) => `The monthly rent for unit ${i % 40}B is ${700 + (i % 50) * 10} EUR, payable on the first working day of each month.`,
  (i) => `The tenant shall pay a deposit of ${2 + (i % 2)} months' rent before the keys are handed over.`,
  (i) => `${pick(PEOPLE)} is responsible for repairs reported before ${8 + (i % 4)}:30 on weekdays.`,
  (i) => `Either party may terminate this agreement with ${1 + (i % 3)} months' written notice sent to the address in ${pick(PLACES)}.`,
  () => "The landlord may retain the deposit to cover unpaid rent, cleaning or damage beyond normal wear and tear.",
  (i) => `Employees work ${35 + (i % 6)} hours per week and may work from home up to two days a week with approval.`,
  (i) => `Annual leave is ${20 + (i % 8)} working days, taken by agreement with the line manager.`,
  (i) => `Personal data is kept for ${1 + (i % 5)} years after the account is closed and is never sold to third parties.`,
  (i) => `The heater model VX-${200 + (i % 30)} must stand at least 50 cm away from curtains and furniture.`,
  (i) => `Press and hold the reset button for ${5 + (i % 10)} seconds until the light flashes twice.`,
  (i) => `Invoices unpaid after ${14 + (i % 3) * 7} days incur a late payment fee of ${15 + (i % 4) * 5} EUR.`,
  (i) => `The agreement was signed in ${pick(PLACES)} on ${1 + (i % 28)} ${pick(MONTHS)} 2024 by ${pick(PEOPLE)}.`,
  () => "Pets are not allowed in the building without the written consent of the management.",
  () => "The service is provided as is, and the company is not liable for indirect losses.",
];

function passageText(i: number, words: number): string {
  const out: string[] = [];
  let n = 0;
  while (n < words) {
    const s = SENTENCES[rand(SENTENCES.length)]!(i + n);
    out.push(s);
    n += s.split(" ").length;
  }
  return out.join(" ");
}

function corpusPassages(count: number): Passage[] {
  return Array.from({ length: count }, (_, i) => ({
    chunkId: `c${i}`,
    documentId: `doc${i % 5}`,
    file: ["lease.pdf", "employment.docx", "privacy.md", "manual.pdf", "terms.txt"][i % 5]!,
    label: `p. ${Math.floor(i / 5) + 1}`,
    text: passageText(i, 90),
  }));
}

/** A model-style answer of about `words` words: mostly sentences from the files, some changed. */
function answerOf(passages: readonly Passage[], words: number): string {
  const out: string[] = [];
  let n = 0;
  while (n < words) {
    const p = passages[rand(passages.length)]!;
    const sentences = p.text.split(/(?<=\.)\s+/);
    let s = sentences[rand(sentences.length)]!;
    if (rand(4) === 0) s = s.replace(/\d+/, (d) => String(Number(d) + 3));
    out.push(rand(3) === 0 ? `- ${s}\n` : `${s} `);
    n += s.split(" ").length;
  }
  return out.join("");
}

function checkerFigures(): void {
  const passages = corpusPassages(2000);
  const words = passages.reduce((sum, p) => sum + p.text.split(" ").length, 0);
  const question = "What does the lease say about the deposit and the notice period?";
  const buildTimes: number[] = [];
  let corpus = buildCorpus(passages, question);
  for (let r = 0; r < 5; r++) {
    const t = performance.now();
    corpus = buildCorpus(passages, question);
    buildTimes.push(performance.now() - t);
  }
  console.log(`buildCorpus: 2,000 passages (${words.toLocaleString("en")} words): median ${median(buildTimes).toFixed(0)} ms over 5 runs`);

  const answer = answerOf(passages, 600);
  const tokens = answer.match(/\s*\S{1,5}|\s+/g)!;
  const pushTimes: number[] = [];
  let worst = 0;
  let dropped = 0;
  for (let r = 0; r < 10; r++) {
    const checker = new GroundingChecker(corpus);
    const t = performance.now();
    for (const token of tokens) {
      const t0 = performance.now();
      checker.push(token);
      worst = Math.max(worst, performance.now() - t0);
    }
    checker.finish();
    pushTimes.push(performance.now() - t);
    dropped = checker.result().dropped.length;
  }
  const ms = median(pushTimes);
  console.log(
    `GroundingChecker: ${answer.split(/\s+/).length}-word answer in ${tokens.length} tokens over that corpus: median ${ms.toFixed(1)} ms in all ` +
      `(${((ms / tokens.length) * 1000).toFixed(0)} µs a token, slowest push ${worst.toFixed(2)} ms; ${dropped} sentences dropped) over 10 runs`,
  );

  const retrieved = passages.slice(0, 12);
  const selectTimes: number[] = [];
  for (let r = 0; r < 10; r++) {
    const t = performance.now();
    selectSources(answer, retrieved, question);
    selectTimes.push(performance.now() - t);
  }
  console.log(`selectSources: the same answer over 12 retrieved passages: median ${median(selectTimes).toFixed(1)} ms over 10 runs`);
}

/** A 30-page lease-style contract: numbered sections, sub-clauses, some lettered clauses. */
function contractPassages(pages: number): Passage[] {
  const lines: string[] = [];
  for (let s = 1; lines.join(" ").split(" ").length < pages * 450; s++) {
    lines.push(`${s}. ${pick(["Rent", "Deposit", "Use of the premises", "Repairs", "Termination", "Insurance", "Liability", "Notices", "Pets", "Subletting"])}`);
    for (let c = 1; c <= 6; c++) lines.push(`${s}.${c} ${passageText(s * 10 + c, 40)}`);
    lines.push(`Clause ${s}(a): The tenant shall not assign this agreement without consent, as set out in section ${Math.max(1, s - 1)}.`);
  }
  const words = lines.join("\n").split(" ");
  const out: Passage[] = [];
  for (let i = 0, n = 0; i < words.length; i += 90, n++) {
    out.push({ chunkId: `k${n}`, documentId: "contract", file: "contract.pdf", label: `p. ${Math.floor((i / words.length) * pages) + 1}`, text: words.slice(i, i + 110).join(" ") });
  }
  return out;
}

function clauseFigures(): void {
  const passages = contractPassages(30);
  const questions = ["Is there a catch?", "Can I sublet the premises?", "What happens to the deposit if I terminate during the first year?"];
  const parseTimes: number[] = [];
  let clauses = 0;
  for (let r = 0; r < 10; r++) {
    const t = performance.now();
    clauses = passages.reduce((sum, p) => sum + parseClauses(p).length, 0);
    parseTimes.push(performance.now() - t);
  }
  console.log(`parseClauses: 30-page contract (${passages.length} passages, ${clauses} clauses): median ${median(parseTimes).toFixed(1)} ms over 10 runs`);
  for (const q of questions) {
    const times: number[] = [];
    let items = 0;
    for (let r = 0; r < 10; r++) {
      const t = performance.now();
      items = reviewClauses(q, passages).length;
      times.push(performance.now() - t);
    }
    console.log(`reviewClauses "${q}": ${items} items, median ${median(times).toFixed(1)} ms over 10 runs (parsing included)`);
  }
}

checkerFigures();
clauseFigures();
