#!/usr/bin/env node
// Writes tiny GGUF models for tests: a llama-architecture chat model, an embedding model of
// the same kind and a vision projector for the chat model, random weights from a seed, small
// enough to load in a moment.
//
//   node tools/test-models.mjs <outdir> [--seed N]     writes <outdir>/chat.gguf, embed.gguf and vision.gguf
//
// The weights are shaped so that the real llama-server only ever emits readable word tokens
// (or <|im_end|>): every token embedding holds the same constant in dimension 0, no layer
// writes into that dimension (row 0 of attn_output and ffn_down is zero), and the tokens that
// must never be generated carry a large negative output weight on it. A model that emitted
// byte tokens would stream invalid UTF-8, which the server's chat-output parser rejects.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

/** Words the models can say; each is one token with a leading "▁" (a space when decoded). */
export const WORDS = Object.freeze([
  "the", "a", "of", "and", "to", "in", "is", "it", "that", "was", "for", "on", "are", "with",
  "as", "be", "at", "one", "have", "this", "from", "by", "not", "but", "what", "all", "were",
  "when", "we", "there", "can", "an", "your", "which", "their", "said", "if", "do", "will",
  "each", "about", "how", "up", "out", "them", "then", "she", "many", "some", "so", "these",
  "would", "other", "into", "has", "more", "her", "two", "like", "him", "see", "time", "could",
  "no", "make", "than", "first", "been", "its", "who", "now", "people", "my", "made", "over",
  "did", "down", "only", "way", "find", "use", "may", "water", "long", "little", "very",
  "after", "words", "called", "just", "where", "most", "know", "hello", "world", "river",
  "stone", "light", "green", "quiet", "paper", "window", "garden", "morning", "user",
  "assistant", "system",
]);

/** Shapes of the two models; tests read the embedding width from here. */
export const CHAT_SHAPE = Object.freeze({ embd: 64, layers: 2, heads: 4, headsKv: 4, ff: 128, contextLength: 4096 });
export const EMBED_SHAPE = Object.freeze({ embd: 48, layers: 2, heads: 4, headsKv: 4, ff: 96, contextLength: 4096 });

const IMAGE_SIZE = 16;
const PATCH_SIZE = 4;
/**
 * The vision projector: a LLaVA-style ViT with a two-layer MLP into the chat model's width.
 * Every image is resized to imageSize x imageSize and becomes one token per patch.
 */
export const VISION_SHAPE = Object.freeze({
  embd: 32,
  layers: 2,
  heads: 2,
  ff: 48,
  imageSize: IMAGE_SIZE,
  patchSize: PATCH_SIZE,
  projectionDim: CHAT_SHAPE.embd,
  imageTokens: (IMAGE_SIZE / PATCH_SIZE) ** 2,
});

export const CHATML_TEMPLATE =
  "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}{% endfor %}" +
  "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

const SPACE = "\u2581";
const TOKEN_TYPE = { normal: 1, unknown: 2, control: 3, byte: 6 };

/**
 * The vocabulary: <unk>, <s>, </s>, the 256 byte tokens, the two ChatML tokens, "▁", the
 * printable ASCII characters and every word with each of its "▁"-prefixes, so the
 * SentencePiece-style merger can build a whole word one character at a time.
 */
export function buildVocabulary() {
  const tokens = [];
  const types = [];
  const speakable = []; // may be generated
  const seen = new Set();
  const add = (text, type, canSpeak = false) => {
    if (seen.has(text)) {
      if (canSpeak) speakable[tokens.indexOf(text)] = true;
      return;
    }
    seen.add(text);
    tokens.push(text);
    types.push(type);
    speakable.push(canSpeak);
  };
  add("<unk>", TOKEN_TYPE.unknown);
  add("<s>", TOKEN_TYPE.control);
  add("</s>", TOKEN_TYPE.control);
  for (let b = 0; b < 256; b++) add(`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`, TOKEN_TYPE.byte);
  add("<|im_start|>", TOKEN_TYPE.control);
  add("<|im_end|>", TOKEN_TYPE.control, true);
  add(SPACE, TOKEN_TYPE.normal);
  for (let c = 0x21; c <= 0x7e; c++) add(String.fromCharCode(c), TOKEN_TYPE.normal);
  for (const word of WORDS) {
    for (let n = 1; n < word.length; n++) add(SPACE + word.slice(0, n), TOKEN_TYPE.normal);
    add(SPACE + word, TOKEN_TYPE.normal, true);
  }
  // Earlier (shorter) pieces merge first; the exact order only affects tie-breaking.
  const scores = tokens.map((_, i) => (types[i] === TOKEN_TYPE.normal ? -i : 0));
  return {
    tokens,
    types,
    scores,
    speakable,
    bos: tokens.indexOf("<s>"),
    eos: tokens.indexOf("<|im_end|>"),
    unk: tokens.indexOf("<unk>"),
  };
}

// mulberry32: small, fast and the same on every platform (integer arithmetic only).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// ---- GGUF (version 3) writer ----

const GGUF_TYPE = { u32: 4, i32: 5, f32: 6, bool: 7, string: 8, array: 9 };
const GGML_F32 = 0;
const ALIGNMENT = 32;

class ByteSink {
  constructor() {
    this.parts = [];
    this.length = 0;
  }
  push(buf) {
    this.parts.push(buf);
    this.length += buf.length;
  }
  u32(v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    this.push(b);
  }
  i32(v) {
    const b = Buffer.alloc(4);
    b.writeInt32LE(v);
    this.push(b);
  }
  u64(v) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(v));
    this.push(b);
  }
  f32(v) {
    const b = Buffer.alloc(4);
    b.writeFloatLE(v);
    this.push(b);
  }
  str(s) {
    const bytes = Buffer.from(s, "utf8");
    this.u64(bytes.length);
    this.push(bytes);
  }
  pad() {
    const rest = this.length % ALIGNMENT;
    if (rest !== 0) this.push(Buffer.alloc(ALIGNMENT - rest));
  }
  toBuffer() {
    return Buffer.concat(this.parts, this.length);
  }
}

function writeValue(sink, kind, value) {
  switch (kind) {
    case "u32":
      sink.u32(value);
      return;
    case "i32":
      sink.i32(value);
      return;
    case "f32":
      sink.f32(value);
      return;
    case "bool":
      sink.push(Buffer.from([value ? 1 : 0]));
      return;
    case "string":
      sink.str(value);
      return;
    default:
      throw new Error(`unknown metadata kind ${kind}`);
  }
}

/**
 * metadata: [key, kind, value] with kind u32|i32|f32|bool|string or `array:<kind>`;
 * tensors: {name, dims (ggml order: innermost first), data: Float32Array}.
 */
export function encodeGguf(metadata, tensors) {
  const head = new ByteSink();
  head.push(Buffer.from("GGUF", "latin1"));
  head.u32(3);
  head.u64(tensors.length);
  head.u64(metadata.length);
  for (const [key, kind, value] of metadata) {
    head.str(key);
    if (kind.startsWith("array:")) {
      const inner = kind.slice(6);
      head.u32(GGUF_TYPE.array);
      head.u32(GGUF_TYPE[inner]);
      head.u64(value.length);
      for (const v of value) writeValue(head, inner, v);
    } else {
      head.u32(GGUF_TYPE[kind]);
      writeValue(head, kind, value);
    }
  }
  let offset = 0;
  const offsets = [];
  for (const t of tensors) {
    const count = t.dims.reduce((a, b) => a * b, 1);
    if (count !== t.data.length) throw new Error(`${t.name}: ${t.data.length} values for ${t.dims.join("x")}`);
    offsets.push(offset);
    offset += Math.ceil((count * 4) / ALIGNMENT) * ALIGNMENT;
  }
  tensors.forEach((t, i) => {
    head.str(t.name);
    head.u32(t.dims.length);
    for (const d of t.dims) head.u64(d);
    head.u32(GGML_F32);
    head.u64(offsets[i]);
  });
  head.pad();
  for (const t of tensors) {
    head.push(Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength));
    head.pad();
  }
  return head.toBuffer();
}

// ---- the models ----

const CONSTANT = 4; // dimension 0 of every token embedding
const NEVER = -100; // output weight on dimension 0 of tokens that must not be generated

/**
 * One model as GGUF bytes. `kind` ("chat" or "embed") picks the shape and salts the seed so the
 * two models differ. `endBias` raises <|im_end|>'s output weight on dimension 0: a large value
 * makes every answer stop at once with <|im_end|>.
 */
export function buildModel(kind, seed = 1, { endBias = 0 } = {}) {
  const shape = kind === "embed" ? EMBED_SHAPE : kind === "chat" ? CHAT_SHAPE : null;
  if (!shape) throw new Error(`unknown model kind ${kind}`);
  const random = rng((Math.imul(seed >>> 0, 0x9e3779b1) ^ (kind === "embed" ? 0x5bd1e995 : 0x1b873593)) >>> 0);
  const uniform = (scale) => (random() * 2 - 1) * scale;
  const vocab = buildVocabulary();
  const nVocab = vocab.tokens.length;
  const { embd, ff, layers, heads, headsKv } = shape;
  const headDim = embd / heads;
  const kvWidth = headDim * headsKv;

  const matrix = (cols, rows, scale) => {
    const m = new Float32Array(cols * rows);
    for (let i = 0; i < m.length; i++) m[i] = uniform(scale);
    return m;
  };
  const ones = (n) => new Float32Array(n).fill(1);

  const tokenEmbd = matrix(embd, nVocab, 1);
  for (let t = 0; t < nVocab; t++) tokenEmbd[t * embd] = CONSTANT;

  const output = matrix(embd, nVocab, 1 / Math.sqrt(embd));
  for (let t = 0; t < nVocab; t++) {
    output[t * embd] = vocab.speakable[t] ? 0 : NEVER;
  }
  output[vocab.eos * embd] = endBias;

  const tensors = [
    { name: "token_embd.weight", dims: [embd, nVocab], data: tokenEmbd },
    { name: "output_norm.weight", dims: [embd], data: ones(embd) },
    { name: "output.weight", dims: [embd, nVocab], data: output },
  ];
  const inScale = 1 / Math.sqrt(embd);
  for (let l = 0; l < layers; l++) {
    const attnOutput = matrix(embd, embd, inScale);
    attnOutput.fill(0, 0, embd); // row 0: nothing is added to dimension 0
    const ffnDown = matrix(ff, embd, 1 / Math.sqrt(ff));
    ffnDown.fill(0, 0, ff);
    tensors.push(
      { name: `blk.${l}.attn_norm.weight`, dims: [embd], data: ones(embd) },
      { name: `blk.${l}.attn_q.weight`, dims: [embd, embd], data: matrix(embd, embd, inScale) },
      { name: `blk.${l}.attn_k.weight`, dims: [embd, kvWidth], data: matrix(embd, kvWidth, inScale) },
      { name: `blk.${l}.attn_v.weight`, dims: [embd, kvWidth], data: matrix(embd, kvWidth, inScale) },
      { name: `blk.${l}.attn_output.weight`, dims: [embd, embd], data: attnOutput },
      { name: `blk.${l}.ffn_norm.weight`, dims: [embd], data: ones(embd) },
      { name: `blk.${l}.ffn_gate.weight`, dims: [embd, ff], data: matrix(embd, ff, inScale) },
      { name: `blk.${l}.ffn_up.weight`, dims: [embd, ff], data: matrix(embd, ff, inScale) },
      { name: `blk.${l}.ffn_down.weight`, dims: [ff, embd], data: ffnDown },
    );
  }

  const metadata = [
    ["general.architecture", "string", "llama"],
    ["general.name", "string", `velmora-test-${kind}`],
    ["general.file_type", "u32", 0],
    ["llama.context_length", "u32", shape.contextLength],
    ["llama.embedding_length", "u32", embd],
    ["llama.block_count", "u32", layers],
    ["llama.feed_forward_length", "u32", ff],
    ["llama.attention.head_count", "u32", heads],
    ["llama.attention.head_count_kv", "u32", headsKv],
    ["llama.rope.dimension_count", "u32", headDim],
    ["llama.rope.freq_base", "f32", 10000],
    ["llama.attention.layer_norm_rms_epsilon", "f32", 1e-5],
    ["llama.vocab_size", "u32", nVocab],
    ["tokenizer.ggml.model", "string", "llama"],
    ["tokenizer.ggml.tokens", "array:string", vocab.tokens],
    ["tokenizer.ggml.scores", "array:f32", vocab.scores],
    ["tokenizer.ggml.token_type", "array:i32", vocab.types],
    ["tokenizer.ggml.bos_token_id", "u32", vocab.bos],
    ["tokenizer.ggml.eos_token_id", "u32", vocab.eos],
    ["tokenizer.ggml.unknown_token_id", "u32", vocab.unk],
    ["tokenizer.ggml.add_bos_token", "bool", true],
    ["tokenizer.ggml.add_eos_token", "bool", false],
    ["tokenizer.chat_template", "string", CHATML_TEMPLATE],
  ];
  return encodeGguf(metadata, tensors);
}

/**
 * The vision projector for the chat model as GGUF bytes (llama.cpp's "mlp" projector type).
 * The ViT runs its first layer only (LLaVA takes the features before the last one), but the
 * loader wants every layer's tensors. ff must differ from embd: the loader takes an ffn_down
 * with an embd-wide input for an old file with up and down swapped.
 */
export function buildProjector(seed = 1) {
  const random = rng((Math.imul(seed >>> 0, 0x9e3779b1) ^ 0x27d4eb2f) >>> 0);
  const uniform = (scale) => (random() * 2 - 1) * scale;
  const { embd, ff, layers, heads, imageSize, patchSize, projectionDim, imageTokens: patches } = VISION_SHAPE;
  const matrix = (cols, rows, scale) => {
    const m = new Float32Array(cols * rows);
    for (let i = 0; i < m.length; i++) m[i] = uniform(scale);
    return m;
  };
  const ones = (n) => new Float32Array(n).fill(1);
  const zeros = (n) => new Float32Array(n);
  const inScale = 1 / Math.sqrt(embd);

  const tensors = [
    // conv kernel: width, height, channels in, channels out
    { name: "v.patch_embd.weight", dims: [patchSize, patchSize, 3, embd], data: matrix(patchSize * patchSize * 3, embd, 1 / (patchSize * Math.sqrt(3))) },
    { name: "v.patch_embd.bias", dims: [embd], data: zeros(embd) },
    { name: "v.position_embd.weight", dims: [embd, patches], data: matrix(embd, patches, 0.1) },
    { name: "v.pre_ln.weight", dims: [embd], data: ones(embd) },
    { name: "v.pre_ln.bias", dims: [embd], data: zeros(embd) },
  ];
  for (let l = 0; l < layers; l++) {
    const p = `v.blk.${l}`;
    tensors.push(
      { name: `${p}.ln1.weight`, dims: [embd], data: ones(embd) },
      { name: `${p}.ln1.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.attn_q.weight`, dims: [embd, embd], data: matrix(embd, embd, inScale) },
      { name: `${p}.attn_q.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.attn_k.weight`, dims: [embd, embd], data: matrix(embd, embd, inScale) },
      { name: `${p}.attn_k.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.attn_v.weight`, dims: [embd, embd], data: matrix(embd, embd, inScale) },
      { name: `${p}.attn_v.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.attn_out.weight`, dims: [embd, embd], data: matrix(embd, embd, inScale) },
      { name: `${p}.attn_out.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.ln2.weight`, dims: [embd], data: ones(embd) },
      { name: `${p}.ln2.bias`, dims: [embd], data: zeros(embd) },
      { name: `${p}.ffn_up.weight`, dims: [embd, ff], data: matrix(embd, ff, inScale) },
      { name: `${p}.ffn_up.bias`, dims: [ff], data: zeros(ff) },
      { name: `${p}.ffn_down.weight`, dims: [ff, embd], data: matrix(ff, embd, 1 / Math.sqrt(ff)) },
      { name: `${p}.ffn_down.bias`, dims: [embd], data: zeros(embd) },
    );
  }
  tensors.push(
    { name: "mm.0.weight", dims: [embd, projectionDim], data: matrix(embd, projectionDim, inScale) },
    { name: "mm.0.bias", dims: [projectionDim], data: zeros(projectionDim) },
    { name: "mm.2.weight", dims: [projectionDim, projectionDim], data: matrix(projectionDim, projectionDim, 1 / Math.sqrt(projectionDim)) },
    { name: "mm.2.bias", dims: [projectionDim], data: zeros(projectionDim) },
  );

  const metadata = [
    ["general.architecture", "string", "clip"],
    ["general.name", "string", "velmora-test-vision"],
    ["general.file_type", "u32", 0],
    ["clip.has_vision_encoder", "bool", true],
    ["clip.projector_type", "string", "mlp"],
    ["clip.vision.image_size", "u32", imageSize],
    ["clip.vision.patch_size", "u32", patchSize],
    ["clip.vision.embedding_length", "u32", embd],
    ["clip.vision.feed_forward_length", "u32", ff],
    ["clip.vision.block_count", "u32", layers],
    ["clip.vision.projection_dim", "u32", projectionDim],
    ["clip.vision.attention.head_count", "u32", heads],
    ["clip.vision.attention.layer_norm_epsilon", "f32", 1e-5],
    ["clip.vision.image_mean", "array:f32", [0.5, 0.5, 0.5]],
    ["clip.vision.image_std", "array:f32", [0.5, 0.5, 0.5]],
  ];
  return encodeGguf(metadata, tensors);
}

/** Writes chat.gguf, embed.gguf and vision.gguf into `outDir` (created when missing); returns their paths. */
export function writeTestModels(outDir, { seed = 1, endBias = 0 } = {}) {
  mkdirSync(outDir, { recursive: true });
  const chat = join(outDir, "chat.gguf");
  const embed = join(outDir, "embed.gguf");
  const vision = join(outDir, "vision.gguf");
  writeFileSync(chat, buildModel("chat", seed, { endBias }));
  writeFileSync(embed, buildModel("embed", seed));
  writeFileSync(vision, buildProjector(seed));
  return { chat, embed, vision };
}

function main(argv) {
  const usage = "usage: node tools/test-models.mjs <outdir> [--seed N]";
  let outDir;
  let seed = 1;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--seed") {
      const v = argv[++i];
      if (v === undefined || !/^\d+$/.test(v) || Number(v) > 0xffffffff) throw new Error(`--seed needs a number from 0 to 4294967295\n${usage}`);
      seed = Number(v);
    } else if (a.startsWith("-") || outDir !== undefined) {
      throw new Error(`unexpected argument: ${a}\n${usage}`);
    } else {
      outDir = a;
    }
  }
  if (outDir === undefined) throw new Error(usage);
  const paths = writeTestModels(resolve(outDir), { seed });
  process.stdout.write(`${paths.chat}\n${paths.embed}\n${paths.vision}\n`);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
}
