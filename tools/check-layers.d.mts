export type Includes = { name: string; system: boolean }[];
export const UI_LAYERS: Record<string, string[]>;
export const NATIVE_LAYERS: Record<string, string[]>;
export function checkUi(modules: Map<string, string[]>): string[];
export function checkNative(files: Map<string, Includes>): string[];
export function cyclesOf(graph: Map<string, string[]>): string[][];
export function readUi(uiDir: string): Map<string, string[]>;
export function readNative(nativeDir: string): Map<string, Includes>;
