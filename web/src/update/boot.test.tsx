import { afterEach, describe, expect, it, vi } from "vitest";
import { boot } from "../boot";
import { installFakeShell, settle } from "../test/fake-shell";

// The window's own store starts its poll at most once per page, so the paths
// that must not check come first.
describe("the update poll at boot", () => {
  let fake: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => {
    fake?.uninstall();
    document.body.innerHTML = "";
    history.replaceState(null, "", "/");
    vi.useRealTimers();
  });

  const bootAt = (path: string) => {
    history.replaceState(null, "", path);
    fake = installFakeShell({ "updater.check": { value: null }, recent_audit: { value: [] } });
    const root = document.createElement("div");
    document.body.append(root);
    return { root, stop: boot(root) };
  };

  it.each(["/widget/compact", "/audit"])("%s never checks and shows no banner", async (path) => {
    vi.useFakeTimers();
    const { root, stop } = bootAt(path);
    vi.advanceTimersByTime(21_600_000);
    await Promise.resolve();
    expect(fake!.sent.some((m) => m.op?.startsWith("updater."))).toBe(false);
    expect(root.querySelector(".update-banner")).toBeNull();
    stop();
  });

  it("/tray checks at once, with the checking banner first in the frame", async () => {
    const { root, stop } = bootAt("/tray");
    expect(root.querySelector("main.tray .tray-content")?.firstElementChild?.classList.contains("update-banner")).toBe(true);
    await settle();
    expect(fake!.sent.filter((m) => m.op === "updater.check").length).toBe(1);
    // A background check that finds nothing leaves the banner hidden.
    expect(root.querySelector(".update-banner")).toBeNull();
    stop();
  });
});
