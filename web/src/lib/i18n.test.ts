import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { createLocaleStore, detectLocale } from "./i18n";
import { installFakeShell, settle } from "../test/fake-shell";

afterEach(() => {
  localStorage.clear();
  delete window.__corvane;
});

describe("detectLocale", () => {
  it.each<[string, string | null, { languages?: string[]; language?: string }, string]>([
    ["a stored locale wins over the browser's", "pt-BR", { languages: ["en-US", "en"] }, "pt-BR"],
    ["a stored unknown locale is ignored", "fr", { languages: ["pt-PT"] }, "pt-BR"],
    ["a stored locale in the wrong case is ignored", "pt-br", { languages: ["en-US"] }, "en"],
    ["the browser's base language", null, { languages: ["pt-PT"] }, "pt-BR"],
    ["the browser's second language", null, { languages: ["fr-FR", "pt"] }, "pt-BR"],
    ["no supported language gives English", null, { languages: ["fr-FR", "de"] }, "en"],
    ["an empty list falls back to the single language", null, { languages: [], language: "pt-BR" }, "pt-BR"],
    ["nothing at all gives English", null, { languages: [], language: "" }, "en"],
    ["empty entries are dropped", null, { languages: ["", "pt"] }, "pt-BR"],
  ])("%s", (_name, stored, nav, want) => {
    if (stored !== null) localStorage.setItem("NEXT_LOCALE", stored);
    expect(detectLocale(nav)).toBe(want);
  });

  it("passes over storage that cannot be read", () => {
    const real = Object.getOwnPropertyDescriptor(window, "localStorage")!;
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new Error("denied");
      },
    });
    try {
      expect(detectLocale({ languages: ["pt"] })).toBe("pt-BR");
    } finally {
      Object.defineProperty(window, "localStorage", real);
    }
  });
});

describe("locale store", () => {
  let fake: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    fake = installFakeShell({ set_tray_locale: { value: null }, set_locale: { error: "not signed in" } });
  });

  const withStore = (fn: (s: ReturnType<typeof createLocaleStore>) => Promise<void> | void) =>
    createRoot(async (dispose) => {
      await fn(createLocaleStore("en"));
      dispose();
    });

  it("set switches at once, stores the locale and sends both commands even for the current locale", async () => {
    await withStore(async (s) => {
      s.set("pt-BR");
      expect(s.locale).toBe("pt-BR");
      expect(s.dict.desktop.auditEmpty).toBe("Nenhum evento ainda.");
      expect(localStorage.getItem("NEXT_LOCALE")).toBe("pt-BR");
      s.set("pt-BR");
      await settle();
      expect(fake.sent).toEqual([
        { cmd: "set_tray_locale", args: { locale: "pt-BR" } },
        { cmd: "set_locale", args: { locale: "pt-BR" } },
        { cmd: "set_tray_locale", args: { locale: "pt-BR" } },
        { cmd: "set_locale", args: { locale: "pt-BR" } },
      ]);
    });
  });

  it("sync skips the current locale and never writes the profile", async () => {
    await withStore(async (s) => {
      s.sync("en");
      await settle();
      expect(fake.sent).toEqual([]);
      expect(localStorage.getItem("NEXT_LOCALE")).toBeNull();
      s.sync("pt-BR");
      await settle();
      expect(s.locale).toBe("pt-BR");
      expect(localStorage.getItem("NEXT_LOCALE")).toBe("pt-BR");
      expect(fake.sent).toEqual([{ cmd: "set_tray_locale", args: { locale: "pt-BR" } }]);
    });
  });

  it("keeps the change when the agent is missing altogether", async () => {
    delete window.__corvane;
    await withStore(async (s) => {
      s.set("pt-BR");
      await settle();
      expect(s.locale).toBe("pt-BR");
    });
  });
});
