// Make the web view behave like a native panel rather than a browser tab:
// no page context menu, no dragging images or links out, no zoom.
import { startDragging } from "./shell";

const inField = (t: EventTarget | null) => t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement;

const ZOOM_KEYS = new Set(["=", "+", "-", "0"]);

// Inside a drag region these still take their own clicks.
const INTERACTIVE = "button, input, select, textarea, a, [role=button], [data-no-drag]";

/** A primary press on an element marked `data-drag-region` moves the window. */
export function onDragPress(e: MouseEvent) {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  const region = e.target.closest("[data-drag-region]");
  if (!region) return;
  const control = e.target.closest(INTERACTIVE);
  if (control && region.contains(control)) return;
  startDragging().catch(() => {});
}

export function installGuards(win: Window): () => void {
  const noMenu = (e: Event) => {
    if (!inField(e.target)) e.preventDefault();
  };
  const noWheelZoom = (e: WheelEvent) => {
    if (e.ctrlKey || e.metaKey) e.preventDefault();
  };
  const noKeyZoom = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && ZOOM_KEYS.has(e.key)) e.preventDefault();
  };
  win.addEventListener("contextmenu", noMenu);
  win.addEventListener("dragstart", noMenu);
  // Non-passive, or the cancellation would be ignored.
  win.addEventListener("wheel", noWheelZoom, { passive: false });
  win.addEventListener("keydown", noKeyZoom);
  win.addEventListener("mousedown", onDragPress);
  return () => {
    win.removeEventListener("contextmenu", noMenu);
    win.removeEventListener("dragstart", noMenu);
    win.removeEventListener("wheel", noWheelZoom);
    win.removeEventListener("keydown", noKeyZoom);
    win.removeEventListener("mousedown", onDragPress);
  };
}
