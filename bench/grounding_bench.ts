// Grounding and clause answers. A 400-word answer pushed token by token through the
// checker over 3 retrieved passages of 330 words (the size retrieval sends): time in all,
// per token and per sentence, and how long a token is held back before it is shown;
// buildCorpus over those passages; a 600-word answer over the passages of 2,000 chunks
// (far more than any answer reads); clause review and key points of a 40-page contract
// as a PDF gives it (wrapped lines, a header and a footer on every page). Prints figures.
//   npx vite-node bench/grounding_bench.ts
import { GroundingChecker, buildCorpus, keyPoints, parseClauses, reviewClauses, selectSources, type Passage } from "../ui/answering/grounding";
import { cutSentences } from "../ui/answering/grounding/sentences";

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

/** `count` passages of about `words` words each, from three documents. */
function retrievedPassages(count: number, words: number): Passage[] {
  return Array.from({ length: count }, (_, i) => ({
    chunkId: `r${i}`,
    documentId: `doc${i}`,
    file: ["lease.pdf", "employment.docx", "manual.pdf"][i % 3]!,
    label: `p. ${i + 2}`,
    text: passageText(100 + i, words),
  }));
}

const TOKEN = /\s*\S{1,5}|\s+/g;

/**
 * Pushes `tokens` one by one and times them. A token is held from its push until the push
 * (or the finish) by which the checker has decided its sentence, shown or dropped.
 */
function pushTimed(corpus: ReturnType<typeof buildCorpus>, tokens: readonly string[]) {
  const answer = tokens.join("");
  // Where each checked (non-blank) sentence of the answer ends.
  const cut = cutSentences(answer);
  const ends: number[] = [];
  let at = 0;
  for (const s of [...cut.sentences, cut.rest]) {
    at += s.length;
    if (s.trim() !== "") ends.push(at - (s.length - s.trimEnd().length));
  }
  const checker = new GroundingChecker(corpus);
  const pushedAt: number[] = [];
  const decidedAt: number[] = [];
  const decidedBy: number[] = [];
  const sentenceCosts: number[] = [];
  let checked = 0;
  const t0 = performance.now();
  for (const [i, token] of tokens.entries()) {
    const t = performance.now();
    pushedAt.push(t);
    checker.push(token);
    const done = performance.now();
    const now = checker.result().checked;
    if (now > checked) {
      for (let k = checked; k < now; k++) {
        decidedAt[k] = done;
        decidedBy[k] = i;
      }
      sentenceCosts.push((done - t) / (now - checked));
      checked = now;
    }
  }
  const t = performance.now();
  checker.finish();
  const end = performance.now();
  const now = checker.result().checked;
  if (now > checked) {
    for (let k = checked; k < now; k++) decidedAt[k] = end;
    sentenceCosts.push((end - t) / (now - checked));
  }
  let longestHold = 0;
  let longestHoldTokens = 0;
  let offset = 0;
  let sentence = 0;
  const firstToken: number[] = [];
  tokens.forEach((token, i) => {
    const last = offset + token.trimEnd().length - 1;
    offset += token.length;
    if (token.trim() === "") return;
    while (sentence < ends.length - 1 && last >= ends[sentence]!) sentence++;
    firstToken[sentence] ??= i;
    longestHold = Math.max(longestHold, (decidedAt[sentence] ?? end) - pushedAt[i]!);
    longestHoldTokens = Math.max(longestHoldTokens, (decidedBy[sentence] ?? tokens.length) - i);
  });
  // The longest sentence in tokens, counted to the token that decides it.
  const longestSentence = Math.max(...firstToken.map((f, k) => (decidedBy[k] ?? tokens.length) - f));
  return { total: end - t0, sentenceCosts, longestHold, longestHoldTokens, longestSentence, dropped: checker.result().dropped.length, sentences: ends.length };
}

function retrievedFigures(): void {
  const passages = retrievedPassages(3, 330);
  const words = passages.reduce((sum, p) => sum + p.text.split(" ").length, 0);
  const question = "How much is the deposit and what notice do I have to give?";
  const buildTimes: number[] = [];
  for (let r = 0; r < 50; r++) {
    const t = performance.now();
    buildCorpus(passages, question);
    buildTimes.push(performance.now() - t);
  }
  console.log(`buildCorpus: 3 passages (${words} words): median ${median(buildTimes).toFixed(2)} ms over 50 runs`);

  const corpus = buildCorpus(passages, question);
  const answer = answerOf(passages, 400);
  const tokens = answer.match(TOKEN)!;
  const totals: number[] = [];
  const costs: number[] = [];
  const holds: number[] = [];
  let last = pushTimed(corpus, tokens);
  for (let r = 0; r < 30; r++) {
    last = pushTimed(corpus, tokens);
    totals.push(last.total);
    costs.push(...last.sentenceCosts);
    holds.push(last.longestHold);
  }
  const total = median(totals);
  const perSentence = median(costs);
  console.log(
    `GroundingChecker: ${answer.split(/\s+/).length}-word answer, ${last.sentences} sentences, ${tokens.length} tokens over those passages: ` +
      `median ${total.toFixed(2)} ms in all, ${((total / tokens.length) * 1000).toFixed(1)} µs a token; ` +
      `per sentence median ${(perSentence * 1000).toFixed(0)} µs (slowest ${Math.max(...costs).toFixed(2)} ms; must stay under 1 ms: ${perSentence < 1 ? "yes" : "NO"}); ` +
      `longest a token is held back ${median(holds).toFixed(2)} ms of the checker's own time (tokens pushed back to back; median of 30 runs), ` +
      `${last.longestHoldTokens} tokens of the stream (its sentence's length to the token that ends it: ${last.longestSentence}); ` +
      `${last.dropped} sentences dropped (the answer changes some figures)`,
  );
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

/** A lease-style contract as a PDF gives it: one passage a page, wrapped lines, header and footer. */
function contractPages(pages: number): Passage[] {
  const lines: string[] = [];
  for (let s = 1; lines.length < pages * 40; s++) {
    lines.push(`${s}. ${pick(["Rent", "Deposit", "Use of the premises", "Repairs", "Termination", "Insurance", "Liability", "Notices", "Pets", "Subletting"])}`);
    for (let c = 1; c <= 6; c++) lines.push(...wrap(`${s}.${c} ${passageText(s * 10 + c, 40)}`, 80));
    lines.push(`Clause ${s}(a): The tenant shall not assign this agreement without consent, as set out in section ${Math.max(1, s - 1)}.`);
  }
  const perPage = Math.ceil(lines.length / pages);
  return Array.from({ length: pages }, (_, i) => ({
    chunkId: `k${i}`,
    documentId: "contract",
    file: "contract.pdf",
    label: `p. ${i + 1}`,
    text: ["Brightline Homes Ltd – Residential Tenancy Agreement", ...lines.slice(i * perPage, (i + 1) * perPage), `Page ${i + 1} of ${pages}`].join("\n"),
  }));
}

function wrap(text: string, width: number): string[] {
  const out: string[] = [];
  let line = "";
  for (const word of text.split(" ")) {
    if (line !== "" && line.length + 1 + word.length > width) {
      out.push(line);
      line = word;
    } else line = line === "" ? word : `${line} ${word}`;
  }
  if (line !== "") out.push(line);
  return out;
}

function clauseFigures(): void {
  const passages = contractPages(40);
  const words = passages.reduce((sum, p) => sum + p.text.split(/\s+/).length, 0);
  const questions = ["Is there a catch?", "Can I sublet the premises?", "What happens to the deposit if I terminate during the first year?"];
  const parseTimes: number[] = [];
  let clauses = 0;
  for (let r = 0; r < 10; r++) {
    const t = performance.now();
    clauses = passages.reduce((sum, p) => sum + parseClauses(p).length, 0);
    parseTimes.push(performance.now() - t);
  }
  console.log(`parseClauses: 40-page contract (${passages.length} pages, ${words.toLocaleString("en")} words, ${clauses} clauses): median ${median(parseTimes).toFixed(1)} ms over 10 runs`);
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
  const pointTimes: number[] = [];
  let points = 0;
  for (let r = 0; r < 10; r++) {
    const t = performance.now();
    points = keyPoints(passages).length;
    pointTimes.push(performance.now() - t);
  }
  console.log(`keyPoints: ${points} points, median ${median(pointTimes).toFixed(1)} ms over 10 runs`);
}

retrievedFigures();
checkerFigures();
clauseFigures();
