// Documents: extraction and chunking of a 300-page text PDF (pages per second,
// embedding excluded) and retrievePassages over 5 documents of 400 chunks each
// (median milliseconds, the question's embedding excluded). Prints figures.
//   npx vite-node bench/documents_bench.ts
import "../ui/documents/test-support/node-polyfills";
import { chunkDocument } from "../ui/documents/chunker";
import { extractDocument } from "../ui/documents/extract-document";
import { pdfTextSource } from "../ui/documents/pdf-source";
import { retrievePassages, type Passage } from "../ui/documents/retrieve";
import { textPdf } from "../ui/documents/test-support/text-pdf";

const WORDS = "the tenant shall pay the monthly rent of nine hundred euro on the first day of each month to the landlord".split(" ");

/** A PDF of `pages` pages, each with `lines` lines of text. */
function textPdfOf(pages: number, lines: number): Uint8Array {
  return textPdf(
    Array.from({ length: pages }, (_, p) =>
      Array.from({ length: lines }, (_, l) => {
        const text = Array.from({ length: 12 }, (_, i) => WORDS[(p * 7 + l * 3 + i) % WORDS.length]).join(" ");
        return `Line ${l + 1} of page ${p + 1}: ${text}.`;
      }),
    ),
  );
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

async function pdfFigures(): Promise<void> {
  const pdf = textPdfOf(300, 40);
  // One warm-up run loads the library.
  await extractDocument("pdf", textPdfOf(2, 5), { pdf: pdfTextSource });
  const runs: number[] = [];
  let chunks = 0;
  for (let r = 0; r < 3; r++) {
    const t = performance.now();
    const doc = await extractDocument("pdf", pdf, { pdf: pdfTextSource, yieldToUi: () => new Promise((resolve) => setImmediate(resolve)) });
    chunks = chunkDocument("bench", doc.units).length;
    runs.push(performance.now() - t);
  }
  const ms = median(runs);
  console.log(`pdf: 300 pages (${(pdf.length / 1e6).toFixed(1)} MB, ${chunks} chunks) extracted and chunked in ${ms.toFixed(0)} ms: ${((300 / ms) * 1000).toFixed(0)} pages/s (median of 3, Node)`);
}

async function retrievalFigures(): Promise<void> {
  const dims = 384;
  const rand = (() => {
    let s = 42;
    return () => ((s = (s * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 2 - 1;
  })();
  const passages: Passage[] = [];
  for (let d = 0; d < 5; d++) {
    for (let c = 0; c < 400; c++) {
      const v = Float32Array.from({ length: dims }, rand);
      const n = Math.hypot(...v);
      passages.push({
        chunkId: `${d}-${c}`,
        documentId: `doc${d}`,
        file: `file${d}.pdf`,
        label: `p. ${Math.floor(c / 4) + 1}`,
        text: Array.from({ length: 90 }, (_, i) => WORDS[(d + c + i) % WORDS.length]).join(" "),
        vector: v.map((x) => x / n),
      });
    }
  }
  const question = Float32Array.from({ length: dims }, rand);
  const store = {
    allPassages: async () => passages.map(({ vector: _v, ...p }) => p),
    vectorsForThread: async () => passages,
    keywordSearch: async () => passages.slice(0, 12),
  };
  const times: number[] = [];
  for (let i = 0; i < 50; i++) {
    const t = performance.now();
    await retrievePassages({ store, embedQuestion: async () => question }, "t", "when is the rent due");
    times.push(performance.now() - t);
  }
  console.log(`retrievePassages: 5 documents, 2,000 chunks of ${dims} dimensions: median ${median(times).toFixed(1)} ms over 50 runs (store reads in memory)`);
}

await pdfFigures();
await retrievalFigures();
