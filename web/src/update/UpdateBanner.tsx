import { Match, Show, Switch, onCleanup, onMount } from "solid-js";
import { format } from "@corvane/i18n";
import { Spinner } from "../components/Blink";
import { i18n } from "../lib/i18n";
import { updater, type Updater } from "./store";
import "./banner.css";

/** The popover's strip for the update check; hidden while idle. */
export function UpdateBanner(props: { store?: Updater }) {
  const u = props.store ?? updater;
  onMount(() => onCleanup(u.listenForManualChecks()));
  const d = () => i18n.dict.desktop;
  return (
    <Show when={u.visible()}>
      <div
        class="update-banner"
        classList={{ "update-ready": u.phase() === "ready" }}
        role="status"
        aria-live="polite"
        data-phase={u.phase()}
      >
        <Switch>
          <Match when={u.phase() === "checking"}>
            <Spinner />
            <span class="update-msg">{d().updateChecking}</span>
          </Match>
          <Match when={u.phase() === "downloading"}>
            <Spinner />
            <span class="update-msg">{format(d().updateDownloading, { version: u.version() })}</span>
          </Match>
          <Match when={u.phase() === "uptodate"}>
            <span class="update-msg">{d().updateUpToDate}</span>
          </Match>
          <Match when={u.phase() === "error"}>
            <span class="update-msg">{d().updateFailed}</span>
          </Match>
          <Match when={u.phase() === "ready"}>
            <span class="update-msg">{format(d().updateReadyTitle, { version: u.version() })}</span>
            <div class="update-actions">
              <button type="button" class="update-later" onClick={() => u.later()}>
                {d().updateLater}
              </button>
              <button
                type="button"
                class="primary update-restart"
                disabled={u.restarting()}
                onClick={() => void u.restartFromBanner()}
              >
                {d().updateRestartNow}
              </button>
            </div>
          </Match>
        </Switch>
      </div>
    </Show>
  );
}
