// The picker's input and lists, and the stop controls under the current
// task; the popover and the widget both show these, each on its own store.
import { For, Show, type JSX } from "solid-js";
import { format } from "@corvane/i18n";
import { i18n } from "../lib/i18n";
import type { TaskPicker } from "./picker";
import "./tasks.css";
import { hasTask, isTracker, rowIdentity, type AssignedTask, type SuggestedTask, type TaskSearchResult } from "./types";

// Keys the dictionaries leave out on purpose: these literals show in every locale.
const dictText = (key: string, literal: string) =>
  ((i18n.dict.desktop as unknown as Record<string, unknown>)[key] as string | undefined) ?? literal;
export const pausedText = () => dictText("taskPaused", "paused");
export const pausedPromptText = () => dictText("taskPausedPrompt", "Paused while you were away");
export const resumeText = () => dictText("taskPausedResume", "Resume");

/** An issue key: a link into the tracker when the task has a URL, else a pill. */
export function IssueKey(props: { key: string; url: string | null | undefined; open: (url: string) => void }) {
  const activate = (e: Event) => {
    e.preventDefault();
    e.stopPropagation();
    if (props.url) props.open(props.url);
  };
  return (
    <Show when={props.url} fallback={<span class="task-key">{props.key}</span>}>
      <span
        class="task-key task-key-link"
        role="link"
        tabIndex={0}
        title={format(i18n.dict.desktop.openIssue, { key: props.key })}
        onClick={activate}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") activate(e);
        }}
      >
        {props.key}
      </span>
    </Show>
  );
}

function Row(props: {
  picker: TaskPicker;
  identity: string;
  keyText: string | null;
  url: string | null;
  title: string;
  pill?: JSX.Element;
  onPick: () => void;
}) {
  const busy = () => props.picker.switching() === props.identity;
  return (
    <button type="button" class="picker-row" disabled={busy()} onClick={props.onPick} data-row={props.identity}>
      <Show when={props.keyText}>
        {(k) => <IssueKey key={k()} url={props.url} open={props.picker.openTaskUrl} />}
      </Show>
      <span class="picker-title">{props.title}</span>
      {props.pill}
      <Show when={busy()}>
        <span class="picker-pending">…</span>
      </Show>
    </button>
  );
}

function SearchSection(props: { picker: TaskPicker }) {
  const p = props.picker;
  const d = () => i18n.dict.desktop;
  const q = () => p.searchQuery().trim();
  return (
    <>
      <Show when={p.searchPartial()}>
        <div class="picker-note">{d().searchPartial}</div>
      </Show>
      <Show when={p.pendingAssign()}>
        {(row) => (
          <div class="assign-prompt" role="group">
            <div class="assign-text">{format(d().assignPrompt, { title: row().title })}</div>
            <div class="assign-actions">
              <button type="button" class="btn btn-primary btn-sm" disabled={p.switching() !== null} onClick={() => p.answerAssign(true)}>
                {d().assignAndTrack}
              </button>
              <button type="button" class="btn btn-sm" disabled={p.switching() !== null} onClick={() => p.answerAssign(false)}>
                {d().justTrack}
              </button>
              <button type="button" class="btn btn-sm btn-ghost" disabled={p.switching() !== null} onClick={() => p.setPendingAssign(null)}>
                {d().assignCancel}
              </button>
            </div>
          </div>
        )}
      </Show>
      <div class="picker-label">{p.searching() && p.searchResults() === null ? d().searching : d().searchResults}</div>
      <For each={p.searchResults() ?? []}>
        {(hit: TaskSearchResult) => (
          <Row
            picker={p}
            identity={rowIdentity(hit)}
            keyText={hit.external_key}
            url={hit.url}
            title={hit.title}
            pill={
              hit.provider !== "manual" && !hit.assigned_to_me ? <span class="task-pill task-pill-warn">{d().notYours}</span> : undefined
            }
            onPick={() => p.pickHit(hit)}
          />
        )}
      </For>
      <button type="button" class="picker-row picker-create" disabled={p.creatingManual()} onClick={() => void p.createManual()}>
        <span class="picker-plus">+</span>
        <span class="picker-title">{format(d().createCustom, { query: q() })}</span>
        <Show when={p.creatingManual()}>
          <span class="picker-pending">…</span>
        </Show>
      </button>
    </>
  );
}

function ListsSection(props: { picker: TaskPicker }) {
  const p = props.picker;
  const d = () => i18n.dict.desktop;
  const widget = p.variant === "widget";
  return (
    <>
      <Show when={p.loadingSuggestions()}>
        <div class="picker-label">{d().loadingSuggestions}</div>
      </Show>
      <Show when={(p.suggested() ?? []).length > 0}>
        <div class="picker-label">{d().suggested}</div>
        <For each={p.suggested() ?? []}>
          {(s: SuggestedTask) => (
            <Row
              picker={p}
              identity={s.id}
              keyText={s.external_key}
              url={s.url}
              title={s.title}
              pill={
                widget ? undefined : s.reason === "recurrent" ? (
                  <span class="task-pill task-pill-accent">{d().reasonFrequent}</span>
                ) : (
                  <span class="task-pill">{d().reasonAssigned}</span>
                )
              }
              onPick={() => p.pickListed(s)}
            />
          )}
        </For>
      </Show>
      <Show when={p.extras().length > 0}>
        <div class="picker-label">{d().allAssigned}</div>
        <For each={p.extras()}>
          {(t: AssignedTask) => (
            <Row
              picker={p}
              identity={t.id}
              keyText={t.external_key}
              url={t.url}
              title={t.title ?? d().untitled}
              onPick={() => p.pickListed(t)}
            />
          )}
        </For>
      </Show>
      <Show when={p.showEmptyHint()}>
        <div class="picker-note">{d().noTasksHint}</div>
      </Show>
    </>
  );
}

/** The input and the list under it. */
export function TaskPickerList(props: { picker: TaskPicker; class?: string }) {
  const p = props.picker;
  const d = () => i18n.dict.desktop;
  return (
    <div class={`picker ${props.class ?? ""}`} data-no-drag>
      <form
        class="picker-input-row"
        onSubmit={(e) => {
          e.preventDefault();
          p.submit();
        }}
      >
        <input
          class="input picker-input"
          type="text"
          maxLength={140}
          placeholder={d().searchPlaceholder}
          aria-label={d().searchPlaceholder}
          value={p.searchQuery()}
          disabled={p.creatingManual()}
          onInput={(e) => p.setQuery(e.currentTarget.value)}
        />
        <button
          type="button"
          class="picker-add"
          aria-label={d().manualSubmitAria}
          title={d().manualSubmitAria}
          disabled={p.creatingManual() || p.searchQuery().trim() === ""}
          onClick={() => void p.createManual()}
        >
          {p.creatingManual() ? "…" : "+"}
        </button>
      </form>
      <div class="picker-list">
        <Show when={p.searchQuery().trim() !== ""} fallback={<ListsSection picker={p} />}>
          <SearchSection picker={p} />
        </Show>
      </div>
    </div>
  );
}

/** "Done", the caret with "Pause for later", and the stop choice when open. */
export function StopControls(props: { picker: TaskPicker; align?: "left" | "right" }) {
  const p = props.picker;
  const d = () => i18n.dict.desktop;
  return (
    <Show when={hasTask(p.current()) && isTracker(p.current()?.provider)}>
      <div class="stop-controls" data-no-drag>
        <div class="stop-split">
          <button type="button" class="btn btn-sm stop-done" title={d().taskDone} disabled={p.busy()} onClick={p.done}>
            {d().taskDone}
          </button>
          <button
            type="button"
            class="btn btn-sm stop-caret"
            aria-label={d().moreTaskActions}
            title={d().moreTaskActions}
            aria-haspopup="menu"
            aria-expanded={p.stopMenuOpen()}
            disabled={p.busy()}
            onClick={() => p.setStopMenuOpen(!p.stopMenuOpen())}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M2 3.5 5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" />
            </svg>
          </button>
          <Show when={p.stopMenuOpen()}>
            <div class={`stop-menu stop-menu-${props.align ?? "right"}`} role="menu">
              <button type="button" role="menuitem" disabled={p.busy()} onClick={() => void p.pauseForLater()}>
                {d().taskPauseForLater}
              </button>
            </div>
          </Show>
        </div>
      </div>
    </Show>
  );
}

/** The open stop choice: back, move to, leave as is, cancel. */
export function StopChoicePanel(props: { picker: TaskPicker }) {
  const p = props.picker;
  const d = () => i18n.dict.desktop;
  return (
    <Show when={p.stopChoice()}>
      {(c) => (
        <div class="stop-choice" role="group" data-no-drag>
          <div class="stop-choice-title">
            {c().taskKey ? format(d().stopChoiceTitle, { key: c().taskKey }) : d().stopChoiceTitleGeneric}
          </div>
          <div class="stop-choice-actions">
            <Show when={c().prevStatus}>
              {(s) => (
                <button type="button" class="btn btn-sm" disabled={p.busy()} onClick={() => void p.stop("revert")}>
                  {format(d().stopChoiceBack, { status: s() })}
                </button>
              )}
            </Show>
            <Show when={c().stopStatus}>
              {(s) => (
                <button type="button" class="btn btn-sm btn-primary" disabled={p.busy()} onClick={() => void p.stop("stop_status")}>
                  {format(d().stopChoiceMoveTo, { status: s() })}
                </button>
              )}
            </Show>
            <button type="button" class="btn btn-sm" disabled={p.busy()} onClick={() => void p.stop("none")}>
              {d().stopChoiceLeave}
            </button>
            <button type="button" class="btn btn-sm btn-ghost" disabled={p.busy()} onClick={() => p.setStopChoice(null)}>
              {d().stopChoiceCancel}
            </button>
          </div>
        </div>
      )}
    </Show>
  );
}
