// A view's picture of the team: the last snapshot the core fetched, the
// user's own online flag and manual status kept in line with the server and
// the core, and the live changes of the team's realtime channel. Each window
// runs its own copy; they share only the core and the server.
import { createEffect, createMemo, createRoot, createSignal, on, type Accessor } from "solid-js";
import { isLocale } from "@corvane/i18n";
import { i18n as defaultLocaleStore, type LocaleStore } from "../lib/i18n";
import * as shell from "../lib/shell";
import { whenSeen } from "../lib/visible";
import { createTeamChannel } from "./channel";
import { realtimeJs, type RealtimePort } from "./realtime";
import type {
  ActivitySnapshot,
  Bootstrap,
  ManualStatus,
  TaskChangedMessage,
  Teammate,
  TeammateStatus,
  TeammateTask,
} from "./types";

export const PRESENCE_STALE_MS = 90_000;

// A load failing with one of these means the session is gone: the core has
// wiped it, or a sign-out happened behind this view's back ("not paired").
const SIGNED_OUT_TEXTS = ["session_expired", "not signed in", "not paired"];

export const signedOutByLoad = (error: string) => SIGNED_OUT_TEXTS.some((t) => error.includes(t));

const MANUAL: readonly string[] = ["focus", "away", "meeting"];

export function statusRank(status: string): number {
  switch (status) {
    case "online":
      return 0;
    case "meeting":
      return 1;
    case "focus":
      return 2;
    case "away":
      return 3;
    case "offline":
      return 4;
    default:
      return 5;
  }
}

/** Milliseconds since the epoch, or 0 for a missing or unreadable time. */
export function isoMs(iso: string | null | undefined): number {
  if (!iso) return 0;
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
}

export interface PresenceOptions {
  /** Prefix of the console warnings: "[tray]" or "[widget]". */
  logPrefix?: string;
  realtime?: RealtimePort;
  /** Wall clock in ms; read at every use, so the page's own clock decides. */
  wallClock?: () => number;
  /** Re-seed the core's counters when the user's own task changes elsewhere (the popover does). */
  reseedOnOwnTaskChange?: boolean;
  /** Receives each `session_activity` read at the end of a re-seed (a hidden view's at its next show). */
  onActivity?: (a: ActivitySnapshot) => void;
  /** Runs after each successful snapshot load (the popover clears its error line). */
  onLoaded?: () => void;
  /** Gets the error text of each failed snapshot load. */
  onLoadFailed?: (error: string) => void;
  locale?: LocaleStore;
}

export type PresenceStore = ReturnType<typeof createPresenceStore>;

export function createPresenceStore(options: PresenceOptions = {}) {
  return createRoot((dispose) => presenceStore(options, dispose));
}

function presenceStore(options: PresenceOptions, dispose: () => void) {
  const prefix = options.logPrefix ?? "[tray]";
  const port = options.realtime ?? realtimeJs();
  const wall = options.wallClock ?? (() => Date.now());
  const locale = options.locale ?? defaultLocaleStore;

  const [boot, setBootSignal] = createSignal<Bootstrap | null>(null);
  const [online, setOnline] = createSignal(true);
  const [onlineHydrated, setOnlineHydrated] = createSignal(false);
  const [manualStatus, setManualStatus] = createSignal<ManualStatus | null>(null);
  const [awayReason, setAwayReason] = createSignal<string | null>(null);
  const [now, setNow] = createSignal(wall());
  const offlineSeenAtByUser = new Map<string, number>();

  const warn = (what: string, e: unknown) => console.warn(`${prefix} ${what}`, e);
  const realtime = createTeamChannel({
    port,
    wall,
    warn,
    status: presenceStatusFromManual,
    applyTaskChange,
    applyPresenceChange,
  });

  // --- staleness

  function normalizeTeammatePresence(t: Teammate, n: number = now()): Teammate {
    const seen = isoMs(t.last_seen_at);
    const offlineAt = offlineSeenAtByUser.get(t.user_id);
    if (offlineAt !== undefined && t.status !== "offline") {
      if (seen === 0 || seen <= offlineAt) return { ...t, status: "offline" };
      offlineSeenAtByUser.delete(t.user_id);
    }
    if (t.status === "offline") return t;
    if (seen === 0 || n - seen <= PRESENCE_STALE_MS) return t;
    return { ...t, status: "offline" };
  }

  function normalizeBootstrapSnapshot(b: Bootstrap): Bootstrap {
    const at = wall();
    return { ...b, team_snapshot: (b.team_snapshot ?? []).map((t) => normalizeTeammatePresence(t, at)) };
  }

  // --- the channel follows every replacement of the snapshot

  function replaceBoot(b: Bootstrap | null) {
    setBootSignal(b);
    realtime.follow(b?.team?.id, b?.user?.id);
  }

  function presenceStatusFromManual(): TeammateStatus {
    const m = manualStatus();
    if (m === "focus" || m === "meeting" || m === "away") return m;
    return online() ? "online" : "offline";
  }

  // --- loads and reconciliation

  // The counters' re-read after a re-seed, or on another view's announcement,
  // only feeds this view's display: a hidden view takes it at its next show.
  // The announcement still goes at once, for the other view.
  const readActivity = async () => {
    const a = await shell.sessionActivity();
    options.onActivity?.(a);
  };
  const seenActivity = whenSeen(readActivity);

  async function syncActivity(b: Bootstrap) {
    try {
      const cur = b.current;
      await shell.syncActivity({
        todayActive: b.activity_today?.active_seconds ?? 0,
        todayIdle: b.activity_today?.idle_seconds ?? 0,
        taskActive: cur ? (cur.active_seconds ?? 0) : null,
        taskIdle: cur ? (cur.idle_seconds ?? 0) : null,
      });
      await seenActivity.request();
      await shell.announceActivityRefresh();
    } catch {
      // The counters keep their last values until the next re-seed.
    }
  }

  type Reading = { value: string | null } | undefined;

  async function syncOwnPresence(status: string, manual?: Reading, reason?: Reading) {
    const nextOnline = status !== "offline";
    let answer: boolean;
    try {
      answer = await shell.syncOnlineSilent(nextOnline);
    } catch {
      return;
    }
    setOnline(answer);
    setOnlineHydrated(true);
    // A refused snapshot is stale, and so is its manual status.
    if (answer !== nextOnline || manual === undefined) return;
    const m = manual.value;
    const nextManual = m !== null && MANUAL.includes(m) ? (m as ManualStatus) : null;
    setManualStatus(nextManual);
    if (reason !== undefined) {
      setAwayReason(nextManual === "away" ? reason.value : null);
    }
  }

  /** Loads the snapshot; answers whether it loaded (a failure goes to `onLoadFailed`). */
  async function loadBootstrap(): Promise<boolean> {
    let raw: Bootstrap;
    try {
      raw = await shell.fetchBootstrap();
    } catch (e) {
      options.onLoadFailed?.(String(e));
      return false;
    }
    replaceBoot(normalizeBootstrapSnapshot(raw));
    options.onLoaded?.();
    void syncActivity(boot()!);
    const loc = raw.user?.locale;
    if (isLocale(loc)) locale.sync(loc);
    const me = raw.user?.id;
    const row = me ? (raw.team_snapshot ?? []).find((t) => t.user_id === me) : undefined;
    if (row) {
      const reading = (key: "manual_status" | "away_reason"): Reading =>
        Object.prototype.hasOwnProperty.call(row, key) ? { value: row[key] ?? null } : undefined;
      void syncOwnPresence(row.status, reading("manual_status"), reading("away_reason"));
    }
    return true;
  }

  // --- broadcasts

  function applyTaskChange(msg: TaskChangedMessage) {
    const b = boot();
    if (!b) return;
    const task: TeammateTask | null =
      msg.title == null || msg.title === ""
        ? null
        : {
            provider: msg.provider ?? null,
            external_id: msg.external_id ?? null,
            external_key: msg.external_key ?? null,
            title: msg.title,
            url: msg.url ?? null,
            selected_at: msg.selected_at ?? null,
          };
    const own = msg.user_id === b.user?.id;
    const inSnapshot = b.team_snapshot.some((t) => t.user_id === msg.user_id);
    if (!own && !inSnapshot) return;
    const next: Bootstrap = {
      ...b,
      team_snapshot: b.team_snapshot.map((t) => (t.user_id === msg.user_id ? { ...t, current: task } : t)),
      ...(own ? { current: task } : {}),
    };
    replaceBoot(next);
    if (own && options.reseedOnOwnTaskChange) void syncActivity(next);
  }

  function applyPresenceChange(userId: string, status: TeammateStatus, reason: string | null) {
    const b = boot();
    if (b && userId === b.user?.id) {
      void syncOwnPresence(status);
      // A manual status set on the web is adopted and echoed before the next
      // heartbeat, which still carries the old one, clears it on the server.
      void loadBootstrap();
      return;
    }
    if (!b) return;
    const row = b.team_snapshot.find((t) => t.user_id === userId);
    if (!row) return;
    if (status === "offline") offlineSeenAtByUser.set(userId, wall());
    else offlineSeenAtByUser.delete(userId);
    const nextReason = status === "away" ? reason : null;
    if (row.status === status && (row.away_reason ?? null) === nextReason) return;
    const updated: Teammate = {
      ...row,
      status,
      away_reason: nextReason,
      ...(status === "offline" ? {} : { last_seen_at: new Date(wall()).toISOString() }),
    };
    replaceBoot({ ...b, team_snapshot: b.team_snapshot.map((t) => (t === row ? updated : t)) });
  }

  // --- derived team list

  const teammates: Accessor<Teammate[]> = createMemo(() => {
    const b = boot();
    const me = b?.user?.id;
    if (!b || !me) return [];
    const n = now();
    return b.team_snapshot
      .filter((t) => t.user_id !== me)
      .map((t) => normalizeTeammatePresence(t, n))
      .map((t, i) => ({ t, i }))
      .sort((x, y) => statusRank(x.t.status) - statusRank(y.t.status) || x.i - y.i)
      .map((x) => x.t);
  });
  const onlineCount = createMemo(() => teammates().filter((t) => t.status === "online").length);

  // --- pushes into the core and onto the channel

  createEffect(() => {
    const m = manualStatus();
    const r = awayReason();
    if (m !== "away" && r !== null) {
      // Clearing re-runs this push with the reason gone.
      setAwayReason(null);
      return;
    }
    shell.setManualStatus(m, m === "away" ? r : null).catch(() => {});
  });

  createEffect(
    on([manualStatus, online], () => {
      if (realtime.ids() && onlineHydrated()) realtime.track();
    }, { defer: true }),
  );

  return {
    boot,
    online,
    setOnline,
    onlineHydrated,
    setOnlineHydrated,
    manualStatus,
    setManualStatus,
    awayReason,
    setAwayReason,
    now,
    /** Advances the view's clock to the wall clock. */
    tick: () => setNow(wall()),
    teammates,
    onlineCount,
    loadBootstrap,
    /** Drops the snapshot (sign-out); the channel closes with it. */
    clear: () => replaceBoot(null),
    syncActivity,
    /** Re-reads the counters into the view now; a failure keeps the last values. */
    refreshActivity: () => readActivity().catch(() => {}),
    /** Re-reads the counters into the view now, or at its next show while hidden; never fails. */
    refreshActivityWhenSeen: () => Promise.resolve(seenActivity.request()).catch(() => {}),
    syncOwnPresence,
    presenceStatusFromManual,
    applyTaskChange,
    applyPresenceChange,
    normalizeTeammatePresence,
    normalizeBootstrapSnapshot,
    openRealtimeChannel: realtime.openRealtimeChannel,
    closeRealtimeChannel: realtime.closeRealtimeChannel,
    scheduleRealtimeRefresh: realtime.scheduleRealtimeRefresh,
    refreshRealtimeAuth: realtime.refreshRealtimeAuth,
    /** Whether a channel is open, and for which ids. */
    channelIds: realtime.ids,
    dispose() {
      seenActivity.cancel();
      realtime.closeRealtimeChannel();
      dispose();
    },
  };
}
