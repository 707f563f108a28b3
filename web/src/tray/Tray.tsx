import { Match, Show, Switch, onCleanup, onMount } from "solid-js";
import { Spinner } from "../components/Blink";
import { UpdateBanner } from "../update/UpdateBanner";
import { TeamList } from "../components/TeamList";
import { Icon } from "../components/Icon";
import { SignIn } from "./SignIn";
import { StandupOverlay } from "./StandupOverlay";
import { StatusPills } from "./StatusPills";
import { TrayTasks } from "./TrayTasks";
import { WindowButtons } from "./WindowButtons";
import { activeShare, fmtDuration, initials, roleLabel } from "../lib/format";
import { createTrayStore, type TrayStore } from "./store";

// The popover draws its own surface: the window behind it is transparent.
export function Tray(props: { store?: TrayStore }) {
  const s = props.store ?? createTrayStore();
  let frame!: HTMLElement;
  let content!: HTMLDivElement;
  onMount(() => {
    s.start();
    s.watchHeight(frame, content);
  });
  onCleanup(() => s.dispose());
  const d = () => s.locale.dict.desktop;

  return (
    <main class="tray" data-route="tray" ref={frame}>
      <div class="tray-scroll">
        <div class="tray-content" ref={content}>
        <UpdateBanner />
        <Switch>
          <Match when={s.signedIn() === false}>
            <SignIn store={s} />
          </Match>
          <Match when={s.signedIn() === true && s.presence.boot()}>
            <Panel store={s} />
          </Match>
          <Match when={true}>
            <div class="tray-loading">
              <div class="loading-state" role="status">
                <Spinner />
                <span>{d().loading}</span>
              </div>
              <Show when={s.err()}>
                <p class="err-line">{s.err()}</p>
              </Show>
            </div>
          </Match>
        </Switch>
        </div>
      </div>
      <Show when={s.standup.isOpen()}>
        <StandupOverlay standup={s.standup} locale={s.locale} />
      </Show>
    </main>
  );
}

function Panel(props: { store: TrayStore }) {
  const s = props.store;
  const p = s.presence;
  const d = () => s.locale.dict.desktop;
  const user = () => p.boot()?.user ?? null;
  const name = () => {
    const u = user();
    if (!u) return d().youFallback;
    return u.display_name || u.email;
  };
  const teamLine = () => `${p.boot()?.team?.name || d().teamFallback} · ${roleLabel(p.boot()?.role, s.locale)}`;

  return (
    <div class="panel" data-panel="signed-in">
      <header class="tray-head top-bar" data-drag-region>
        <img class="tray-logo" src="/brand/logo-white.png" alt="Corvane" draggable={false} />
        <WindowButtons store={s} signOut />
      </header>
      <section class="user-row">
        <div class="avatar" aria-hidden="true">
          {initials(user()?.display_name)}
          <span class="avatar-dot" classList={{ on: p.online() }} />
        </div>
        <div class="user-text">
          <div class="user-name">{name()}</div>
          <div class="user-team">{teamLine()}</div>
        </div>
        <button
          class="online-switch"
          role="switch"
          aria-checked={p.online()}
          aria-label={p.online() ? d().onlineSwitchOn : d().onlineSwitchOff}
          title={p.online() ? d().onlineTitleOn : d().onlineTitleOff}
          disabled={!p.onlineHydrated()}
          classList={{ on: p.online() }}
          onClick={() => void s.toggleOnline()}
        >
          <span class="switch-label">{p.online() ? d().online : d().offline}</span>
          <span class="switch-track">
            <span class="switch-thumb" />
          </span>
        </button>
      </section>
      <Show when={p.online() && s.activity()}>
        {(a) => (
          <section class="activity">
            <ActivityColumn label={d().sessionActivityLabel} active={a().active_seconds} idle={a().idle_seconds} />
            <div class="activity-rule" />
            <ActivityColumn label={d().sessionToday} active={a().today_active_seconds} idle={a().today_idle_seconds} />
          </section>
        )}
      </Show>
      <TrayTasks store={s} />
      <StatusPills store={s} />
      <TeamList presence={p} locale={s.locale} />
      <footer class="tray-footer">
        <button class="link-btn standup-link" onClick={() => void s.standup.open()}>
          <Icon name="bubble" />
          {d().standupOpen}
        </button>
        <button class="link-btn dashboard-link" onClick={() => void s.openDashboard()}>
          <Icon name="out" />
          {d().openDashboard}
        </button>
        <span class="footer-gap" />
        <button
          class="icon-btn widget-btn"
          title={d().widgetToggleTitle}
          aria-label={d().widgetToggleAria}
          onClick={() => void s.toggleWidget()}
        >
          <Icon name="widget" />
        </button>
      </footer>
      <Show when={s.err()}>
        <p class="err-line panel-err">{s.err()}</p>
      </Show>
    </div>
  );
}

function ActivityColumn(props: { label: string; active: number; idle: number }) {
  const share = () => activeShare(props.active, props.idle);
  return (
    <div class="activity-col">
      <div class="activity-head">
        <span class="activity-label">{props.label}</span>
        <span class="activity-share">{`${share()}%`}</span>
      </div>
      <div class="activity-bar">
        <div class="activity-fill" style={{ width: `${share()}%` }} />
      </div>
      <div class="activity-times">
        <span class="dot-active">{fmtDuration(props.active)}</span>
        <span class="dot-idle">{fmtDuration(props.idle)}</span>
      </div>
    </div>
  );
}
