import { en, type Dictionary } from "./dictionaries/en";
import { ptBR } from "./dictionaries/pt-BR";
import type { Locale } from "./config";

type Rec = Record<string, unknown>;

// A record for merging: a plain object that is neither a list nor nothing.
const isRecord = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * Deep-merges `override` over `base`: records merge key by key, anything else
 * (texts, lists, an empty text) replaces the base's value, and absent values
 * are skipped.
 */
export function deepMerge(base: unknown, override: unknown): unknown {
  if (override === undefined) return base;
  if (!isRecord(base) || !isRecord(override)) return override ?? base;
  const out: Rec = { ...base };
  for (const [key, value] of Object.entries(override)) {
    if (value === undefined) continue;
    const current = out[key];
    out[key] = isRecord(current) && isRecord(value) ? deepMerge(current, value) : value;
  }
  return out;
}

// Built once: the views only ever read them.
const DICTIONARIES: Record<Locale, Dictionary> = {
  en,
  "pt-BR": deepMerge(en, ptBR) as Dictionary,
};

export function dictionaryFor(locale: unknown): Dictionary {
  return locale === "pt-BR" ? DICTIONARIES["pt-BR"] : DICTIONARIES.en;
}
