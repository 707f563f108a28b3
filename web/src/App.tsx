import { createEffect, createSignal, onCleanup, Match, Switch } from "solid-js";
import { HTML_LANG } from "@corvane/i18n";
import { i18n } from "./lib/i18n";
import { Audit } from "./audit/Audit";
import { ShellFrame } from "./components/ShellFrame";
import { Tray } from "./tray/Tray";
import { WidgetCompact } from "./widget/WidgetCompact";

export type Route = "widget-compact" | "audit" | "tray";

// Plain prefix tests, first match wins: "/widget" alone is the tray, and
// anything that begins with "/audit" is the audit view.
export function routeFor(path: string): Route {
  if (path.startsWith("/widget/compact")) return "widget-compact";
  if (path.startsWith("/audit")) return "audit";
  return "tray";
}

export function App() {
  const [route, setRoute] = createSignal(routeFor(location.pathname));
  const onPop = () => setRoute(routeFor(location.pathname));
  window.addEventListener("popstate", onPop);
  onCleanup(() => window.removeEventListener("popstate", onPop));
  createEffect(() => {
    document.documentElement.lang = HTML_LANG[i18n.locale];
  });

  return (
    <Switch>
      <Match when={route() === "widget-compact"}>
        <WidgetCompact />
      </Match>
      <Match when={route() === "audit"}>
        <ShellFrame>
          <Audit />
        </ShellFrame>
      </Match>
      <Match when={route() === "tray"}>
        <Tray />
      </Match>
    </Switch>
  );
}
