// The popover's current-task section: the task with its stop actions, the
// paused prompt or the task's activity line, and the picker floating over
// the sections below it, so opening it never changes the popover's height.
import { createSignal, Show } from "solid-js";
import { LiveDot } from "../components/Blink";
import { fmtDuration } from "../lib/format";
import { fmtElapsed } from "../presence";
import { createTaskPicker } from "../tasks/picker";
import { IssueKey, pausedPromptText, pausedText, resumeText, StopChoicePanel, StopControls, TaskPickerList } from "../tasks/TaskPicker";
import { hasTask, isTracker, type AssignedTask, type CurrentTask } from "../tasks/types";
import type { TrayStore } from "./store";

export function TrayTasks(props: { store: TrayStore }) {
  const s = props.store;
  const p = s.presence;
  const d = () => s.locale.dict.desktop;
  // The stop actions' own flag, on top of the view's (a sign-out in flight).
  const [stopping, setStopping] = createSignal(false);
  const current = () => (p.boot()?.current ?? null) as CurrentTask | null;
  const task = () => (hasTask(current()) ? current() : null);
  const picker = createTaskPicker({
    variant: "tray",
    current,
    tasks: () => (p.boot()?.tasks ?? []) as AssignedTask[],
    reload: () => s.loadBootstrap(),
    busy: () => s.busy() || stopping(),
    setBusy: setStopping,
    setErr: s.setErr,
  });

  return (
    <section class="section tray-task">
      <h2 class="section-head">
        {d().currentlyOn}
        <Show when={task()}>
          {(t) => (
            <Show when={!t().paused_at} fallback={<span class="task-pill task-pill-paused">{pausedText()}</span>}>
              <Show when={t().selected_at}>
                <span class="tray-task-live">
                  <LiveDot />
                  {fmtElapsed(t().selected_at, p.now(), s.locale.dict)} {d().onThisTaskSuffix}
                </span>
              </Show>
            </Show>
          )}
        </Show>
      </h2>
      <Show when={task()} fallback={<p class="tray-task-none">{d().noTaskSelected}</p>}>
        {(t) => (
          <>
            <div class="tray-task-line">
              <Show when={t().external_key}>
                {(k) => <IssueKey key={k()} url={t().url} open={picker.openTaskUrl} />}
              </Show>
              <span class="tray-task-title">{t().title}</span>
              <Show
                when={isTracker(t().provider)}
                fallback={
                  <button
                    type="button"
                    class="tray-task-clear"
                    title={d().clearCurrent}
                    aria-label={d().clearCurrent}
                    disabled={picker.busy()}
                    onClick={() => void picker.stop()}
                  >
                    ×
                  </button>
                }
              >
                <StopControls picker={picker} align="right" />
              </Show>
            </div>
            <Show
              when={picker.stopChoice()}
              fallback={
                <Show
                  when={t().paused_at}
                  fallback={
                    <Show when={s.activity()?.task_present}>
                      <div class="tray-task-activity">
                        <span class="dot-green" />
                        {d().sessionActive} {fmtDuration(s.activity()!.task_active_seconds)}
                        <span class="dot-amber" />
                        {d().sessionIdle} {fmtDuration(s.activity()!.task_idle_seconds)}
                      </div>
                    </Show>
                  }
                >
                  <div class="tray-paused" data-no-drag>
                    <span>{pausedPromptText()}</span>
                    <button type="button" class="btn-sm btn-primary" disabled={picker.busy()} onClick={() => void picker.resumePaused()}>
                      {resumeText()}
                    </button>
                    <button type="button" class="btn-sm" disabled={picker.busy()} onClick={() => void picker.stop()}>
                      {d().awayReturnDiscard}
                    </button>
                  </div>
                </Show>
              }
            >
              <StopChoicePanel picker={picker} />
            </Show>
          </>
        )}
      </Show>
      <div class="tray-picker-anchor">
        <button type="button" class="tray-picker-toggle" aria-expanded={picker.pickerOpen()} onClick={picker.togglePicker}>
          {task() ? d().changeTask : d().pickATask}
        </button>
        <Show when={picker.pickerOpen()}>
          <TaskPickerList picker={picker} class="tray-picker" />
        </Show>
      </div>
    </section>
  );
}
