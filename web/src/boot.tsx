import { render } from "solid-js/web";
import { App } from "./App";
import { installGuards } from "./lib/guards";
import { platformFor } from "./lib/platform";
import { startUpdater } from "./update/store";

// The one place the popover's background update poll starts.
export function startsUpdatePoll(path: string): boolean {
  return path.startsWith("/tray");
}

/** Boots the page into `root`: the locale store already exists (module load). */
export function boot(root: HTMLElement, win: Window = window): () => void {
  win.document.documentElement.dataset.platform = platformFor(win.navigator.userAgent);
  const removeGuards = installGuards(win);
  const dispose = render(() => <App />, root);
  if (startsUpdatePoll(win.location.pathname)) startUpdater();
  return () => {
    dispose();
    removeGuards();
  };
}
