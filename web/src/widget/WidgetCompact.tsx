// The floating widget: one 42 px capsule with the user's status, the task
// and its elapsed time and the team's active members, the task and team
// panels below it, and the away-return and paused prompts. It shows no error
// text anywhere: failures go to the console only. The logic is in store.ts.
import { For, Index, onCleanup, onMount, Show } from "solid-js";
import { format } from "@corvane/i18n";
import { LiveDot } from "../components/Blink";
import { activeShare, fmtDuration, initials } from "../lib/format";
import { i18n } from "../lib/i18n";
import { fmtElapsed } from "../presence";
import { IssueKey, pausedPromptText, pausedText, resumeText, StopChoicePanel, StopControls, TaskPickerList } from "../tasks/TaskPicker";
import { isTracker } from "../tasks/types";
import { dotStyle, memberName, taskLabel, teammateStatusLabel } from "./labels";
import { startResize } from "./sizing";
import { createWidgetStore, type WidgetStore } from "./store";
import "./widget.css";

const CAPSULE_DOTS = 4;

export function WidgetCompact(props: { store?: WidgetStore }) {
  const s = props.store ?? createWidgetStore();
  const { presence, picker, activity, busy, task, teammates, activeTeammates, activeCount, myStatus, myStatusTitle } = s;
  const { teamPanelOpen, taskPanelOpen, awayPromptOpen, pausedPromptOpen, expanded } = s;
  const { toggleTaskPanel, toggleTeamPanel, toggleOnline } = s;
  let capsule: HTMLDivElement | undefined;
  onMount(() => s.start(capsule));
  onCleanup(() => s.dispose());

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
            onClick={() => void s.hideWidget()}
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
