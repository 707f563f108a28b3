// The widget's state and actions: its own presence store and task picker,
// the task and team panels, the away-return and paused prompts, the online
// switch, the timers and the window's fit to its capsule. WidgetCompact.tsx
// only renders what is here.
import { createEffect, createMemo, createRoot, createSignal, on } from "solid-js";
import { i18n } from "../lib/i18n";
import * as shell from "../lib/shell";
import { everyWhileVisible } from "../lib/visible";
import { createPresenceStore, signedOutByLoad, statusRank, type ActivitySnapshot, type PresenceOptions, type Teammate } from "../presence";
import { createTaskPicker } from "../tasks/picker";
import { hasTask, type AssignedTask, type CurrentTask } from "../tasks/types";
import { teammateStatusLabel } from "./labels";
import { resizeToContent, targetHeight, type FitMemory } from "./sizing";

export const POLL_MS = 15_000;
export const CLOCK_MS = 30_000;

export interface WidgetOptions {
  presence?: PresenceOptions;
}

export type WidgetStore = ReturnType<typeof createWidgetStore>;

export function createWidgetStore(options: WidgetOptions = {}) {
  return createRoot((dispose) => widgetStore(options, dispose));
}

function widgetStore(options: WidgetOptions, disposeRoot: () => void) {
  const [activity, setActivity] = createSignal<ActivitySnapshot | null>(null);
  const [teamPanelOpen, setTeamPanelOpen] = createSignal(false);
  const [taskPanelOpen, setTaskPanelOpen] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [tasksOverride, setTasksOverride] = createSignal<AssignedTask[] | null>(null);

  const presence = createPresenceStore({
    logPrefix: "[widget]",
    reseedOnOwnTaskChange: false,
    ...options.presence,
    onActivity: setActivity,
    onLoaded: () => setTasksOverride(null),
    onLoadFailed: (e) => {
      if (!signedOutByLoad(e)) return;
      // Hidden through the window itself: the stored visibility stays, so the
      // next sign-in shows the widget again.
      presence.clear();
      shell.hide().catch(() => {});
    },
  });
  const refresh = () => presence.loadBootstrap();

  const current = () => (presence.boot()?.current ?? null) as CurrentTask | null;
  const task = () => (hasTask(current()) ? current() : null);
  const picker = createTaskPicker({
    variant: "widget",
    current,
    tasks: () => tasksOverride() ?? ((presence.boot()?.tasks ?? []) as AssignedTask[]),
    replaceTasks: setTasksOverride,
    reload: refresh,
    busy,
    setBusy,
    close: () => closeTaskPanel(),
  });

  // In snapshot order, the user's own row left out, staleness at the view's clock.
  const teammates = createMemo<Teammate[]>(() => {
    const b = presence.boot();
    const me = b?.user?.id;
    if (!b || !me) return [];
    const n = presence.now();
    return b.team_snapshot.filter((t) => t.user_id !== me).map((t) => presence.normalizeTeammatePresence(t, n));
  });
  const activeTeammates = createMemo(() =>
    teammates()
      .filter((t) => t.status !== "offline")
      .map((t, i) => ({ t, i }))
      .sort((a, b) => statusRank(a.t.status) - statusRank(b.t.status) || a.i - b.i)
      .map((x) => x.t),
  );
  const activeCount = () => activeTeammates().length;
  const myStatus = () =>
    presence.onlineHydrated() || presence.boot() !== null ? presence.presenceStatusFromManual() : "offline";
  const myStatusTitle = () =>
    teammateStatusLabel(myStatus(), presence.manualStatus() === "away" ? presence.awayReason() : null, i18n.dict);

  // Memos: every reload makes a new snapshot, and what follows these (the
  // window's fit among them) should hear only of a prompt that opens or closes.
  const awayPromptOpen = createMemo(() => !!task()?.away_since);
  const pausedPromptOpen = createMemo(() => !!task()?.paused_at);
  const expanded = () => teamPanelOpen() || taskPanelOpen() || awayPromptOpen() || pausedPromptOpen();

  // The team panel has nothing to show once the team is gone.
  createEffect(() => {
    if (teammates().length === 0) setTeamPanelOpen(false);
  });

  function openTaskPanel() {
    setTeamPanelOpen(false);
    picker.resetSearch();
    setTaskPanelOpen(true);
    void picker.loadLists();
  }
  function closeTaskPanel() {
    setTeamPanelOpen(false);
    picker.resetSearch();
    setTaskPanelOpen(false);
  }
  const toggleTaskPanel = () => (taskPanelOpen() ? closeTaskPanel() : openTaskPanel());
  function toggleTeamPanel() {
    if (teammates().length === 0) return;
    setTaskPanelOpen(false);
    setTeamPanelOpen(!teamPanelOpen());
  }

  const refreshActivity = () => presence.refreshActivity();

  async function toggleOnline() {
    const before = presence.online();
    presence.setOnline(!before);
    try {
      await shell.setOnline(!before);
    } catch {
      presence.setOnline(before);
      return;
    }
    await refresh();
    await refreshActivity();
    shell.announceActivityRefresh().catch(() => {});
  }

  // --- window geometry -----------------------------------------------------

  let capsule: HTMLElement | undefined;
  const fitMemory: FitMemory = {};
  const fit = () => {
    if (capsule) void resizeToContent(expanded(), capsule.getBoundingClientRect().height, undefined, fitMemory);
  };
  createEffect(on([teamPanelOpen, taskPanelOpen, awayPromptOpen, pausedPromptOpen], fit, { defer: true }));
  // The window against the capsule, read in the page: a fit that lost a race
  // with another is caught at the next refresh, and a window that holds the
  // capsule costs the refresh no call to the core.
  const misfit = () =>
    !!capsule && targetHeight(expanded(), capsule.getBoundingClientRect().height) !== window.innerHeight;

  let stop = () => {};

  /** The view's mount: the first loads, the timers and listeners, and the capsule watched. */
  function start(el: HTMLElement | undefined) {
    capsule = el;
    void refresh();
    shell.isOnline().then(
      (v) => {
        presence.setOnline(v !== false);
        presence.setOnlineHydrated(true);
      },
      () => presence.setOnlineHydrated(true),
    );
    void refreshActivity();
    // The widget's own refreshes wait while it is hidden; the popover's poll
    // keeps the core in line with the server meanwhile.
    const stopPoll = everyWhileVisible(() => {
      void refresh();
      void presence.refreshActivityWhenSeen();
      if (misfit()) fit();
    }, POLL_MS);
    const stopClock = everyWhileVisible(() => presence.tick(), CLOCK_MS);
    const offActivity = shell.onActivityRefresh(() => void presence.refreshActivityWhenSeen());
    const offOnline = shell.onOnlineChanged((p) => {
      if (typeof p?.online === "boolean") presence.setOnline(p.online);
      presence.setOnlineHydrated(true);
    });
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    if (capsule) watch?.observe(capsule);
    // Sizes asked for in quick succession can land out of order; a window
    // that lands at any height but the capsule's is fitted again.
    window.addEventListener("resize", fit);
    stop = () => {
      stopPoll();
      stopClock();
      offActivity();
      offOnline();
      watch?.disconnect();
      window.removeEventListener("resize", fit);
    };
  }

  const hideWidget = () => shell.hideWindow("widget-compact").catch(() => {});

  return {
    presence,
    picker,
    activity,
    busy,
    task,
    teammates,
    activeTeammates,
    activeCount,
    myStatus,
    myStatusTitle,
    teamPanelOpen,
    taskPanelOpen,
    awayPromptOpen,
    pausedPromptOpen,
    expanded,
    toggleTaskPanel,
    toggleTeamPanel,
    toggleOnline,
    hideWidget,
    start,
    dispose() {
      stop();
      stop = () => {};
      presence.dispose();
      disposeRoot();
    },
  };
}
