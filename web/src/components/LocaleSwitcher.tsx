import { For } from "solid-js";
import { LOCALES, LOCALE_FLAGS, LOCALE_LABELS, isLocale } from "@corvane/i18n";
import { i18n } from "../lib/i18n";

// The flag shows; an invisible native drop-down over it takes the click, so
// the platform draws the menu and only this control's box leaves the
// surrounding drag region.
export function LocaleSwitcher() {
  const label = () => i18n.dict.topbarMenu.language;
  return (
    <label class="locale-switcher" title={label()} data-no-drag>
      <span class="locale-flag" aria-hidden="true">
        {LOCALE_FLAGS[i18n.locale]}
      </span>
      <svg class="locale-chevron" width="7" height="5" viewBox="0 0 7 5" aria-hidden="true">
        <path d="M0.6 0.8 3.5 3.9 6.4 0.8" fill="none" stroke="currentColor" stroke-width="1.2"
          stroke-linecap="round" stroke-linejoin="round" />
      </svg>
      <span class="visually-hidden">{label()}</span>
      <select
        aria-label={label()}
        value={i18n.locale}
        onChange={(e) => {
          const v = e.currentTarget.value;
          if (isLocale(v)) i18n.set(v);
        }}
      >
        <For each={LOCALES}>
          {(l) => (
            <option value={l} selected={l === i18n.locale}>
              {`${LOCALE_FLAGS[l]} ${LOCALE_LABELS[l]}`}
            </option>
          )}
        </For>
      </select>
    </label>
  );
}
