import { For, Show } from "solid-js";
import { Icon } from "../components/Icon";
import type { ManualStatus } from "../presence/types";
import type { TrayStore } from "./store";

const REASON_KEYS = ["lunch", "break", "meeting", "call", "errand", "sick"] as const;

/** Quick actions: the three manual-status pills and the away-reason chooser. */
export function StatusPills(props: { store: TrayStore }) {
  const s = props.store;
  const p = s.presence;
  const d = () => s.locale.dict.desktop;
  const awayCaption = () => (p.manualStatus() === "away" && p.awayReason() ? p.awayReason()! : d().away);
  const pills: { which: ManualStatus; icon: string; caption: () => string }[] = [
    { which: "focus", icon: "lock", caption: () => d().focusMode },
    { which: "meeting", icon: "calendar", caption: () => d().inMeeting },
    { which: "away", icon: "clock", caption: awayCaption },
  ];
  return (
    <section class="section quick-actions">
      <h2 class="section-head">{d().quickActions}</h2>
      <div class="pills">
        <For each={pills}>
          {(pill) => (
            <button
              class={`pill pill-${pill.which}`}
              classList={{ on: p.manualStatus() === pill.which }}
              aria-pressed={p.manualStatus() === pill.which}
              title={pill.caption()}
              onClick={() => s.togglePill(pill.which)}
            >
              <span class="pill-knob">
                <Icon name={pill.icon} size={11} />
              </span>
              <span class="pill-caption">{pill.caption()}</span>
            </button>
          )}
        </For>
      </div>
      <Show when={p.manualStatus() === "away" && s.awayMenuOpen()}>
        <div class="away-chooser">
          <div class="away-heading">{d().awayReasonHeading}</div>
          <div class="away-chips">
            <For each={REASON_KEYS}>
              {(key) => {
                const label = () => d().awayReasons[key];
                return (
                  <button
                    class="away-chip"
                    classList={{ on: p.awayReason() === label() }}
                    onClick={() => void s.chooseAwayReason(label())}
                  >
                    {label()}
                  </button>
                );
              }}
            </For>
          </div>
          <form
            class="away-custom"
            onSubmit={(e) => {
              e.preventDefault();
              s.submitAwayCustom();
            }}
          >
            <input
              type="text"
              maxLength={80}
              placeholder={d().awayReasonPlaceholder}
              value={s.awayCustom()}
              onInput={(e) => s.setAwayCustom(e.currentTarget.value)}
            />
            <button type="submit" class="away-set" disabled={s.awayCustom().trim() === ""}>
              {d().awayReasonSet}
            </button>
          </form>
        </div>
      </Show>
    </section>
  );
}
