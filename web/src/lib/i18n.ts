// The window's locale store: which locale the page speaks and its texts.
// Each window has its own; they meet through web storage and the server's
// profile only.
import { createSignal } from "solid-js";
import {
  DEFAULT_LOCALE,
  LOCALE_COOKIE,
  dictionaryFor,
  isLocale,
  matchAcceptLanguage,
  type Dictionary,
  type Locale,
} from "@corvane/i18n";
import { setLocale, setTrayLocale } from "./shell";

interface LanguageSource {
  languages?: readonly string[];
  language?: string;
}

function storedLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_COOKIE);
  } catch {
    return null;
  }
}

/** Stored choice, else the browser's languages, else English. */
export function detectLocale(nav: LanguageSource = navigator): Locale {
  const stored = storedLocale();
  if (isLocale(stored)) return stored;
  const list = nav.languages && nav.languages.length > 0 ? nav.languages : [nav.language ?? ""];
  return matchAcceptLanguage(list.filter((l) => l !== "").join(",")) ?? DEFAULT_LOCALE;
}

function store(locale: Locale) {
  try {
    window.localStorage.setItem(LOCALE_COOKIE, locale);
  } catch {
    // A lost write only means the next page load detects again.
  }
}

const ignore = () => {};

export function createLocaleStore(initial: Locale) {
  const [pair, setPair] = createSignal({ locale: initial, dict: dictionaryFor(initial) });
  const replace = (locale: Locale) => setPair({ locale, dict: dictionaryFor(locale) });
  return {
    get locale(): Locale {
      return pair().locale;
    },
    get dict(): Dictionary {
      return pair().dict;
    },
    /** The user's pick: always all four steps, even for the current locale. */
    set(locale: Locale) {
      replace(locale);
      store(locale);
      setTrayLocale(locale).catch(ignore);
      setLocale(locale).catch(ignore);
    },
    /** The server's profile: never echoed back to it. */
    sync(locale: Locale) {
      if (locale === pair().locale) return;
      replace(locale);
      store(locale);
      setTrayLocale(locale).catch(ignore);
    },
  };
}

export type LocaleStore = ReturnType<typeof createLocaleStore>;

export const i18n: LocaleStore = createLocaleStore(detectLocale());
