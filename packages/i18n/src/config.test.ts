import { describe, expect, it } from "vitest";
import { isLocale, matchAcceptLanguage } from "./config";

describe("matchAcceptLanguage", () => {
  it.each<[string | null | undefined, string | null]>([
    [undefined, null],
    [null, null],
    ["", null],
    ["en-US,en;q=0.9", "en"],
    ["pt-BR", "pt-BR"],
    ["PT-br", "pt-BR"],
    ["pt-PT", "pt-BR"],
    ["pt", "pt-BR"],
    ["fr-FR,pt", "pt-BR"],
    ["fr-FR,de", null],
    ["en;q=0.5, pt-BR;q=0.9", "pt-BR"],
    ["pt-BR;q=0", null],
    ["pt-BR;q=-1,en;q=0.1", "en"],
    ["en;q=abc", "en"],
    ["pt;q=Infinity, en;q=0.5", "pt-BR"],
    ["pt;q=0.5, en;q=1e400", "en"],
    ["de;q=abc, pt;q=0.9", "pt-BR"],
    ["pt;q=0.8,en;q=0.8", "pt-BR"],
    ["en;q=0.8,pt;q=0.8", "en"],
    ["pt;x=1;q=0.2, en;q=0.3", "en"],
    ["pt; q=0.9x, en;q=0.5", "pt-BR"],
    [" , ;q=1, fr", null],
  ])("%j gives %j", (header, want) => {
    expect(matchAcceptLanguage(header)).toBe(want);
  });
});

describe("isLocale", () => {
  it.each<[unknown, boolean]>([
    ["en", true],
    ["pt-BR", true],
    ["pt-br", false],
    ["EN", false],
    ["fr", false],
    ["", false],
    [null, false],
    [undefined, false],
  ])("%j → %j", (v, want) => expect(isLocale(v)).toBe(want));
});
