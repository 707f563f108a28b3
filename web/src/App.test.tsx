import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { App, routeFor } from "./App";

describe("routing by path", () => {
  it.each([
    ["/tray", "tray"],
    ["/", "tray"],
    ["/widget", "tray"],
    ["/widget/compact", "widget-compact"],
    ["/widget/compactx", "widget-compact"],
    ["/audit", "audit"],
    ["/audit-x", "audit"],
    ["/anything", "tray"],
  ])("%s shows %s", (path, route) => {
    expect(routeFor(path)).toBe(route);
  });
});

describe("App", () => {
  let dispose: (() => void) | undefined;
  afterEach(() => {
    dispose?.();
    document.body.innerHTML = "";
    history.replaceState(null, "", "/");
  });

  it("mounts the route of the window's path and follows history navigation", () => {
    history.replaceState(null, "", "/widget/compact");
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <App />, root);
    expect(root.querySelector("main")?.dataset.route).toBe("widget-compact");

    history.pushState(null, "", "/audit");
    window.dispatchEvent(new PopStateEvent("popstate"));
    expect(root.querySelector("main")?.dataset.route).toBe("audit");
  });
});
