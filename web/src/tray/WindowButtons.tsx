import { Show } from "solid-js";
import { LocaleSwitcher } from "../components/LocaleSwitcher";
import { Icon } from "../components/Icon";
import type { TrayStore } from "./store";

/** Pin and close, shared by both headers; sign-out only when signed in. */
export function WindowButtons(props: { store: TrayStore; signOut?: boolean }) {
  const s = props.store;
  const d = () => s.locale.dict.desktop;
  return (
    <div class="head-actions">
      <LocaleSwitcher />
      <button
        class="icon-btn pin-btn"
        classList={{ on: s.detached() }}
        title={s.detached() ? d().pinOn : d().pinOff}
        aria-label={d().pinAria}
        aria-pressed={s.detached()}
        onClick={() => void s.toggleDetached()}
      >
        <Icon name={s.detached() ? "pin-filled" : "pin"} />
      </button>
      <Show when={props.signOut}>
        <button
          class="icon-btn signout-btn"
          title={d().signOutAria}
          aria-label={d().signOutAria}
          disabled={s.busy()}
          onClick={() => void s.signOut()}
        >
          <Icon name="sign-out" />
        </button>
      </Show>
      <button class="icon-btn close-btn" title={d().closeAria} aria-label={d().closeAria} onClick={() => void s.close()}>
        <Icon name="close" />
      </button>
    </div>
  );
}
