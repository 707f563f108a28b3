import { createSignal, onCleanup, Match, Switch } from "solid-js";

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

  return (
    <Switch>
      <Match when={route() === "widget-compact"}>
        <main data-route="widget-compact">widget-compact</main>
      </Match>
      <Match when={route() === "audit"}>
        <main data-route="audit">audit</main>
      </Match>
      <Match when={route() === "tray"}>
        <main data-route="tray">tray</main>
      </Match>
    </Switch>
  );
}
