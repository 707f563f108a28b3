// The popover's state and actions: sign-in, the signed-in panel's controls,
// the manual-status pills, the standup overlay, the timers and the window's
// height. Tray.tsx and its pieces only render what is here.
import { createEffect, createRoot, createSignal } from "solid-js";
import { format } from "@corvane/i18n";
import { i18n as defaultLocale, type LocaleStore } from "../lib/i18n";
import { emit, invoke, listen, setSize } from "../lib/shell";
import { everyWhileVisible } from "../lib/visible";
import { createPresenceStore, type PresenceOptions } from "../presence/store";
import type { ActivitySnapshot, ManualStatus } from "../presence/types";

export const TRAY_WIDTH = 324;
export const POLL_MS = 60_000;
export const TICK_MS = 15_000;
export const AWAY_REASON_MAX = 80;

// A load failing with one of these means the session is gone: the core has
// wiped it, or a sign-out happened behind this view's back ("not paired").
const SIGNED_OUT_TEXTS = ["session_expired", "not signed in", "not paired"];

export const signedOutByLoad = (error: string) => SIGNED_OUT_TEXTS.some((t) => error.includes(t));

/** Minutes, hours or days of a counter; never blank for a fresh one. */
export function fmtDuration(seconds: number): string {
  const m = Math.floor(seconds / 60);
  if (m < 1) return "<1m";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** The active share in whole percent, halves up; 0 when nothing was counted. */
export function activeShare(active: number, idle: number): number {
  const total = active + idle;
  return total === 0 ? 0 : Math.floor((active * 100) / total + 0.5);
}

export function initials(name: string | null | undefined): string {
  if (!name) return "?";
  const parts = name.trim().split(/\s+/).filter((p) => p !== "");
  if (parts.length === 0) return "?";
  const chars = (s: string) => Array.from(s);
  if (parts.length === 1) return chars(parts[0]!).slice(0, 2).join("").toUpperCase();
  return (chars(parts[0]!)[0]! + chars(parts[parts.length - 1]!)[0]!).toUpperCase();
}

export function roleLabel(role: string | null | undefined, locale: LocaleStore): string {
  const d = locale.dict.desktop;
  switch (role) {
    case null:
    case undefined:
      return d.roleFallback;
    case "owner":
      return d.roleOwner;
    case "admin":
      return d.roleAdmin;
    case "director":
      return d.roleDirector;
    case "manager":
      return d.roleManager;
    case "member":
      return d.roleMember;
    default:
      return role;
  }
}

export function deviceLabel(userAgent: string): string {
  const word = userAgent.includes("Mac") ? "macOS" : userAgent.includes("Windows") ? "Windows" : "Desktop";
  return `${word} agent`;
}

/** The first `max` characters (code points, so no half of a pair is kept). */
export const cut = (text: string, max = AWAY_REASON_MAX) => Array.from(text).slice(0, max).join("");

export const ERROR_LINE_MAX = 500;

/**
 * An error as the error lines show it: its first ERROR_LINE_MAX characters
 * and "…" when there was more. However long an error comes, the page lays out
 * a short line, and only the start of the text is ever looked at.
 */
export function errorLine(text: string): string {
  // Twice the bound in UTF-16 units always holds the bound's code points.
  const head = cut(text.slice(0, ERROR_LINE_MAX * 2), ERROR_LINE_MAX);
  return head.length < text.length ? `${head}…` : head;
}

/** A signal for an error line: whatever is set, the line holds errorLine's text. */
function errorSignal() {
  const [get, set] = createSignal<string | null>(null);
  return [get, (text: string | null) => set(text === null ? null : errorLine(text))] as const;
}

export interface StandupSnapshot {
  day?: string;
  saved?: { yesterday: string; today: string; blockers: string } | null;
  suggestion?: string;
}

export interface TrayOptions {
  presence?: PresenceOptions;
  locale?: LocaleStore;
  userAgent?: string;
}

export type TrayStore = ReturnType<typeof createTrayStore>;

export function createTrayStore(options: TrayOptions = {}) {
  return createRoot((dispose) => trayStore(options, dispose));
}

const text = (e: unknown) => String(e);

// Without the agent's bridge (a page opened elsewhere) the view still renders.
function safeListen<T>(event: string, cb: (payload: T) => void): () => void {
  try {
    return listen<T>(event, cb);
  } catch {
    return () => {};
  }
}

function trayStore(options: TrayOptions, disposeRoot: () => void) {
  const locale = options.locale ?? defaultLocale;
  const [signedIn, setSignedIn] = createSignal<boolean | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [err, setErr] = errorSignal();
  const [info, setInfo] = createSignal<string | null>(null);
  const [activity, setActivity] = createSignal<ActivitySnapshot | null>(null);
  const [detached, setDetached] = createSignal(false);

  const presence = createPresenceStore({
    logPrefix: "[tray]",
    reseedOnOwnTaskChange: true,
    locale,
    ...options.presence,
    onActivity: (a) => setActivity(a),
    onLoaded: () => setErr(null),
    onLoadFailed: (e) => {
      if (signedOutByLoad(e)) {
        setSignedIn(false);
        presence.clear();
        setErr(null);
      } else {
        setErr(e);
      }
    },
  });

  const loadBootstrap = () => presence.loadBootstrap();

  async function refreshActivity() {
    try {
      setActivity(await invoke<ActivitySnapshot>("session_activity"));
    } catch {
      // The counters keep their last values.
    }
  }

  async function checkAndLoad(): Promise<boolean> {
    let yes: boolean;
    try {
      yes = await invoke<boolean>("is_signed_in");
    } catch (e) {
      setErr(text(e));
      return false;
    }
    setSignedIn(yes);
    if (yes) await loadBootstrap();
    return yes;
  }

  // --- header and user row

  async function toggleDetached() {
    const before = detached();
    setDetached(!before);
    try {
      await invoke("set_tray_detached", { detached: !before });
    } catch (e) {
      setErr(text(e));
      setDetached(before);
    }
  }

  async function signOut() {
    setBusy(true);
    try {
      await invoke("sign_out");
      setSignedIn(false);
      presence.clear();
    } catch (e) {
      setErr(text(e));
    }
    setBusy(false);
  }

  async function close() {
    try {
      await invoke("hide_window", { label: "tray" });
    } catch (e) {
      setErr(text(e));
    }
  }

  async function toggleOnline() {
    const before = presence.online();
    presence.setOnline(!before);
    try {
      await invoke("set_online", { online: !before });
    } catch (e) {
      setErr(text(e));
      presence.setOnline(before);
      return;
    }
    await refreshActivity();
    emit("cv:activity-refresh").catch(() => {});
  }

  async function openDashboard() {
    const slug = presence.boot()?.team?.slug;
    try {
      await invoke("open_dashboard", { path: slug ? `/t/${slug}/dashboard` : "/" });
    } catch (e) {
      setErr(text(e));
    }
  }

  async function toggleWidget() {
    try {
      await invoke("toggle_widget");
    } catch (e) {
      setErr(text(e));
    }
  }

  async function openTaskUrl(url: string | null | undefined) {
    if (!url) return;
    try {
      await invoke("open_url", { url });
    } catch (e) {
      console.warn("[tray] open task url failed:", e);
    }
  }

  // --- sign-in form

  const [email, setEmail] = createSignal("");
  const [password, setPassword] = createSignal("");
  const userAgent = options.userAgent ?? navigator.userAgent;

  async function signIn() {
    await signInThrough(() =>
      invoke("sign_in_with_password", {
        args: { email: email().trim(), password: password(), device_label: deviceLabel(userAgent) },
      }),
    );
  }

  // Both sign-ins: one busy flag, the panel loaded, the form emptied on success.
  async function signInThrough(signIn: () => Promise<unknown>) {
    setBusy(true);
    setErr(null);
    try {
      await signIn();
      await checkAndLoad();
      setEmail("");
      setPassword("");
    } catch (e) {
      setErr(text(e));
    }
    setBusy(false);
  }

  async function forgotPassword() {
    const address = email().trim();
    if (address.length < 4) {
      setErr(locale.dict.desktop.forgotEmailFirst);
      return;
    }
    setErr(null);
    setInfo(null);
    setBusy(true);
    try {
      await invoke("request_password_reset", { email: address });
      setInfo(format(locale.dict.desktop.resetSent, { email: address }));
    } catch (e) {
      setErr(text(e));
    }
    setBusy(false);
  }

  async function signInWithGoogle() {
    await signInThrough(() => invoke("sign_in_with_provider", { provider: "google" }));
  }

  // --- manual status pills and away reasons

  const [awayMenuOpen, setAwayMenuOpen] = createSignal(false);
  const [awayCustom, setAwayCustom] = createSignal("");

  createEffect(() => {
    if (presence.manualStatus() !== "away") setAwayMenuOpen(false);
  });

  function togglePill(which: ManualStatus) {
    if (presence.manualStatus() === which) {
      presence.setManualStatus(null);
      return;
    }
    presence.setManualStatus(which);
    if (which === "away") setAwayMenuOpen(true);
  }

  async function chooseAwayReason(reasonText: string) {
    const reason = cut(reasonText);
    presence.setAwayReason(reason);
    setAwayCustom("");
    setAwayMenuOpen(false);
    try {
      await invoke("set_manual_status", { status: "away", awayReason: reason });
    } catch {
      return;
    }
    invoke("force_presence_beat").catch(() => {});
  }

  function submitAwayCustom() {
    const t = awayCustom().trim();
    if (t === "") return;
    void chooseAwayReason(t);
  }

  // --- standup overlay

  const [standupOpen, setStandupOpen] = createSignal(false);
  const [standupLoading, setStandupLoading] = createSignal(false);
  const [standupBusy, setStandupBusy] = createSignal(false);
  const [standupSaved, setStandupSaved] = createSignal(false);
  const [standupErr, setStandupErr] = errorSignal();
  const [standupYesterday, setStandupYesterday] = createSignal("");
  const [standupToday, setStandupToday] = createSignal("");
  const [standupBlockers, setStandupBlockers] = createSignal("");
  const [standupSuggestion, setStandupSuggestion] = createSignal("");

  async function openStandup() {
    setStandupOpen(true);
    setStandupErr(null);
    setStandupSaved(false);
    setStandupLoading(true);
    try {
      const s = await invoke<StandupSnapshot>("fetch_standup");
      const suggestion = s?.suggestion ?? "";
      setStandupSuggestion(suggestion);
      if (s?.saved) {
        setStandupYesterday(s.saved.yesterday);
        setStandupToday(s.saved.today);
        setStandupBlockers(s.saved.blockers);
      } else {
        setStandupYesterday(suggestion);
        setStandupToday("");
        setStandupBlockers("");
      }
    } catch (e) {
      setStandupErr(text(e));
    }
    setStandupLoading(false);
  }

  function editStandup(field: "yesterday" | "today" | "blockers", value: string) {
    ({ yesterday: setStandupYesterday, today: setStandupToday, blockers: setStandupBlockers })[field](value);
    setStandupSaved(false);
  }

  function takeSuggestion() {
    setStandupYesterday(standupSuggestion());
    setStandupSaved(false);
  }

  async function saveStandupNow() {
    if (standupBusy()) return;
    setStandupBusy(true);
    setStandupErr(null);
    setStandupSaved(false);
    try {
      await invoke("save_standup", { yesterday: standupYesterday(), today: standupToday(), blockers: standupBlockers() });
      setStandupSaved(true);
    } catch (e) {
      setStandupErr(text(e));
    }
    setStandupBusy(false);
  }

  // --- start, timers and the window's height

  let stops: (() => void)[] = [];

  function start() {
    void checkAndLoad();
    invoke<boolean>("is_tray_detached").then(setDetached, () => {});
    invoke<boolean>("is_online").then(
      (v) => {
        presence.setOnline(v);
        presence.setOnlineHydrated(true);
      },
      () => presence.setOnlineHydrated(true),
    );
    const poll = setInterval(() => {
      if (signedIn() === true) void loadBootstrap();
    }, POLL_MS);
    // The snapshot poll runs hidden too: with no window shown, it is what keeps
    // the core's online flag and counters in line with the server. The clock
    // and the counters only feed the view, so they wait for it to show.
    const stopTick = everyWhileVisible(() => {
      presence.tick();
      void refreshActivity();
    }, TICK_MS);
    void refreshActivity();
    const subs = [
      safeListen("cv:activity-refresh", () => void refreshActivity()),
      safeListen<{ online?: unknown } | null>("cv:online-changed", (p) => {
        if (typeof p?.online === "boolean") {
          presence.setOnline(p.online);
          presence.setOnlineHydrated(true);
        }
      }),
      // The update banner's manual check hooks in here once it exists.
    ];
    const unload = () => presence.closeRealtimeChannel();
    window.addEventListener("pagehide", unload);
    stops = [
      () => clearInterval(poll),
      stopTick,
      ...subs,
      () => window.removeEventListener("pagehide", unload),
    ];
  }

  let lastHeight = 0;
  /** Sets the window to TRAY_WIDTH × the frame's height on each change. */
  function sizeToHeight(cssHeight: number) {
    const h = Math.ceil(cssHeight);
    if (h <= 0 || h === lastHeight) return;
    lastHeight = h;
    setSize({ width: TRAY_WIDTH, height: h }).catch(() => {});
  }

  /**
   * Keeps the window at the frame's full height: its `content` and the
   * frame's own borders. The shell may grant less (a small screen); the frame
   * then fits the window and its content scrolls.
   */
  function watchHeight(frame: HTMLElement, content: HTMLElement) {
    if (typeof ResizeObserver === "undefined") return;
    // Layout heights, not the drawn boxes: the popover's entry animation
    // scales the page for a moment, and that must not shrink the window.
    const px = (v: string) => parseFloat(v) || 0;
    const measure = () => {
      const f = getComputedStyle(frame);
      const edges = px(f.borderTopWidth) + px(f.borderBottomWidth) + px(f.paddingTop) + px(f.paddingBottom);
      sizeToHeight(px(getComputedStyle(content).height) + edges);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(content);
    // A hidden page renders nothing, so its observer may miss a change; and
    // the shell may size the window itself when it shows it. Either way the
    // window's own resize tells us to measure again.
    const onResize = () => {
      if (window.innerHeight !== lastHeight) {
        lastHeight = 0;
        measure();
      }
    };
    window.addEventListener("resize", onResize);
    measure();
    stops.push(() => observer.disconnect(), () => window.removeEventListener("resize", onResize));
  }

  return {
    presence,
    locale,
    signedIn,
    busy,
    err,
    setErr,
    info,
    activity,
    detached,
    loadBootstrap,
    refreshActivity,
    checkAndLoad,
    toggleDetached,
    signOut,
    close,
    toggleOnline,
    openDashboard,
    toggleWidget,
    openTaskUrl,
    email,
    setEmail,
    password,
    setPassword,
    signIn,
    forgotPassword,
    signInWithGoogle,
    awayMenuOpen,
    awayCustom,
    setAwayCustom,
    togglePill,
    chooseAwayReason,
    submitAwayCustom,
    standupOpen,
    setStandupOpen,
    standupLoading,
    standupBusy,
    standupSaved,
    standupErr,
    standupYesterday,
    standupToday,
    standupBlockers,
    standupSuggestion,
    openStandup,
    editStandup,
    takeSuggestion,
    saveStandupNow,
    start,
    sizeToHeight,
    watchHeight,
    dispose() {
      for (const stop of stops) stop();
      stops = [];
      presence.dispose();
      disposeRoot();
    },
  };
}
