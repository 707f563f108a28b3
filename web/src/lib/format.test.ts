import { describe, expect, it } from "vitest";
import { createLocaleStore } from "./i18n";
import { activeShare, ERROR_LINE_MAX, errorLine, fmtDuration, initials, roleLabel } from "./format";

describe("error lines", () => {
  it.each([
    ["a short text whole", "boom", "boom"],
    ["exactly the bound whole", "y".repeat(ERROR_LINE_MAX), "y".repeat(ERROR_LINE_MAX)],
    ["one more cut with a mark", "y".repeat(ERROR_LINE_MAX + 1), `${"y".repeat(ERROR_LINE_MAX)}…`],
    ["pairs kept whole", "😀".repeat(ERROR_LINE_MAX + 5), `${"😀".repeat(ERROR_LINE_MAX)}…`],
    ["pairs up to the bound whole", "😀".repeat(ERROR_LINE_MAX), "😀".repeat(ERROR_LINE_MAX)],
  ])("%s", (_name, text, want) => expect(errorLine(text)).toBe(want));
});

describe("text helpers", () => {
  it.each([
    [0, "<1m"],
    [59, "<1m"],
    [25 * 60, "25m"],
    [3600, "1h 0m"],
    [86400, "1d 0h"],
    [86400 + 3 * 3600 + 59, "1d 3h"],
  ])("%i s of activity reads %s", (secs, text) => expect(fmtDuration(secs)).toBe(text));

  it.each([
    [0, 0, 0],
    [1, 1, 50],
    [1, 2, 33],
    [2, 1, 67],
    [1, 7, 13],
  ])("%i active and %i idle give %i%%", (a, i, pct) => expect(activeShare(a, i)).toBe(pct));

  it.each([
    ["alpha beta gamma", "AG"],
    ["delta", "DE"],
    ["   ", "?"],
    [null, "?"],
  ])("initials of %j are %s", (name, want) => expect(initials(name)).toBe(want));

  it("names roles in the view's locale, keeping unknown ones and falling back to member", () => {
    const pt = createLocaleStore("pt-BR");
    expect([roleLabel("owner", pt), roleLabel("guest", pt), roleLabel(undefined, pt)]).toEqual(["dono", "guest", "membro"]);
  });
});
