import { describe, expect, it } from "vitest";
import { format, type FormatValues } from "./format";

describe("format", () => {
  const T = "Update {version} is ready";
  it.each<[string, string, FormatValues | undefined, string]>([
    ["fills a placeholder", T, { version: "1.2.0" }, "Update 1.2.0 is ready"],
    ["keeps it with an empty set of values", T, {}, T],
    ["keeps it for a null value", T, { version: null }, T],
    ["returns the template without values", T, undefined, T],
    ["inserts values verbatim, not filled again", T, { version: "{version}" }, "Update {version} is ready"],
    ["writes integers in plain decimal", "{online} of {total} active", { online: 2, total: 5 }, "2 of 5 active"],
    ["fills every occurrence", "{a}{a}-{b_1}", { a: "x", b_1: 0 }, "xx-0"],
    ["leaves braces around other text alone", "{ a } {a-b} {} {a}", { a: "1", "a-b": "2" }, "{ a } {a-b} {} 1"],
    ["keeps a missing name", "{n} online, {m}", { n: 3 }, "3 online, {m}"],
    ["does not read inherited names", "{toString}", {}, "{toString}"],
  ])("%s", (_name, template, values, want) => {
    expect(format(template, values)).toBe(want);
  });
});
