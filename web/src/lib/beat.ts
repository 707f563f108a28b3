// One slow beat per page for whatever blinks or turns for long (the live
// dot, a spinner that outlasts its first turns). Each visible change costs
// this engine a burst of frames, whatever drives it, so the views change
// state once a beat instead of running an animation at the frame rate. The
// beat runs only while a view holds it and the page is visible: a hidden
// window wakes nobody.
import { createSignal, onCleanup, type Accessor } from "solid-js";

export const BEAT_MS = 800;

export interface Beat {
  /** Beats so far; changes once per beat while running. */
  count: Accessor<number>;
  /** Keeps the beat going until the answered release is called (a second call does nothing). */
  hold(): () => void;
  running(): boolean;
}

export function createBeat(doc: Document = document, ms: number = BEAT_MS): Beat {
  const [count, setCount] = createSignal(0);
  let holders = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  function sync() {
    const wanted = holders > 0 && doc.visibilityState !== "hidden";
    if (wanted && timer === null) {
      timer = setInterval(() => setCount((c) => c + 1), ms);
    } else if (!wanted && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  }
  doc.addEventListener("visibilitychange", sync);
  return {
    count,
    hold() {
      holders++;
      sync();
      let held = true;
      return () => {
        if (!held) return;
        held = false;
        holders--;
        sync();
      };
    },
    running: () => timer !== null,
  };
}

let shared: Beat | undefined;

/** The page's beat, held for as long as the calling component lives. */
export function useBeat(): Accessor<number> {
  shared ??= createBeat();
  onCleanup(shared.hold());
  return shared.count;
}
