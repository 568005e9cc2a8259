// Units of a document cut into overlapping chunks of about 90 words, whole
// sentences where they fit, each with an id made from its place and text.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex, utf8ToBytes } from "@noble/hashes/utils.js";
import type { TextUnit } from "./document-error";

export interface Chunk {
  id: string;
  ordinal: number;
  label: string;
  text: string;
  words: number;
}

export interface ChunkOptions {
  targetWords: number;
  maxWords: number;
  overlapWords: number;
}

export const DEFAULT_CHUNKING: ChunkOptions = { targetWords: 90, maxWords: 120, overlapWords: 20 };

export interface Sentence {
  text: string;
  startsLine: boolean;
}

const ENDERS = ".!?…";
const CLOSERS = "\"')]";
const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

/** The sentences of a unit, line by line; the first of each line starts it. */
export function sentencesOf(text: string): Sentence[] {
  return [...eachSentence(text)];
}

function* eachSentence(text: string): Generator<Sentence> {
  for (const line of text.split(/\n+/)) {
    let first = true;
    for (const piece of sentencePieces(line)) {
      const s = piece.trim();
      if (s === "") continue;
      yield { text: s, startsLine: first };
      first = false;
    }
  }
}

/**
 * A line cut after each run of enders (. ! ? …, with closing quotes and brackets
 * and the spaces after them) that white space or the line's end follows; a dot
 * inside a word (3.5, B.V., velmora.app, e.g.) ends nothing, so the words
 * rebuilt from a sentence are the words of the text. Enders with no text before
 * them belong to no sentence. A scan, not a pattern: a "sentence" can be a whole
 * file of one line.
 */
function* sentencePieces(line: string): Generator<string> {
  let start = 0;
  let i = 0;
  while (i < line.length) {
    if (!ENDERS.includes(line[i]!)) {
      i++;
      continue;
    }
    if (i === start) {
      start = ++i;
      continue;
    }
    let j = i;
    while (j < line.length && ENDERS.includes(line[j]!)) j++;
    while (j < line.length && CLOSERS.includes(line[j]!)) j++;
    if (j < line.length && !isSpace(line[j])) {
      i = j;
      continue;
    }
    while (isSpace(line[j])) j++;
    yield line.slice(start, j);
    start = i = j;
  }
  if (start < line.length) yield line.slice(start);
}

const BREAK = "\n";

export function chunkId(documentId: string, ordinal: number, text: string): string {
  return bytesToHex(sha256(utf8ToBytes(`${documentId}:${ordinal}:${text}`))).slice(0, 16);
}

export function chunkDocument(documentId: string, units: readonly TextUnit[], options: ChunkOptions = DEFAULT_CHUNKING): Chunk[] {
  const chunks: Chunk[] = [];
  for (const _ of chunkSteps(documentId, units, options, chunks));
  return chunks;
}

const SLICE_MS = 8;

/** The same chunks, made in slices of a few milliseconds with the UI given its turn between them. */
export async function chunkDocumentInSlices(
  documentId: string,
  units: readonly TextUnit[],
  options: ChunkOptions,
  yieldToUi: () => Promise<void>,
): Promise<Chunk[]> {
  const chunks: Chunk[] = [];
  let slice = performance.now();
  for (const _ of chunkSteps(documentId, units, options, chunks)) {
    if (performance.now() - slice < SLICE_MS) continue;
    await yieldToUi();
    slice = performance.now();
  }
  return chunks;
}

/** Fills `chunks`, pausing (yielding) every few sentences so a caller can give the UI its turn. */
function* chunkSteps(documentId: string, units: readonly TextUnit[], options: ChunkOptions, chunks: Chunk[]): Generator<void> {
  const target = options.targetWords;
  const max = options.maxWords;
  const overlap = Math.min(options.overlapWords, Math.floor(target / 2));
  let steps = 0;
  for (const unit of units) {
    // Words and line-break markers; `fresh` counts the words added since the last chunk.
    let buffer: string[] = [];
    let fresh = 0;
    const close = () => {
      if (fresh === 0) return;
      let text = "";
      for (const t of buffer) {
        if (t === BREAK) text += BREAK;
        else text += text === "" || text.endsWith(BREAK) ? t : ` ${t}`;
      }
      const ordinal = chunks.length;
      chunks.push({ id: chunkId(documentId, ordinal, text), ordinal, label: unit.label, text, words: buffer.filter((t) => t !== BREAK).length });
      // The tail of the last `overlap` words carries over; it never starts with a break.
      let kept = 0;
      let from = buffer.length;
      while (from > 0 && kept < overlap) {
        from--;
        if (buffer[from] !== BREAK) kept++;
      }
      buffer = buffer.slice(from);
      while (buffer[0] === BREAK) buffer.shift();
      fresh = 0;
    };
    for (const sentence of eachSentence(unit.text)) {
      if (++steps % 32 === 0) yield;
      const all = sentence.text.split(/\s+/).filter((w) => w !== "");
      // An overlong sentence is cut into pieces of `target` words; what is left of it
      // still starts its line. (Walked by position: a sentence may be a whole file.)
      let from = 0;
      while (all.length - from > max) {
        close();
        for (let i = from; i < from + target; i++) buffer.push(all[i]!);
        fresh = target;
        close();
        from += target;
        if (from % (target * 32) === 0) yield;
      }
      const words = from === 0 ? all : all.slice(from);
      if (fresh !== 0 && fresh + words.length > target) close();
      if (sentence.startsLine && buffer.length > 0) buffer.push(BREAK);
      buffer.push(...words);
      fresh += words.length;
    }
    close();
  }
}
