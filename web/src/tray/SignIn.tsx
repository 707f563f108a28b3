import { Show } from "solid-js";
import type { TrayStore } from "./store";
import { WindowButtons } from "./WindowButtons";

export function SignIn(props: { store: TrayStore }) {
  const s = props.store;
  const d = () => s.locale.dict.desktop;
  const canSubmit = () => !s.busy() && s.email() !== "" && s.password() !== "";
  return (
    <div class="panel" data-panel="sign-in">
      <header class="tray-head sign-in-head" data-drag-region>
        <img class="tray-logo sign-in-logo" src="/brand/logo-white.png" alt="Corvane" draggable={false} />
        <WindowButtons store={s} />
      </header>
      <section class="section sign-in">
        <h1 class="sign-in-heading">{d().signInHeading}</h1>
        <p class="sign-in-lead">{d().signInLead}</p>
        <form
          class="sign-in-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (canSubmit()) void s.signIn();
          }}
        >
          <label class="field">
            <span class="field-caption">{d().email}</span>
            <input
              type="email"
              name="email"
              autocomplete="email"
              placeholder={d().emailPlaceholder}
              value={s.email()}
              onInput={(e) => s.setEmail(e.currentTarget.value)}
            />
          </label>
          <label class="field">
            <span class="field-caption">{d().password}</span>
            <input
              type="password"
              name="password"
              autocomplete="current-password"
              placeholder={d().passwordPlaceholder}
              value={s.password()}
              onInput={(e) => s.setPassword(e.currentTarget.value)}
            />
          </label>
          <button type="submit" class="primary wide sign-in-submit" disabled={!canSubmit()}>
            {s.busy() ? d().signingIn : d().signIn}
          </button>
          <div class="forgot-row">
            <button type="button" class="link-btn forgot" disabled={s.busy()} onClick={() => void s.forgotPassword()}>
              {d().forgotPassword}
            </button>
          </div>
        </form>
        <div class="or-line">
          <span>{s.locale.dict.common.or}</span>
        </div>
        <button class="wide provider-btn" disabled={s.busy()} onClick={() => void s.signInWithGoogle()}>
          <span class="g-mark" aria-hidden="true">
            G
          </span>
          {s.busy() ? d().openingBrowser : d().continueWithGoogle}
        </button>
        <Show when={s.err()}>
          <p class="err-line">{s.err()}</p>
        </Show>
        <Show when={s.info()}>
          <p class="info-line">{s.info()}</p>
        </Show>
      </section>
    </div>
  );
}
