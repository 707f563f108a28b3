import { i18n } from "../lib/i18n";
import { LocaleSwitcher } from "../components/LocaleSwitcher";
import { UpdateBanner } from "../update/UpdateBanner";

// The popover draws its own surface: the window behind it is transparent.
export function Tray() {
  return (
    <main class="tray" data-route="tray">
      <UpdateBanner />
      <header class="tray-head" data-drag-region>
        <img class="tray-logo" src="/brand/logo-white.png" alt="Corvane" draggable={false} />
        <LocaleSwitcher />
      </header>
      <div class="tray-body">
        <div class="loading-state" role="status">
          <span class="spinner" aria-hidden="true" />
          <span>{i18n.dict.desktop.loading}</span>
        </div>
      </div>
    </main>
  );
}
