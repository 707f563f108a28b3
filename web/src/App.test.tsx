import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App, routeFor } from "./App";
import { boot, startsUpdatePoll } from "./boot";
import { i18n } from "./lib/i18n";
import { installFakeShell, settle } from "./test/fake-shell";
import { render } from "solid-js/web";

describe("routing by path", () => {
  it.each([
    ["/tray", "tray"],
    ["/tray/", "tray"],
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

  it.each([
    ["/tray", true],
    ["/tray/x", true],
    ["/trayx", true],
    ["/", false],
    ["/widget/compact", false],
    ["/audit", false],
  ])("%s starts the update poll: %s", (path, want) => {
    expect(startsUpdatePoll(path)).toBe(want);
  });
});

describe("App", () => {
  let dispose: (() => void) | undefined;
  let fake: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    fake = installFakeShell({
      recent_audit: { value: [] },
      set_tray_locale: { value: null },
      set_locale: { value: null },
      is_signed_in: { value: false },
    });
  });
  afterEach(() => {
    dispose?.();
    dispose = undefined;
    fake.uninstall();
    document.body.innerHTML = "";
    history.replaceState(null, "", "/");
    localStorage.clear();
  });

  const mount = (path: string) => {
    history.replaceState(null, "", path);
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <App />, root);
    return root;
  };

  it("mounts the route of the window's path and follows history navigation", () => {
    const root = mount("/widget/compact");
    expect(root.querySelector("main")?.dataset.route).toBe("widget-compact");

    history.pushState(null, "", "/audit");
    window.dispatchEvent(new PopStateEvent("popstate"));
    expect(root.querySelector("main")?.dataset.route).toBe("audit");
    expect(root.querySelector(".shell-frame main")).not.toBeNull();

    history.pushState(null, "", "/tray");
    window.dispatchEvent(new PopStateEvent("popstate"));
    expect(root.querySelector("main")?.dataset.route).toBe("tray");
    expect(root.querySelector(".shell-frame")).toBeNull();
  });

  it("mirrors the locale into the document's language at once", async () => {
    const root = mount("/tray");
    i18n.set("en");
    expect(document.documentElement.lang).toBe("en");
    i18n.set("pt-BR");
    expect(document.documentElement.lang).toBe("pt-BR");
    expect(root.textContent).toContain("Carregando…");
    i18n.set("en");
    await settle();
  });

  it("switches through the locale switcher's drop-down", async () => {
    const root = mount("/tray");
    i18n.set("en");
    await settle();
    fake.sent.length = 0;
    const select = root.querySelector<HTMLSelectElement>(".locale-switcher select")!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["en", "🇺🇸 English"],
      ["pt-BR", "🇧🇷 Português (Brasil)"],
    ]);
    expect(select.getAttribute("aria-label")).toBe("Language");
    select.value = "pt-BR";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(document.documentElement.lang).toBe("pt-BR");
    expect(localStorage.getItem("NEXT_LOCALE")).toBe("pt-BR");
    expect(fake.commands()).toEqual(["set_tray_locale", "set_locale"]);
    expect(select.getAttribute("aria-label")).toBe("Idioma");
    i18n.set("en");
  });
});

describe("boot", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    delete document.documentElement.dataset.platform;
    vi.restoreAllMocks();
  });

  it("marks the platform, installs the guards with a non-passive wheel handler, and mounts", () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
    const add = vi.spyOn(window, "addEventListener");
    const root = document.createElement("div");
    document.body.append(root);
    const stop = boot(root);
    expect(document.documentElement.dataset.platform).toBe("linux");
    const wheel = add.mock.calls.find(([type]) => type === "wheel");
    expect(wheel?.[2]).toEqual({ passive: false });
    expect(root.querySelector("main")).not.toBeNull();
    stop();
  });
});
