// The widget window has no frame and the system never resizes it: its page
// sets the height to the capsule's content, lets the side edges change the
// width, and keeps both within the window's least size.
import {
  innerSize,
  outerPosition,
  outerSize,
  scaleFactor,
  setPhysicalSize,
  setPosition,
  setSize,
  type ResizeDir,
} from "../lib/shell";

/** Least width, logical px; the core gives the window the same minimum. */
export const MIN_W = 320;
/** Collapsed height and least height, logical px. */
export const MIN_H = 42;

export const isWindowsAgent = (userAgent: string = navigator.userAgent) => userAgent.includes("Windows");

export function targetHeight(expanded: boolean, contentHeight: number): number {
  return expanded ? Math.max(MIN_H, Math.ceil(contentHeight)) : MIN_H;
}

/**
 * What one window's fits remember between them: the height last asked for,
 * until the window is seen at it. The window reports its old size until the
 * change lands, so a fit meanwhile would take it for already in place.
 */
export interface FitMemory {
  asked?: number | undefined;
}

/**
 * Sets the window to the capsule's height, keeping its width. Off Windows in
 * logical px; on Windows in physical px, because a logical round trip at 125 %
 * or 150 % gains a pixel per call, and every gain would set off the size
 * watch again.
 */
export async function resizeToContent(
  expanded: boolean,
  contentHeight: number,
  windows = isWindowsAgent(),
  memory: FitMemory = {},
) {
  const height = targetHeight(expanded, contentHeight);
  // Whether a window now `have` high is where this fit wants it.
  const inPlace = (have: number, want: number) => {
    if (memory.asked === have) memory.asked = undefined;
    return have === want && memory.asked === undefined;
  };
  try {
    const scale = await scaleFactor();
    if (!windows) {
      const outer = await outerSize();
      const current = Math.round(outer.width / scale);
      const width = Math.max(MIN_W, current);
      // Only the height is the content's. A window already at it is left
      // alone: the width read here may be one an edge drag has already sized
      // past, and setting it again would undo the drag's last step.
      if (width === current && inPlace(Math.round(outer.height / scale), height)) return;
      memory.asked = height;
      await setSize({ width, height });
      return;
    }
    const inner = await innerSize();
    const width = Math.max(inner.width, Math.round(MIN_W * scale));
    const physicalHeight = Math.round(height * scale);
    if (width === inner.width && inPlace(inner.height, physicalHeight)) return;
    memory.asked = physicalHeight;
    await setPhysicalSize({ width, height: physicalHeight });
  } catch {
    // A window that is going away: nothing to size.
  }
}

export interface Geometry {
  width: number;
  height: number;
  x: number;
  y: number;
}

/**
 * The window's size and place after the pointer moved `dx` px since the press
 * on the `dir` handle. A west drag below the least width keeps the right edge
 * where it was.
 */
export function resizeStep(dir: "East" | "West", start: Geometry, dx: number): Geometry {
  if (dir === "East") return { ...start, width: Math.max(MIN_W, start.width + dx) };
  const width = start.width - dx;
  if (width < MIN_W) return { ...start, width: MIN_W, x: start.x + (start.width - MIN_W) };
  return { ...start, width, x: start.x + dx };
}

let gesture = false;

/**
 * The press handler of one side handle: follows the pointer until release.
 * Give it to both `pointerdown` and `mousedown`: after the window manager
 * has run a window drag, the engine never saw that button's release and
 * turns the next press into a move of a pointer already down, so only the
 * mouse event tells of it. A handled pointer press cancels its mouse event.
 */
export function startResize(dir: "East" | "West") {
  return async (e: MouseEvent) => {
    if (e.button !== 0 || gesture) return;
    e.preventDefault();
    e.stopPropagation();
    gesture = true;
    const handle = e.currentTarget as HTMLElement;
    const pointer = "pointerId" in e ? (e as PointerEvent).pointerId : null;
    const [moveEvent, upEvent] = pointer === null ? ["mousemove", "mouseup"] : ["pointermove", "pointerup"];
    const pressX = e.screenX;
    if (pointer !== null) {
      try {
        handle.setPointerCapture(pointer);
      } catch {
        // Without capture, moves still arrive while the pointer is over the window.
      }
    }
    const ours = (m: Event) => pointer === null || (m as PointerEvent).pointerId === pointer;
    let start: Geometry | null = null;
    let lastDx: number | null = null;
    let ended = false;
    const apply = (dx: number) => {
      if (!start) {
        lastDx = dx;
        return;
      }
      const g = resizeStep(dir, start, dx);
      setSize({ width: Math.round(g.width), height: Math.round(g.height) }).catch((err) =>
        console.error("[widget] setSize failed", err),
      );
      if (dir === "West")
        setPosition({ x: Math.round(g.x), y: Math.round(g.y) }).catch((err) =>
          console.error("[widget] setPosition failed", err),
        );
    };
    const move = (m: Event) => {
      if (!ended && ours(m)) apply((m as MouseEvent).screenX - pressX);
    };
    const end = (m?: Event) => {
      if (ended || (m && !ours(m))) return;
      ended = true;
      gesture = false;
      window.removeEventListener(moveEvent, move);
      window.removeEventListener(upEvent, end);
      window.removeEventListener("pointercancel", end);
      if (pointer !== null) {
        try {
          handle.releasePointerCapture(pointer);
        } catch {
          // Already released.
        }
      }
    };
    // On the window: captured events bubble there, and uncaptured ones too
    // while the pointer stays over the window.
    window.addEventListener(moveEvent, move);
    window.addEventListener(upEvent, end);
    window.addEventListener("pointercancel", end);
    try {
      const [scale, size, pos] = await Promise.all([scaleFactor(), outerSize(), outerPosition()]);
      start = { width: size.width / scale, height: size.height / scale, x: pos.x / scale, y: pos.y / scale };
    } catch (err) {
      console.error("[widget] resize init failed", err);
      end();
      return;
    }
    // Moves that came before the window's geometry was known.
    if (lastDx !== null && !ended) apply(lastDx);
  };
}

export type { ResizeDir };
