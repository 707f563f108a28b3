import { describe, expect, it, vi } from "vitest";
import { BEAT_MS, createBeat } from "./beat";
import { useFakeVisibility } from "../test/fake-visibility";

const { setHidden } = useFakeVisibility();

describe("the page's beat", () => {
  it("runs from the first hold to the last release, once per BEAT_MS", () => {
    const beat = createBeat();
    vi.advanceTimersByTime(BEAT_MS * 3);
    expect([beat.running(), beat.count()]).toEqual([false, 0]);

    const first = beat.hold();
    const second = beat.hold();
    vi.advanceTimersByTime(BEAT_MS * 3);
    expect(beat.count()).toBe(3);

    first();
    first(); // a second release of the same hold changes nothing
    vi.advanceTimersByTime(BEAT_MS);
    expect([beat.running(), beat.count()]).toEqual([true, 4]);

    second();
    vi.advanceTimersByTime(BEAT_MS * 3);
    expect([beat.running(), beat.count()]).toEqual([false, 4]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops while the page is hidden and resumes when it shows again", () => {
    const beat = createBeat();
    beat.hold();
    vi.advanceTimersByTime(BEAT_MS);
    setHidden(true);
    vi.advanceTimersByTime(BEAT_MS * 5);
    expect([beat.running(), beat.count(), vi.getTimerCount()]).toEqual([false, 1, 0]);
    setHidden(false);
    vi.advanceTimersByTime(BEAT_MS * 2);
    expect([beat.running(), beat.count()]).toEqual([true, 3]);
  });

  it("does not start for a hold taken while the page is hidden", () => {
    setHidden(true);
    const beat = createBeat();
    beat.hold();
    vi.advanceTimersByTime(BEAT_MS * 2);
    expect([beat.running(), beat.count()]).toEqual([false, 0]);
  });
});
