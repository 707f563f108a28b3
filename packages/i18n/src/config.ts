// The locales the pages speak and the matcher that picks one from the
// browser's preferred languages. A locale is compared exactly, case included:
// "pt-br" is not a locale.

export const LOCALES = ["en", "pt-BR"] as const;
export type Locale = (typeof LOCALES)[number];

export const DEFAULT_LOCALE: Locale = "en";

/** Web-storage key of the locale last picked by the user or synced from the server. */
export const LOCALE_COOKIE = "NEXT_LOCALE";

export const LOCALE_LABELS: Record<Locale, string> = {
  en: "English",
  "pt-BR": "Português (Brasil)",
};

export const LOCALE_FLAGS: Record<Locale, string> = {
  en: "\u{1F1FA}\u{1F1F8}",
  "pt-BR": "\u{1F1E7}\u{1F1F7}",
};

export const HTML_LANG: Record<Locale, string> = {
  en: "en",
  "pt-BR": "pt-BR",
};

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && value !== "" && (LOCALES as readonly string[]).includes(value);
}

// The decimal number at the start of `text` ("0.8x" → 0.8); 1 when there is
// none or it is not finite, as a quality that cannot be read must not hide
// the language it belongs to.
function quality(text: string): number {
  const q = Number.parseFloat(text);
  return Number.isFinite(q) ? q : 1;
}

const base = (tag: string) => tag.split("-")[0] ?? tag;

/** The supported locale that best fits an Accept-Language list, or null. */
export function matchAcceptLanguage(header: string | null | undefined): Locale | null {
  if (!header) return null;
  const entries = header
    .split(",")
    .map((piece) => {
      const [tagPart = "", ...params] = piece.trim().split(";");
      const qPart = params.map((p) => p.trim()).find((p) => p.startsWith("q="));
      return { tag: tagPart.trim().toLowerCase(), q: qPart === undefined ? 1 : quality(qPart.slice(2)) };
    })
    .filter((e) => e.tag !== "" && e.q > 0);
  // Array.prototype.sort is stable: equal qualities keep the list's order.
  entries.sort((a, b) => b.q - a.q);
  for (const { tag } of entries) {
    const exact = LOCALES.find((l) => l.toLowerCase() === tag);
    if (exact) return exact;
    const byBase = LOCALES.find((l) => base(l.toLowerCase()) === base(tag));
    if (byBase) return byBase;
  }
  return null;
}
