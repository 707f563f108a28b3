// The live dot and the spinner, driven by the page's beat (lib/beat.ts).
import { createSignal, Show } from "solid-js";
import { useBeat } from "../lib/beat";

/** The dot beside a task being tracked: full and dim by turns, once a beat each. */
export function LiveDot() {
  const beat = useBeat();
  return <span class="live-dot" classList={{ "live-dot-dim": beat() % 2 === 1 }} aria-hidden="true" />;
}

export const SPINNER_STEPS = 8;

/** A spinner that turns smoothly for its first turns, then an eighth of a turn per beat. */
export function Spinner() {
  const [long, setLong] = createSignal(false);
  return (
    <Show when={long()} fallback={<span class="spinner" aria-hidden="true" onAnimationEnd={() => setLong(true)} />}>
      <SteppedSpinner />
    </Show>
  );
}

function SteppedSpinner() {
  const beat = useBeat();
  return (
    <span
      class="spinner spinner-stepped"
      style={{ transform: `rotate(${(beat() % SPINNER_STEPS) * (360 / SPINNER_STEPS)}deg)` }}
      aria-hidden="true"
    />
  );
}
