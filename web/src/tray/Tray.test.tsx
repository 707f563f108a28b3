import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { installFakeShell } from "../test/fake-shell";
import { fakeRealtime } from "../test/fake-realtime";
import { createLocaleStore } from "../lib/i18n";
import type { Args } from "../lib/shell";
import { Tray } from "./Tray";
import { createTrayStore } from "./store";

const now = new Date().toISOString();
const BOOT = {
  user: { id: "me", display_name: "Dana Prado", email: "d@x.io" },
  role: "owner",
  team: { id: "t1", name: "Core", slug: "" },
  team_snapshot: [
    { user_id: "me", display_name: "Dana Prado", email: "d@x.io", role: "owner", status: "online" },
    { user_id: "a", display_name: "Ann Lee", email: "a@x.io", role: "member", status: "away", away_reason: "Lunch", last_seen_at: now },
    { user_id: "b", display_name: "Bob Stone", email: "b@x.io", role: "member", status: "online", last_seen_at: now },
  ],
};

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  delete window.__corvane;
});

async function mount(locale: "en" | "pt-BR", signedIn = true) {
  const shell = installFakeShell({
    is_signed_in: { value: signedIn },
    is_tray_detached: { value: false },
    is_online: { value: true },
    fetch_bootstrap: { value: BOOT },
    session_activity: { value: { active_seconds: 3600, idle_seconds: 0, today_active_seconds: 59, today_idle_seconds: 59 } },
    sync_activity: { value: null },
    sync_online_silent: (a: Args) => ({ ok: true, value: a.online }),
    set_manual_status: { value: null },
    get_realtime_bootstrap: { error: "offline" },
    open_dashboard: { value: null },
    "event.emit": { value: null },
  });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const store = createTrayStore({ locale: createLocaleStore(locale), presence: { realtime: fakeRealtime().port } });
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <Tray store={store} />, root);
  await vi.waitFor(() => expect(root.querySelector(signedIn ? ".mate" : "[data-panel=sign-in]")).not.toBeNull());
  return { root, shell };
}

describe("the popover's panels", () => {
  it("shows the user, counters and team, and opens the dashboard at / for a team without a slug", async () => {
    const { root, shell } = await mount("pt-BR");
    expect(root.querySelector(".avatar")?.textContent).toBe("DP");
    expect(root.querySelector(".user-team")?.textContent).toBe("Core · dono");
    expect([...root.querySelectorAll(".activity-share")].map((e) => e.textContent)).toEqual(["100%", "50%"]);
    expect([...root.querySelectorAll(".mate")].map((e) => [e.querySelector(".mate-name")?.textContent, e.getAttribute("data-status")])).toEqual([
      ["Bob", "online"],
      ["Ann", "away"],
    ]);
    expect(root.querySelector("[data-user=a] .mate-blurb")?.textContent).toBe("Ausente · Lunch");
    (root.querySelector(".dashboard-link") as HTMLButtonElement).click();
    await vi.waitFor(() => expect(shell.sent.find((m) => m.cmd === "open_dashboard")?.args).toEqual({ path: "/" }));
  });

  it("shows the sign-in form signed out, its submit disabled until both fields hold text", async () => {
    // An e-mail input drops surrounding blanks from its value, so blanks alone count as empty.
    const { root } = await mount("en", false);
    const submit = root.querySelector<HTMLButtonElement>(".sign-in-submit")!;
    expect(submit.disabled).toBe(true);
    const set = (name: string, v: string) => {
      const el = root.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
      el.value = v;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    set("email", "   ");
    set("password", "x");
    expect(submit.disabled).toBe(true);
    set("email", "a");
    expect(submit.disabled).toBe(false);
    set("password", "");
    expect(submit.disabled).toBe(true);
  });
});
