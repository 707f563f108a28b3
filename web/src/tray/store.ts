// The popover's state and actions: sign-in, the signed-in panel's controls,
// the manual-status pills, the standup overlay (its own store), the timers and the window's
// height. Tray.tsx and its pieces only render what is here.
import { createEffect, createRoot, createSignal } from "solid-js";
import { format } from "@corvane/i18n";
import { cut, errorSignal } from "../lib/format";
import { i18n as defaultLocale, type LocaleStore } from "../lib/i18n";
import * as shell from "../lib/shell";
import { everyWhileVisible } from "../lib/visible";
import { createPresenceStore, signedOutByLoad, type PresenceOptions } from "../presence/store";
import type { ActivitySnapshot, ManualStatus } from "../presence/types";
import { createStandup } from "./standup";

export const TRAY_WIDTH = 324;
export const POLL_MS = 60_000;
export const TICK_MS = 15_000;
export const AWAY_REASON_MAX = 80;

export function deviceLabel(userAgent: string): string {
  const word = userAgent.includes("Mac") ? "macOS" : userAgent.includes("Windows") ? "Windows" : "Desktop";
  return `${word} agent`;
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
function safeListen(subscribe: () => () => void): () => void {
  try {
    return subscribe();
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

  const refreshActivity = () => presence.refreshActivity();

  async function checkAndLoad(): Promise<boolean> {
    let yes: boolean;
    try {
      yes = await shell.isSignedIn();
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
      await shell.setTrayDetached(!before);
    } catch (e) {
      setErr(text(e));
      setDetached(before);
    }
  }

  async function signOut() {
    setBusy(true);
    try {
      await shell.signOut();
      setSignedIn(false);
      presence.clear();
    } catch (e) {
      setErr(text(e));
    }
    setBusy(false);
  }

  async function close() {
    try {
      await shell.hideWindow("tray");
    } catch (e) {
      setErr(text(e));
    }
  }

  async function toggleOnline() {
    const before = presence.online();
    presence.setOnline(!before);
    try {
      await shell.setOnline(!before);
    } catch (e) {
      setErr(text(e));
      presence.setOnline(before);
      return;
    }
    await refreshActivity();
    shell.announceActivityRefresh().catch(() => {});
  }

  async function openDashboard() {
    const slug = presence.boot()?.team?.slug;
    try {
      await shell.openDashboard(slug ? `/t/${slug}/dashboard` : "/");
    } catch (e) {
      setErr(text(e));
    }
  }

  async function toggleWidget() {
    try {
      await shell.toggleWidget();
    } catch (e) {
      setErr(text(e));
    }
  }

  async function openTaskUrl(url: string | null | undefined) {
    if (!url) return;
    try {
      await shell.openUrl(url);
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
      shell.signInWithPassword({ email: email().trim(), password: password(), device_label: deviceLabel(userAgent) }),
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
      await shell.requestPasswordReset(address);
      setInfo(format(locale.dict.desktop.resetSent, { email: address }));
    } catch (e) {
      setErr(text(e));
    }
    setBusy(false);
  }

  async function signInWithGoogle() {
    await signInThrough(() => shell.signInWithProvider("google"));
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
    const reason = cut(reasonText, AWAY_REASON_MAX);
    presence.setAwayReason(reason);
    setAwayCustom("");
    setAwayMenuOpen(false);
    try {
      await shell.setManualStatus("away", reason);
    } catch {
      return;
    }
    shell.forcePresenceBeat().catch(() => {});
  }

  function submitAwayCustom() {
    const t = awayCustom().trim();
    if (t === "") return;
    void chooseAwayReason(t);
  }

  const standup = createStandup();

  // --- start, timers and the window's height

  let stops: (() => void)[] = [];

  function start() {
    void checkAndLoad();
    shell.isTrayDetached().then(setDetached, () => {});
    shell.isOnline().then(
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
      void presence.refreshActivityWhenSeen();
    }, TICK_MS);
    void refreshActivity();
    const subs = [
      safeListen(() => shell.onActivityRefresh(() => void presence.refreshActivityWhenSeen())),
      safeListen(() =>
        shell.onOnlineChanged((p) => {
          if (typeof p?.online === "boolean") {
            presence.setOnline(p.online);
            presence.setOnlineHydrated(true);
          }
        }),
      ),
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
    shell.setSize({ width: TRAY_WIDTH, height: h }).catch(() => {});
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
    standup,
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
