import { Show } from "solid-js";
import { Spinner } from "../components/Blink";
import { Icon } from "../components/Icon";
import type { LocaleStore } from "../lib/i18n";
import type { StandupField, StandupStore } from "./standup";

/** The daily standup, over the whole frame. */
export function StandupOverlay(props: { standup: StandupStore; locale: LocaleStore }) {
  const s = props.standup;
  const d = () => props.locale.dict.desktop;
  const area = (field: StandupField, caption: string, rows: number, placeholder: string, value: () => string) => (
    <label class="field standup-field">
      <span class="standup-caption">{caption}</span>
      <textarea
        name={field}
        rows={rows}
        placeholder={placeholder}
        value={value()}
        onInput={(e) => s.edit(field, e.currentTarget.value)}
      />
    </label>
  );
  return (
    <div class="standup" role="dialog" aria-label={d().standupTitle}>
      <header class="standup-head">
        <button class="icon-btn standup-back" aria-label={d().standupBack} title={d().standupBack} onClick={() => s.setOpen(false)}>
          <Icon name="back" />
        </button>
        <h1 class="standup-title">{d().standupTitle}</h1>
      </header>
      <Show
        when={!s.loading()}
        fallback={
          <div class="loading-state standup-loading" role="status">
            <Spinner />
            <span>{d().loading}</span>
          </div>
        }
      >
        <div class="standup-body">
          <Show when={s.suggestion() !== ""}>
            <button class="link-btn accent standup-suggest" onClick={() => s.takeSuggestion()}>
              {d().standupSuggest}
            </button>
          </Show>
          {area("yesterday", d().standupYesterday, 4, d().standupYesterdayPlaceholder, s.yesterday)}
          {area("today", d().standupToday, 4, d().standupTodayPlaceholder, s.today)}
          {area("blockers", d().standupBlockers, 2, d().standupBlockersPlaceholder, s.blockers)}
          <button class="primary wide standup-save" disabled={s.busy()} onClick={() => void s.save()}>
            {s.busy() ? d().standupSaving : s.saved() ? d().standupSaved : d().standupSave}
          </button>
          <Show when={s.err()}>
            <p class="err-line standup-err">{s.err()}</p>
          </Show>
        </div>
      </Show>
    </div>
  );
}
