// The pages' texts and locale matching.
export * from "./config";
export { format, type FormatValues } from "./format";
export { dictionaryFor, deepMerge } from "./dictionary";
export type { Dictionary } from "./dictionaries/en";
