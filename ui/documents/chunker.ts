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

// Not an ender: any character but . ! ? …, or a dot directly before a digit (3.5).
const SENTENCE = /(?:[^.!?…]|\.(?=\d))+(?:[.!?…]+["')\]]*|$)\s*/gu;

/** The sentences of a unit, line by line; the first of each line starts it. */
export function sentencesOf(text: string): Sentence[] {
  const out: Sentence[] = [];
  for (const line of text.split(/\n+/)) {
    let first = true;
    for (const m of line.matchAll(SENTENCE)) {
      const s = m[0].trim();
      if (s === "") continue;
      out.push({ text: s, startsLine: first });
      first = false;
    }
  }
  return out;
}

const BREAK = "\n";

export function chunkId(documentId: string, ordinal: number, text: string): string {
  return bytesToHex(sha256(utf8ToBytes(`${documentId}:${ordinal}:${text}`))).slice(0, 16);
}

export function chunkDocument(documentId: string, units: readonly TextUnit[], options: ChunkOptions = DEFAULT_CHUNKING): Chunk[] {
  const target = options.targetWords;
  const max = options.maxWords;
  const overlap = Math.min(options.overlapWords, Math.floor(target / 2));
  const chunks: Chunk[] = [];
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
    for (const sentence of sentencesOf(unit.text)) {
      let words = sentence.text.split(/\s+/).filter((w) => w !== "");
      // An overlong sentence is cut into pieces of `target` words; what is left of it
      // still starts its line.
      while (words.length > max) {
        close();
        buffer.push(...words.slice(0, target));
        fresh = target;
        close();
        words = words.slice(target);
      }
      if (fresh !== 0 && fresh + words.length > target) close();
      if (sentence.startsLine && buffer.length > 0) buffer.push(BREAK);
      buffer.push(...words);
      fresh += words.length;
    }
    close();
  }
  return chunks;
}
