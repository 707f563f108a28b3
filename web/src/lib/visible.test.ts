import { describe, expect, it, vi } from "vitest";
import { everyWhileVisible, whenSeen } from "./visible";
import { useFakeVisibility } from "../test/fake-visibility";

const { setHidden, startHidden } = useFakeVisibility();

describe("a refresh that runs only while the page is seen", () => {
  it("runs like an interval while the page stays visible", () => {
    const fn = vi.fn();
    everyWhileVisible(fn, 1000);
    vi.advanceTimersByTime(999);
    expect(fn).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(4000);
    expect(fn).toHaveBeenCalledTimes(5);
  });

  // [hidden after ms, shown again after ms, calls while hidden, calls at the show, calls 1000 ms later]
  const cases: [string, number, number, number, number, number][] = [
    ["a turn missed while hidden is made up at the show", 200, 3000, 0, 1, 2],
    ["a show before the turn was due waits for the turn", 200, 300, 0, 0, 1],
  ];
  it.each(cases)("%s", (_name, hideAfter, showAfter, whileHidden, atShow, later) => {
    const fn = vi.fn();
    everyWhileVisible(fn, 1000);
    vi.advanceTimersByTime(hideAfter);
    setHidden(true);
    vi.advanceTimersByTime(showAfter);
    expect(fn).toHaveBeenCalledTimes(whileHidden);
    expect(vi.getTimerCount()).toBe(0);
    setHidden(false);
    expect(fn).toHaveBeenCalledTimes(atShow);
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(later);
  });

  it("keeps its cadence when the page shows again before the turn", () => {
    const fn = vi.fn();
    everyWhileVisible(fn, 1000);
    vi.advanceTimersByTime(600);
    setHidden(true);
    vi.advanceTimersByTime(100);
    setHidden(false);
    vi.advanceTimersByTime(299);
    expect(fn).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("starts hidden without a timer, and a stop leaves neither timer nor listener", () => {
    startHidden();
    const fn = vi.fn();
    const stop = everyWhileVisible(fn, 1000);
    vi.advanceTimersByTime(5000);
    expect([fn.mock.calls.length, vi.getTimerCount()]).toEqual([0, 0]);
    setHidden(false);
    expect(fn).toHaveBeenCalledTimes(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    setHidden(true);
    setHidden(false);
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});

describe("a read that only a seen page needs", () => {
  // [steps, reads after them]: "ask", "hide", "show", "cancel"
  const cases: [string, string[], number][] = [
    ["runs at once while the page is visible", ["ask", "ask"], 2],
    ["waits while hidden", ["hide", "ask"], 0],
    ["runs once at the show however often it was asked", ["hide", "ask", "ask", "show", "hide", "show"], 1],
    ["a cancelled read never runs", ["hide", "ask", "cancel", "show"], 0],
    ["a read asked again after its show waits again", ["hide", "ask", "show", "hide", "ask", "show"], 2],
  ];
  it.each(cases)("%s", async (_name, steps, reads) => {
    const read = vi.fn();
    const seen = whenSeen(read);
    for (const step of steps) {
      if (step === "ask") void seen.request();
      else if (step === "cancel") seen.cancel();
      else setHidden(step === "hide");
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(read).toHaveBeenCalledTimes(reads);
  });

  it("a read asked for at the show by a listener that came first takes the waiting one's place", async () => {
    const read = vi.fn();
    let seen: ReturnType<typeof whenSeen> | null = null;
    const atShow = () => {
      if (document.visibilityState !== "hidden") void seen?.request();
    };
    document.addEventListener("visibilitychange", atShow);
    seen = whenSeen(read);
    setHidden(true);
    void seen.request();
    setHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    document.removeEventListener("visibilitychange", atShow);
    expect(read).toHaveBeenCalledTimes(1);
  });

  it("answers a visible read's failure to the asker, and swallows one made at the show", async () => {
    const read = vi.fn(() => Promise.reject(new Error("down")));
    const seen = whenSeen(read);
    await expect(seen.request()).rejects.toThrow("down");
    setHidden(true);
    void seen.request();
    setHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(2);
  });
});
