import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import type { Locale } from "@corvane/i18n";
import { i18n } from "../lib/i18n";
import { installFakeShell, settle } from "../test/fake-shell";
import { createUpdater, type Updater } from "./store";
import { UpdateBanner } from "./UpdateBanner";

let fake: ReturnType<typeof installFakeShell>;
let dispose: (() => void) | undefined;
let release: ((v: unknown) => void) | undefined;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  fake = installFakeShell({
    "updater.check": { value: { version: "2.0.0", currentVersion: "0.9.0", notes: null, date: null } },
    "updater.download_and_install": () => new Promise((ok) => (release = () => ok({ ok: true, value: null }))),
    "process.restart": { value: null },
  });
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  fake.uninstall();
  document.body.innerHTML = "";
  i18n.set("en");
  vi.restoreAllMocks();
});

function mount(u: Updater) {
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <UpdateBanner store={u} />, root);
  return root;
}

const banner = (root: HTMLElement) => root.querySelector<HTMLElement>(".update-banner");

describe("UpdateBanner", () => {
  it("is hidden while idle", () => {
    expect(banner(mount(createUpdater()))).toBeNull();
  });

  it.each<[Locale, string, string, string, string]>([
    ["en", "Checking for updates…", "Downloading update 2.0.0…", "Update 2.0.0 is ready", "Later|Restart now"],
    ["pt-BR", "Procurando atualizações…", "Baixando atualização 2.0.0…", "Atualização 2.0.0 pronta", "Depois|Reiniciar agora"],
  ])("%s: a polite status strip through checking, downloading and ready", async (locale, checking, downloading, ready, buttons) => {
    i18n.set(locale);
    const u = createUpdater();
    const root = mount(u);
    const done = u.checkForUpdates();
    expect(banner(root)?.getAttribute("role")).toBe("status");
    expect(banner(root)?.getAttribute("aria-live")).toBe("polite");
    expect(banner(root)?.textContent).toBe(checking);
    expect(banner(root)?.querySelector(".spinner")).not.toBeNull();
    await settle();
    expect(banner(root)?.textContent).toBe(downloading);
    expect(banner(root)?.querySelector(".spinner")).not.toBeNull();
    release!(null);
    await done;
    expect(banner(root)?.classList.contains("update-ready")).toBe(true);
    expect(banner(root)?.querySelector(".update-msg")?.textContent).toBe(ready);
    expect([...banner(root)!.querySelectorAll("button")].map((b) => b.textContent).join("|")).toBe(buttons);
    expect(banner(root)?.querySelector(".spinner")).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["nothing newer", { value: null }, "You're on the latest version."],
    ["a failed check", { error: "the signature does not match the file" }, "Update check failed — we'll try again later."],
  ])("%s shows its text without a spinner", async (_name, answer, text) => {
    fake.uninstall();
    fake = installFakeShell({ "updater.check": answer as { value: unknown } });
    const u = createUpdater();
    const root = mount(u);
    await u.checkForUpdates();
    expect(banner(root)?.textContent).toBe(text);
    expect(banner(root)?.querySelector(".spinner")).toBeNull();
    expect(banner(root)?.querySelector("button")).toBeNull();
  });

  it("Restart now is disabled once pressed; Later hides the banner", async () => {
    const u = createUpdater();
    const root = mount(u);
    const done = u.checkForUpdates();
    await settle();
    release!(null);
    await done;
    const restart = banner(root)!.querySelector<HTMLButtonElement>("button.primary")!;
    expect(restart.disabled).toBe(false);
    restart.click();
    expect(restart.disabled).toBe(true);
    await settle();
    expect(fake.sent.filter((m) => m.op === "process.restart").length).toBe(1);
    banner(root)!.querySelector<HTMLButtonElement>(".update-later")!.click();
    expect(banner(root)).toBeNull();
    expect(u.phase()).toBe("ready");
  });

  it("runs a manual check when the menu's event arrives, and stops listening when unmounted", async () => {
    const u = createUpdater();
    const root = mount(u);
    fake.bridge.deliver("cv:check-updates", null);
    expect(banner(root)?.dataset.phase).toBe("checking");
    dispose!();
    dispose = undefined;
    await settle();
    release!(null);
    await settle();
    const v = createUpdater();
    mount(v);
    dispose!();
    dispose = undefined;
    fake.bridge.deliver("cv:check-updates", null);
    expect(v.phase()).toBe("idle");
  });
});
