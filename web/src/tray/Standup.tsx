import { Show } from "solid-js";
import { Spinner } from "../components/Blink";
import { Icon } from "../components/Icon";
import type { TrayStore } from "./store";

/** The daily standup, over the whole frame. */
export function Standup(props: { store: TrayStore }) {
  const s = props.store;
  const d = () => s.locale.dict.desktop;
  const area = (field: "yesterday" | "today" | "blockers", caption: string, rows: number, placeholder: string, value: () => string) => (
    <label class="field standup-field">
      <span class="standup-caption">{caption}</span>
      <textarea
        name={field}
        rows={rows}
        placeholder={placeholder}
        value={value()}
        onInput={(e) => s.editStandup(field, e.currentTarget.value)}
      />
    </label>
  );
  return (
    <div class="standup" role="dialog" aria-label={d().standupTitle}>
      <header class="standup-head">
        <button class="icon-btn standup-back" aria-label={d().standupBack} title={d().standupBack} onClick={() => s.setStandupOpen(false)}>
          <Icon name="back" />
        </button>
        <h1 class="standup-title">{d().standupTitle}</h1>
      </header>
      <Show
        when={!s.standupLoading()}
        fallback={
          <div class="loading-state standup-loading" role="status">
            <Spinner />
            <span>{d().loading}</span>
          </div>
        }
      >
        <div class="standup-body">
          <Show when={s.standupSuggestion() !== ""}>
            <button class="link-btn accent standup-suggest" onClick={() => s.takeSuggestion()}>
              {d().standupSuggest}
            </button>
          </Show>
          {area("yesterday", d().standupYesterday, 4, d().standupYesterdayPlaceholder, s.standupYesterday)}
          {area("today", d().standupToday, 4, d().standupTodayPlaceholder, s.standupToday)}
          {area("blockers", d().standupBlockers, 2, d().standupBlockersPlaceholder, s.standupBlockers)}
          <button class="primary wide standup-save" disabled={s.standupBusy()} onClick={() => void s.saveStandupNow()}>
            {s.standupBusy() ? d().standupSaving : s.standupSaved() ? d().standupSaved : d().standupSave}
          </button>
          <Show when={s.standupErr()}>
            <p class="err-line standup-err">{s.standupErr()}</p>
          </Show>
        </div>
      </Show>
    </div>
  );
}
