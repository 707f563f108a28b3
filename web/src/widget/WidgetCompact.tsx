// The floating widget: one 42 px capsule with the user's status, the task
// and its elapsed time and the team's active members, the task and team
// panels below it, and the away-return and paused prompts. It shows no error
// text anywhere: failures go to the console only.
import { createEffect, createMemo, createSignal, For, Index, on, onCleanup, onMount, Show } from "solid-js";
import { format } from "@corvane/i18n";
import { LiveDot } from "../components/Blink";
import { i18n } from "../lib/i18n";
import { emit, hide, invoke, listen } from "../lib/shell";
import { createPresenceStore, fmtElapsed, statusRank, type ActivitySnapshot, type Teammate } from "../presence";
import { createTaskPicker } from "../tasks/picker";
import { IssueKey, pausedPromptText, pausedText, resumeText, StopChoicePanel, StopControls, TaskPickerList } from "../tasks/TaskPicker";
import { hasTask, isTracker, type AssignedTask, type CurrentTask } from "../tasks/types";
import { activeShare, fmtDuration, initials } from "../tray/store";
import { dotStyle, memberName, taskLabel, teammateStatusLabel } from "./labels";
import { resizeToContent, startResize } from "./sizing";
import "./widget.css";

export const POLL_MS = 15_000;
export const CLOCK_MS = 30_000;
const CAPSULE_DOTS = 4;

/** A load failure that means the session is gone; "not paired" is what a
 * sign-out elsewhere leaves behind (the team id is wiped with the session). */
export const isSignOutText = (e: string) =>
  e.includes("session_expired") || e.includes("not signed in") || e.includes("not paired");

export function WidgetCompact() {
  const [activity, setActivity] = createSignal<ActivitySnapshot | null>(null);
  const [teamPanelOpen, setTeamPanelOpen] = createSignal(false);
  const [taskPanelOpen, setTaskPanelOpen] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [tasksOverride, setTasksOverride] = createSignal<AssignedTask[] | null>(null);

  const presence = createPresenceStore({
    logPrefix: "[widget]",
    reseedOnOwnTaskChange: false,
    onActivity: setActivity,
    onLoaded: () => setTasksOverride(null),
    onLoadFailed: (e) => {
      if (!isSignOutText(e)) return;
      // Hidden through the window itself: the stored visibility stays, so the
      // next sign-in shows the widget again.
      presence.clear();
      hide().catch(() => {});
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

  const awayPromptOpen = () => !!task()?.away_since;
  const pausedPromptOpen = () => !!task()?.paused_at;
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

  const refreshActivity = () =>
    invoke<ActivitySnapshot>("session_activity").then(setActivity, () => {});

  async function toggleOnline() {
    const before = presence.online();
    presence.setOnline(!before);
    try {
      await invoke("set_online", { online: !before });
    } catch {
      presence.setOnline(before);
      return;
    }
    await refresh();
    await refreshActivity();
    emit("cv:activity-refresh").catch(() => {});
  }

  // --- window geometry -----------------------------------------------------

  let capsule: HTMLDivElement | undefined;
  const fit = () => {
    if (capsule) void resizeToContent(expanded(), capsule.getBoundingClientRect().height);
  };
  createEffect(on([teamPanelOpen, taskPanelOpen, awayPromptOpen, pausedPromptOpen], fit, { defer: true }));

  onMount(() => {
    void refresh();
    invoke<boolean>("is_online").then(
      (v) => {
        presence.setOnline(v !== false);
        presence.setOnlineHydrated(true);
      },
      () => presence.setOnlineHydrated(true),
    );
    void refreshActivity();
    const poll = setInterval(() => {
      void refresh();
      void refreshActivity();
    }, POLL_MS);
    const clock = setInterval(() => presence.tick(), CLOCK_MS);
    const offActivity = listen("cv:activity-refresh", () => void refreshActivity());
    const offOnline = listen<{ online?: boolean }>("cv:online-changed", (p) => {
      if (typeof p?.online === "boolean") presence.setOnline(p.online);
      presence.setOnlineHydrated(true);
    });
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    if (capsule) watch?.observe(capsule);
    onCleanup(() => {
      clearInterval(poll);
      clearInterval(clock);
      offActivity();
      offOnline();
      watch?.disconnect();
      presence.dispose();
    });
  });

  const westPress = startResize("West");
  const eastPress = startResize("East");
  const d = () => i18n.dict.desktop;
  const elapsed = (iso: string | null | undefined) => fmtElapsed(iso, presence.now(), i18n.dict);
  const teamTitle = () => format(d().widgetTeamTitle, { online: activeCount(), total: teammates().length });

  return (
    <main class="widget-frame" data-route="widget-compact" data-drag-region>
      <div class="capsule" classList={{ expanded: expanded() }} ref={capsule} data-drag-region>
        <div class="resize-handle resize-west" data-no-drag onPointerDown={westPress} onMouseDown={westPress}>
          <i />
          <i />
        </div>
        <div class="resize-handle resize-east" data-no-drag onPointerDown={eastPress} onMouseDown={eastPress}>
          <i />
          <i />
        </div>
        <div class="capsule-bar" data-drag-region>
          <div class="w-avatar" title={myStatusTitle()} aria-label={myStatusTitle()} role="img">
            {initials(presence.boot()?.user?.display_name)}
            <span
              class="w-avatar-dot"
              style={{ background: dotStyle(myStatus(), true).color, opacity: dotStyle(myStatus(), true).opacity }}
            />
          </div>
          <span class="bar-sep" />
          <button
            type="button"
            class="task-button"
            aria-label={task() ? d().changeTask : d().pickATask}
            aria-expanded={taskPanelOpen()}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={toggleTaskPanel}
          >
            <Show when={task()} fallback={<span class="task-none">{d().widgetNoTask}</span>}>
              {(t) => (
                <>
                  <Show when={t().external_key}>
                    <span class="task-chip">{t().external_key}</span>
                  </Show>
                  <span class="task-title" title={t().title ?? ""}>
                    {t().title}
                  </span>
                  <Show
                    when={!t().paused_at}
                    fallback={<span class="task-pill task-pill-paused">{pausedText()}</span>}
                  >
                    <Show when={t().selected_at}>
                      <LiveDot />
                      <span class="task-elapsed">{elapsed(t().selected_at)}</span>
                    </Show>
                  </Show>
                </>
              )}
            </Show>
            <svg class="chevron" classList={{ open: taskPanelOpen() }} width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M2 3.5 5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" />
            </svg>
          </button>
          <Show when={task()}>
            <button
              type="button"
              class="w-icon-btn clear-btn"
              title={d().clearCurrent}
              aria-label={d().clearCurrent}
              disabled={busy()}
              onClick={() => void picker.stop()}
            >
              <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
                <circle cx="7" cy="7" r="5.5" fill="none" stroke="currentColor" stroke-width="1.3" />
                <path d="M3.2 10.8 10.8 3.2" stroke="currentColor" stroke-width="1.3" />
              </svg>
            </button>
          </Show>
          <span class="bar-sep" />
          <button
            type="button"
            class="w-team-button"
            title={teamTitle()}
            aria-label={d().widgetTeamToggleAria}
            aria-expanded={teamPanelOpen()}
            disabled={teammates().length === 0}
            onClick={toggleTeamPanel}
          >
            {/* By place, not by row: every broadcast or poll hands the changed
                teammate a new row, and a dot made anew each time costs the page
                process memory that it keeps. The dots stay; only their colour changes. */}
            <Index each={teammates().slice(0, CAPSULE_DOTS)}>
              {(t) => <span class="w-team-dot" style={{ background: dotStyle(t().status).color, opacity: dotStyle(t().status).opacity }} />}
            </Index>
            <Show when={teammates().length > 0} fallback={<span class="w-team-solo">{d().widgetSolo}</span>}>
              <span class="w-team-count">
                {activeCount()}/{teammates().length}
              </span>
              <svg class="chevron" classList={{ open: teamPanelOpen() }} width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
                <path d="M2 3.5 5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" />
              </svg>
            </Show>
          </button>
          <button
            type="button"
            class="w-icon-btn hide-btn"
            title={d().widgetHide}
            aria-label={d().widgetHide}
            onClick={() => invoke("hide_window", { label: "widget-compact" }).catch(() => {})}
          >
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M2.5 2.5 9.5 9.5M9.5 2.5 2.5 9.5" stroke="currentColor" stroke-width="1.4" />
            </svg>
          </button>
        </div>

        <Show when={awayPromptOpen() && task()}>
          {(t) => (
            <div class="strip away-strip" data-no-drag>
              <span class="strip-text" title={t().title ?? ""}>
                {format(d().awayReturnTitle, { task: t().external_key ?? t().title ?? "" })}
              </span>
              <button type="button" class="strip-btn strip-primary" disabled={busy()} onClick={() => void picker.resumeAway(true)}>
                {d().awayReturnKeep}
              </button>
              <button type="button" class="strip-btn" disabled={busy()} onClick={() => void picker.resumeAway(false)}>
                {d().awayReturnDiscard}
              </button>
            </div>
          )}
        </Show>
        <Show when={pausedPromptOpen()}>
          <div class="strip paused-strip" data-no-drag>
            <span class="strip-text">{pausedPromptText()}</span>
            <button type="button" class="strip-btn strip-primary" disabled={busy()} onClick={() => void picker.resumePaused()}>
              {resumeText()}
            </button>
            <button type="button" class="strip-btn" disabled={busy()} onClick={() => void picker.stop()}>
              {d().awayReturnDiscard}
            </button>
          </div>
        </Show>

        <Show when={taskPanelOpen()}>
          <div class="w-panel task-panel" data-no-drag>
            <Show when={task()}>
              {(t) => (
                <section class="w-panel-section current-task">
                  <div class="w-panel-heading">{d().currentlyOn}</div>
                  <div class="current-line">
                    <Show when={t().external_key}>
                      {(k) => (
                        <Show when={t().url} fallback={<span class="task-key">{k()}</span>}>
                          <button
                            type="button"
                            class="task-key task-key-link"
                            title={format(d().openIssue, { key: k() })}
                            onClick={() => picker.openTaskUrl(t().url)}
                          >
                            {k()}
                          </button>
                        </Show>
                      )}
                    </Show>
                    <span class="current-title">{t().title}</span>
                  </div>
                  <Show when={isTracker(t().provider) && !t().paused_at}>
                    <Show when={picker.stopChoice()} fallback={<StopControls picker={picker} align="left" />}>
                      <StopChoicePanel picker={picker} />
                    </Show>
                  </Show>
                </section>
              )}
            </Show>
            <div class="online-row">
              <span class="online-label">{presence.online() ? d().online : d().offline}</span>
              <button
                type="button"
                role="switch"
                class="w-switch"
                aria-checked={presence.online()}
                aria-label={presence.online() ? d().onlineSwitchOn : d().onlineSwitchOff}
                disabled={!presence.onlineHydrated()}
                onClick={() => void toggleOnline()}
              >
                <span class="w-switch-thumb" />
              </button>
            </div>
            <Show when={presence.online() && activity()}>
              {(a) => (
                <div class="w-activity">
                  <div class="w-activity-cols">
                    <ActivityColumn label={d().sessionActivityLabel} active={a().active_seconds} idle={a().idle_seconds} />
                    <span class="w-activity-divider" />
                    <ActivityColumn label={d().sessionToday} active={a().today_active_seconds} idle={a().today_idle_seconds} />
                  </div>
                  <Show when={a().task_present}>
                    <div class="w-activity-task">
                      <span class="w-activity-label">{d().sessionTaskActivity}</span>
                      <span class="dot-green" />
                      {fmtDuration(a().task_active_seconds)}
                      <span class="dot-amber" />
                      {fmtDuration(a().task_idle_seconds)}
                    </div>
                  </Show>
                </div>
              )}
            </Show>
            <TaskPickerList picker={picker} class="widget-picker" />
          </div>
        </Show>

        <Show when={teamPanelOpen()}>
          <div class="w-panel team-panel" data-no-drag>
            <Show when={activeTeammates().length > 0} fallback={<div class="w-panel-empty">{d().widgetNoOnline}</div>}>
              <For each={activeTeammates()}>
                {(t) => (
                  <div class="member">
                    <span class="w-team-dot" style={{ background: dotStyle(t.status).color, opacity: dotStyle(t.status).opacity }} />
                    <div class="member-main">
                      <div class="member-head">
                        <span class="member-name">{memberName(t)}</span>
                        <span class="member-status">
                          {teammateStatusLabel(t.status, t.status === "away" ? t.away_reason : null, i18n.dict)}
                        </span>
                      </div>
                      <div class="member-task" title={taskLabel(t, i18n.dict)}>
                        <Show when={t.current?.external_key}>
                          {(k) => <IssueKey key={k()} url={t.current?.url} open={picker.openTaskUrl} />}
                        </Show>
                        <span class="member-task-title">{taskLabel(t, i18n.dict)}</span>
                      </div>
                    </div>
                    <Show when={t.current?.paused_at} fallback={<span class="member-time">{elapsed(t.current?.selected_at)}</span>}>
                      <span class="member-paused">{pausedText()}</span>
                    </Show>
                  </div>
                )}
              </For>
            </Show>
          </div>
        </Show>
      </div>
    </main>
  );
}

function ActivityColumn(props: { label: string; active: number; idle: number }) {
  const share = () => activeShare(props.active, props.idle);
  return (
    <div class="w-activity-col">
      <div class="w-activity-head">
        <span class="w-activity-label">{props.label}</span>
        <span class="w-activity-share">{share()}%</span>
      </div>
      <div class="w-activity-bar">
        <span style={{ width: `${share()}%` }} />
      </div>
      <div class="w-activity-times">
        <span class="dot-green" />
        {fmtDuration(props.active)}
        <span class="dot-amber" />
        {fmtDuration(props.idle)}
      </div>
    </div>
  );
}
