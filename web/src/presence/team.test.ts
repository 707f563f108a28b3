import { describe, expect, it } from "vitest";
import { dictionaryFor } from "@corvane/i18n";
import { fmtElapsed, teammateBlurb, teammateTime } from "./team";
import type { Teammate } from "./types";

const NOW = Date.parse("2026-03-02T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const en = dictionaryFor("en");
const MIN = 60_000;

describe("elapsed times", () => {
  const cases: [number | null, string][] = [
    [null, ""],
    [-5 * MIN, "just now"],
    [59_999, "just now"],
    [59 * MIN + 59_000, "59m"],
    [60 * MIN, "1h 0m"],
    [24 * 60 * MIN - 1, "23h 59m"],
    [24 * 60 * MIN, "1d"],
  ];
  for (const [age, text] of cases) {
    it(`${age} ms reads "${text}"`, () => {
      expect(fmtElapsed(age === null ? null : ago(age), NOW, en)).toBe(text);
    });
  }
});

describe("the line under a teammate", () => {
  const row = (extra: Partial<Teammate>): Teammate => ({
    user_id: "a",
    display_name: "Ann Lee",
    email: "a@x.io",
    role: "member",
    status: "online",
    ...extra,
  });
  const cases: [string, Partial<Teammate>, string][] = [
    ["offline, never seen", { status: "offline" }, "Offline"],
    ["offline, seen moments ago", { status: "offline", last_seen_at: ago(30_000) }, "Last seen just now"],
    ["offline, seen a while ago", { status: "offline", last_seen_at: ago(65 * MIN) }, "Last seen 1h 5m ago"],
    ["meeting with a task", { status: "meeting", current: { title: "Sync" } }, "Sync"],
    ["meeting", { status: "meeting" }, "In a meeting"],
    ["focus", { status: "focus" }, "Focusing"],
    ["away with a reason, task ignored", { status: "away", away_reason: "Lunch", current: { title: "X" } }, "Away · Lunch"],
    ["away, not idle", { status: "away" }, "Away"],
    ["away, just idle", { status: "away", idle_since: ago(10_000) }, "Just went idle"],
    ["away, idle", { status: "away", idle_since: ago(7 * MIN) }, "Idle 7m"],
    ["online with a task", { current: { title: "Fix login" } }, "Fix login"],
    ["online with an empty title", { current: { title: "" } }, "Online"],
    ["another status", { status: "busy" }, "Online"],
  ];
  for (const [name, extra, text] of cases) {
    it(name, () => expect(teammateBlurb(row(extra), NOW, en)).toBe(text));
  }

  it("the time column reads paused, the task's age or a dash", () => {
    expect(teammateTime(row({ current: { paused_at: ago(0), selected_at: ago(MIN) } }), NOW, en)).toBe("paused");
    expect(teammateTime(row({ current: { selected_at: ago(3 * MIN) } }), NOW, en)).toBe("3m");
    expect(teammateTime(row({}), NOW, en)).toBe("—");
  });
});
