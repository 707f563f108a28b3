// A page's periodic refresh that runs only while the page is seen. A hidden
// window has nobody to show a fresher number to, and every refresh wakes the
// native side, the page's engine and its collector; so the timer stops while
// the page is hidden, and a page that shows again after missing a turn
// refreshes at once and keeps its cadence from there. While the page stays
// visible it runs exactly like a plain interval.

/**
 * Calls `fn` every `ms` while `doc` is visible; answers the stop. The first
 * call comes `ms` after the start, as with `setInterval`.
 */
export function everyWhileVisible(fn: () => void, ms: number, doc: Document = document): () => void {
  let last = Date.now();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  const run = () => {
    last = Date.now();
    fn();
  };
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const schedule = (wait: number) => {
    clear();
    timer = setTimeout(() => {
      timer = null;
      run();
      schedule(ms);
    }, wait);
  };
  const sync = () => {
    if (stopped) return;
    if (doc.visibilityState === "hidden") {
      clear();
      return;
    }
    if (timer !== null) return;
    const due = last + ms - Date.now();
    if (due > 0) {
      schedule(due);
    } else {
      run();
      schedule(ms);
    }
  };

  doc.addEventListener("visibilitychange", sync);
  sync();
  return () => {
    stopped = true;
    clear();
    doc.removeEventListener("visibilitychange", sync);
  };
}
