// A page whose visibility the test decides, on fake timers: call once at the
// top of a test file, then `setHidden` flips the page and sends the event,
// `startHidden` makes it hidden from the start.
import { afterEach, beforeEach, vi } from "vitest";

export function useFakeVisibility(): { setHidden(hidden: boolean): void; startHidden(): void } {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return {
    setHidden(h: boolean) {
      hidden = h;
      document.dispatchEvent(new Event("visibilitychange"));
    },
    /** A page that is hidden from the start: no event, as at a load. */
    startHidden() {
      hidden = true;
    },
  };
}
