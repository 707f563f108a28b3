// The one typed boundary between the pages and the native side. The agent
// injects `window.__corvane` into every frame of its own pages; everything a
// view needs from the shell goes through the functions below, so views never
// post messages themselves.

export type Args = Record<string, unknown>;

export type Reply = { ok: true; value: unknown } | { ok: false; error: string };

export interface CorvaneBridge {
  post(msg: { cmd?: string; op?: string; args?: Args }): Promise<Reply>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
  deliver(event: string, payload: unknown): void;
  label: string;
}

declare global {
  interface Window {
    __corvane?: CorvaneBridge;
  }
}

export const NO_BRIDGE = "the agent's bridge is not available in this page";

function bridge(): CorvaneBridge {
  const b = window.__corvane;
  if (!b) throw NO_BRIDGE;
  return b;
}

// A rejected promise carries a plain string: the text the native side gave,
// unchanged, so views can show it as it is.
function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

async function send<T>(msg: { cmd?: string; op?: string; args: Args }): Promise<T> {
  let reply: Reply;
  try {
    reply = await bridge().post(msg);
  } catch (e) {
    throw errorText(e);
  }
  if (reply.ok) return (reply.value === undefined ? null : reply.value) as T;
  throw errorText(reply.error);
}

/** Calls one of the agent's own commands; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args?: Args): Promise<T> {
  return send<T>({ cmd, args: args ?? {} });
}

/** Calls a shell operation (`family.operation`); rejects with the refusal or error text. */
export function op<T = unknown>(name: string, args?: Args): Promise<T> {
  return send<T>({ op: name, args: args ?? {} });
}

/** Registers `cb` for a native event; answers the function that removes it. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return bridge().listen(event, cb as (payload: unknown) => void);
}

/** Sends an event to every page and the native side. */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return op<void>("event.emit", { event, payload });
}

/** The label of the window this page runs in ("tray", "widget-compact"). */
export function windowLabel(): string {
  return bridge().label;
}

export interface Size {
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

export type ResizeDir =
  | "East"
  | "West"
  | "North"
  | "South"
  | "NorthEast"
  | "NorthWest"
  | "SouthEast"
  | "SouthWest";

/** Logical pixels. */
export const setSize = (size: Size) => op<void>("window.set_size", { width: size.width, height: size.height });
/** Physical pixels: for shells whose logical sizes round at fractional scales. */
export const setPhysicalSize = (size: Size) =>
  op<void>("window.set_size", { width: size.width, height: size.height, physical: true });
/** Logical pixels. */
export const setPosition = (pos: Position) => op<void>("window.set_position", { x: pos.x, y: pos.y });
/** Physical pixels. */
export const innerSize = () => op<Size>("window.inner_size");
/** Physical pixels. */
export const outerSize = () => op<Size>("window.outer_size");
/** Physical pixels. */
export const outerPosition = () => op<Position>("window.outer_position");
export const scaleFactor = () => op<number>("window.scale_factor");
export const hide = () => op<void>("window.hide");
export const show = () => op<void>("window.show");
export const startDragging = () => op<void>("window.start_dragging");
export const startResizeDragging = (direction: ResizeDir) =>
  op<void>("window.start_resize_dragging", { direction });

/** A newer release the feed offers. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

/** The feed's newer release, or null when it offers nothing newer. */
export const checkUpdate = () => op<UpdateInfo | null>("updater.check");
/** Downloads the release the last check found, verifies its signature and installs it. */
export const downloadAndInstallUpdate = (version: string) => op<void>("updater.download_and_install", { version });
/** Ends the agent and starts the installed file; resolves once the shell has taken the request. */
export const restartProcess = () => op<void>("process.restart");
