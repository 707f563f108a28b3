import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSignal, Show } from "solid-js";
import { render } from "solid-js/web";
import { BEAT_MS } from "../lib/beat";
import { LiveDot, Spinner } from "./Blink";

let dispose: (() => void) | undefined;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  dispose?.();
  dispose = undefined;
  document.body.innerHTML = "";
  vi.useRealTimers();
});

function mount(view: () => unknown) {
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(view as never, root);
  return root;
}

describe("the live dot", () => {
  it("is full and dim by turns, one beat each, and stops the beat when it goes", () => {
    const [shown, setShown] = createSignal(true);
    const root = mount(() => (
      <Show when={shown()}>
        <LiveDot />
      </Show>
    ));
    const dim = () => root.querySelector(".live-dot")?.classList.contains("live-dot-dim");
    const seen = [dim()];
    for (let i = 0; i < 3; i++) {
      vi.advanceTimersByTime(BEAT_MS);
      seen.push(dim());
    }
    expect(seen.slice(1)).toEqual(seen.slice(0, 3).map((d) => !d));
    expect(root.querySelector(".live-dot")?.getAttribute("aria-hidden")).toBe("true");
    setShown(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the spinner", () => {
  it("runs its first turns as an animation, then steps an eighth of a turn per beat", () => {
    const root = mount(() => <Spinner />);
    const spinner = () => root.querySelector<HTMLElement>(".spinner")!;
    expect(spinner().classList.contains("spinner-stepped")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);

    spinner().dispatchEvent(new Event("animationend"));
    expect(spinner().classList.contains("spinner-stepped")).toBe(true);
    const angles = [spinner().style.transform];
    for (let i = 0; i < 9; i++) {
      vi.advanceTimersByTime(BEAT_MS);
      angles.push(spinner().style.transform);
    }
    // The page's one beat has its own count: the steps are what is checked.
    const deg = angles.map((a) => Number(/^rotate\((\d+)deg\)$/.exec(a)?.[1]));
    expect(deg.slice(1).map((d, i) => (d - deg[i]! + 360) % 360)).toEqual(Array(9).fill(45));
    expect(deg.every((d) => d >= 0 && d < 360)).toBe(true);
  });
});
