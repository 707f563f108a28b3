// The one typed boundary between the pages and the native side. The agent
// injects `window.__corvane` into every frame of its own pages; everything a
// view needs from the shell goes through the functions below, so views never
// post messages themselves.

import type { Locale } from "@corvane/i18n";
import type { ActivitySnapshot, Bootstrap, ManualStatus, RealtimeBootstrap } from "../presence/types";
import type {
  AssignedTask,
  SearchAnswer,
  StopTransition,
  SuggestedTask,
  TaskSearchResult,
  TransitionConfig,
} from "../tasks/types";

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

// --- The agent's own commands and the pages' events, one function each: the
// only place their names and argument shapes are written.

/** What `fetch_standup` answers: the day, what was saved for it, and the suggestion. */
export interface StandupSnapshot {
  day?: string;
  saved?: { yesterday: string; today: string; blockers: string } | null;
  suggestion?: string;
}

export interface StandupTexts {
  yesterday: string;
  today: string;
  blockers: string;
}

/** One row of the local audit log. */
export interface AuditRow {
  event_type: string;
  created_at: string;
}

/** The counters the snapshot brought, for the core to continue from. */
export interface ActivitySeed {
  todayActive: number;
  todayIdle: number;
  taskActive: number | null;
  taskIdle: number | null;
}

export interface PasswordSignIn {
  email: string;
  password: string;
  device_label: string;
}

// Session and sign-in.
export const isSignedIn = () => invoke<boolean>("is_signed_in");
export const signInWithPassword = (args: PasswordSignIn) => invoke<void>("sign_in_with_password", { args });
export const signInWithProvider = (provider: string) => invoke<void>("sign_in_with_provider", { provider });
export const requestPasswordReset = (email: string) => invoke<void>("request_password_reset", { email });
export const signOut = () => invoke<void>("sign_out");

// The snapshot, the counters and the realtime channel's token.
export const fetchBootstrap = () => invoke<Bootstrap>("fetch_bootstrap");
export const sessionActivity = () => invoke<ActivitySnapshot>("session_activity");
export const syncActivity = (seed: ActivitySeed) => invoke<void>("sync_activity", { ...seed });
export const getRealtimeBootstrap = () => invoke<RealtimeBootstrap>("get_realtime_bootstrap");

// Online, the manual status and the heartbeat.
export const isOnline = () => invoke<boolean>("is_online");
export const setOnline = (online: boolean) => invoke<void>("set_online", { online });
/** Answers the flag the core kept: it refuses a snapshot older than its own change. */
export const syncOnlineSilent = (online: boolean) => invoke<boolean>("sync_online_silent", { online });
export const setManualStatus = (status: ManualStatus | null, awayReason: string | null) =>
  invoke<void>("set_manual_status", { status, awayReason });
export const forcePresenceBeat = () => invoke<void>("force_presence_beat");

// Tasks.
export const searchTasks = (query: string) => invoke<SearchAnswer>("search_tasks", { query });
export const listSuggestedTasks = () => invoke<SuggestedTask[]>("list_suggested_tasks");
export const listAssignedTasks = () => invoke<AssignedTask[]>("list_assigned_tasks");
export const selectTask = (externalTaskId: string) => invoke<void>("select_task", { externalTaskId });
export const importAndSelectTask = (result: TaskSearchResult, assign: boolean) =>
  invoke<void>("import_and_select_task", { result, assign });
export const createAndSelectManualTask = (title: string) => invoke<void>("create_and_select_manual_task", { title });
/** Without a transition the tracker's issue stays as it is. */
export const clearTask = (transition?: StopTransition) =>
  invoke<void>("clear_task", transition === undefined ? {} : { stopTransition: transition });
export const fetchTransitionConfig = () => invoke<TransitionConfig>("fetch_transition_config");
export const unpauseTask = () => invoke<void>("unpause_task", {});
/** The away-return prompt: `keep` counts the time away, otherwise it is trimmed. */
export const resumeTask = (keep: boolean) => invoke<void>("resume_task", { keep });

// The standup.
export const fetchStandup = () => invoke<StandupSnapshot>("fetch_standup");
export const saveStandup = (texts: StandupTexts) =>
  invoke<void>("save_standup", { yesterday: texts.yesterday, today: texts.today, blockers: texts.blockers });

// Windows, the browser and the desktop.
export const hideWindow = (label: string) => invoke<void>("hide_window", { label });
export const isTrayDetached = () => invoke<boolean>("is_tray_detached");
export const setTrayDetached = (detached: boolean) => invoke<void>("set_tray_detached", { detached });
export const toggleWidget = () => invoke<void>("toggle_widget");
export const openDashboard = (path: string) => invoke<void>("open_dashboard", { path });
export const openUrl = (url: string) => invoke<void>("open_url", { url });
export const notifyUpdateReady = (title: string, body: string) => invoke<void>("notify_update_ready", { title, body });
/** The tray menu's language. */
export const setTrayLocale = (locale: Locale) => invoke<void>("set_tray_locale", { locale });
/** The user's profile language on the server. */
export const setLocale = (locale: Locale) => invoke<void>("set_locale", { locale });

// The audit log.
export const recentAudit = () => invoke<AuditRow[]>("recent_audit");
export const exportAuditJson = () => invoke<string>("export_audit_json");

// Events between the pages and the native side.
/** Tells every page the counters changed, so each reads them again. */
export const announceActivityRefresh = () => emit("cv:activity-refresh");
export const onActivityRefresh = (cb: () => void) => listen("cv:activity-refresh", cb);
/** The online flag changed elsewhere (the tray menu, the other window). */
export const onOnlineChanged = (cb: (payload: { online?: unknown } | null) => void) => listen("cv:online-changed", cb);
/** The tray menu's "Check for updates…". */
export const onCheckUpdates = (cb: () => void) => listen("cv:check-updates", cb);
