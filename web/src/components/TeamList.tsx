import { For, Show } from "solid-js";
import { format } from "@corvane/i18n";
import type { LocaleStore } from "../lib/i18n";
import type { PresenceStore } from "../presence/store";
import { teammateBlurb, teammateTime } from "../presence/team";

const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? "";

/** The team section: everyone but the user, by status, on the view's clock. */
export function TeamList(props: { presence: PresenceStore; locale: LocaleStore }) {
  const p = props.presence;
  const d = () => props.locale.dict.desktop;
  return (
    <section class="section team">
      <h2 class="section-head">
        <span>{d().yourTeam}</span>
        <span class="team-count">{format(d().onlineCount, { n: p.onlineCount() })}</span>
      </h2>
      <Show when={p.teammates().length > 0} fallback={<p class="team-solo">{d().soloTeam}</p>}>
        <ul class="team-list">
          <For each={p.teammates()}>
            {(t) => (
              <li class={`mate status-${t.status}`} data-user={t.user_id} data-status={t.status}>
                <span class="mate-dot" />
                <span class="mate-name">{firstWord(t.display_name)}</span>
                <span class="mate-blurb">{teammateBlurb(t, p.now(), props.locale.dict)}</span>
                <span class="mate-time">{teammateTime(t, p.now(), props.locale.dict)}</span>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </section>
  );
}
