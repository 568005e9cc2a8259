// Types for test-models.mjs, for the TypeScript tests that import it.

export interface ModelShape {
  readonly embd: number;
  readonly layers: number;
  readonly heads: number;
  readonly headsKv: number;
  readonly ff: number;
  readonly contextLength: number;
}

export interface VisionShape {
  readonly embd: number;
  readonly layers: number;
  readonly heads: number;
  readonly ff: number;
  /** every image is resized to this square */
  readonly imageSize: number;
  readonly patchSize: number;
  /** the width of the image tokens: the chat model's embd */
  readonly projectionDim: number;
  /** tokens one image adds to the prompt */
  readonly imageTokens: number;
}

export interface Vocabulary {
  tokens: string[];
  types: number[];
  scores: number[];
  /** true for the tokens the model may generate: whole words and <|im_end|> */
  speakable: boolean[];
  bos: number;
  eos: number;
  unk: number;
}

export type MetadataKind = "u32" | "i32" | "f32" | "bool" | "string" | `array:${"u32" | "i32" | "f32" | "bool" | "string"}`;

export interface TensorSpec {
  name: string;
  /** ggml order: innermost dimension first */
  dims: number[];
  data: Float32Array;
}

export const WORDS: readonly string[];
export const CHAT_SHAPE: ModelShape;
export const EMBED_SHAPE: ModelShape;
export const VISION_SHAPE: VisionShape;
export const CHATML_TEMPLATE: string;

export function buildVocabulary(): Vocabulary;
export function encodeGguf(metadata: [string, MetadataKind, unknown][], tensors: TensorSpec[]): Buffer;
export function buildModel(kind: "chat" | "embed", seed?: number, options?: { endBias?: number }): Buffer;
export function buildProjector(seed?: number): Buffer;
export function writeTestModels(outDir: string, options?: { seed?: number; endBias?: number }): { chat: string; embed: string; vision: string };
