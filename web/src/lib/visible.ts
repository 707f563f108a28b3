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

// A re-read that only feeds what the page shows, asked for by something that
// happens whether or not anybody looks (another view's announcement, the end
// of a hidden poll): a hidden page owes it nobody until it shows, and each
// read is a round trip to the native side that wakes both processes. Asked
// for while hidden, it runs once at the next show, however often it was asked.

export interface SeenRead {
  /** Runs the read now while the page is visible (answering what it answers), else once at the next show. */
  request: () => void | Promise<void>;
  /** Drops a read still waiting for the page to show. */
  cancel: () => void;
}

export function whenSeen(read: () => void | Promise<void>, doc: Document = document): SeenRead {
  let waiting = false;
  const cancel = () => {
    if (!waiting) return;
    waiting = false;
    doc.removeEventListener("visibilitychange", onShow);
  };
  const onShow = () => {
    if (doc.visibilityState === "hidden") return;
    cancel();
    // Nobody waits on a read made at the show: its failure keeps the last values.
    Promise.resolve()
      .then(read)
      .catch(() => {});
  };
  const request = () => {
    if (doc.visibilityState !== "hidden") {
      // A read made now, as when the page's own refresh runs at the show, is
      // the one a waiting read was kept for.
      cancel();
      return read();
    }
    if (waiting) return;
    waiting = true;
    doc.addEventListener("visibilitychange", onShow);
  };
  return { request, cancel };
}
