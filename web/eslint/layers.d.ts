import type { ESLint } from "eslint";

export const LAYERS: string[][];
export function layerOf(rel: string): { level: number; folder: string; screen: string | null };
export function layerViolation(source: string, target: string): string | null;
export function layersPlugin(options: { srcDir: string; exceptions?: [string, string][] }): ESLint.Plugin;
