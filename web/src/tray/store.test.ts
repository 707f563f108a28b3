import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type Answer } from "../test/fake-shell";
import { fakeRealtime } from "../test/fake-realtime";
import { createLocaleStore } from "../lib/i18n";
import type { Args, Reply } from "../lib/shell";
import { ERROR_LINE_MAX } from "../lib/format";
import { createTrayStore, deviceLabel } from "./store";
import type { Bootstrap } from "../presence/types";

const BOOT: Bootstrap = {
  user: { id: "me", display_name: "Me Myself", email: "me@x.io" },
  role: "member",
  team: { id: "t1", name: "Core", slug: "core" },
  current: null,
  team_snapshot: [],
  activity_today: { active_seconds: 0, idle_seconds: 0 },
};

const ok = (value: unknown = null): Reply => ({ ok: true, value });
const fail = (error: string): Reply => ({ ok: false, error });

function agent(table: Record<string, Answer> = {}) {
  return installFakeShell({
    is_signed_in: { value: true },
    is_tray_detached: { value: false },
    is_online: { value: true },
    fetch_bootstrap: () => ok(structuredClone(BOOT)),
    session_activity: { value: { active_seconds: 5, idle_seconds: 0 } },
    sync_activity: { value: null },
    sync_online_silent: (a: Args) => ok(a.online),
    set_manual_status: { value: null },
    force_presence_beat: { value: null },
    get_realtime_bootstrap: { error: "offline" },
    "event.emit": { value: null },
    "window.set_size": { value: null },
    ...table,
  });
}

let stores: { dispose(): void }[] = [];
function tray(locale = createLocaleStore("en"), userAgent = "Mozilla/5.0 (X11; Linux x86_64)") {
  const s = createTrayStore({ locale, userAgent, presence: { realtime: fakeRealtime().port } });
  stores.push(s);
  return s;
}
const flush = () => vi.advanceTimersByTimeAsync(0);
const count = (shell: ReturnType<typeof agent>, cmd: string) => shell.commands().filter((c) => c === cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  for (const s of stores) s.dispose();
  stores = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__corvane;
});

describe("timers", () => {
  it("polls the snapshot every 60 s only while signed in, and ticks every 15 s in every state", async () => {
    let signedIn = true;
    const shell = agent({ is_signed_in: () => ok(signedIn) });
    const s = tray();
    s.start();
    await flush();
    expect(count(shell, "fetch_bootstrap")).toBe(1);
    expect(count(shell, "session_activity")).toBeGreaterThanOrEqual(1);
    const before = count(shell, "session_activity");
    const clock = s.presence.now();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.presence.now()).toBe(clock + 15_000);
    expect(count(shell, "session_activity")).toBeGreaterThan(before);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(count(shell, "fetch_bootstrap")).toBe(2);

    signedIn = false;
    await s.checkAndLoad();
    const reads = count(shell, "session_activity");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(count(shell, "fetch_bootstrap")).toBe(2);
    expect(count(shell, "session_activity")).toBeGreaterThanOrEqual(reads + 8);
  });

  it("keeps polling the snapshot while hidden, and reads the counters again only once shown", async () => {
    let hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    const setHidden = (h: boolean) => {
      hidden = h;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    const shell = agent();
    const s = tray();
    s.start();
    await flush();
    setHidden(true);
    const reads = count(shell, "session_activity");
    const clock = s.presence.now();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(count(shell, "fetch_bootstrap")).toBe(3);
    // The polls re-seed the core and tell the widget, but read nothing back
    // for a view nobody sees.
    expect(count(shell, "sync_activity")).toBeGreaterThanOrEqual(2);
    expect(count(shell, "session_activity")).toBe(reads);
    expect(s.presence.now()).toBe(clock);

    setHidden(false);
    await flush();
    // One read at the show: the missed tick's, in place of the re-seeds' read
    // left waiting.
    expect(count(shell, "session_activity")).toBe(reads + 1);
    expect(s.presence.now()).toBe(clock + 120_000);
  });

  it("stays on loading with the error when the signed-in check fails, and sends no load", async () => {
    const shell = agent({ is_signed_in: { error: "refresh token unreadable" } });
    const s = tray();
    s.start();
    await vi.advanceTimersByTimeAsync(61_000);
    expect([s.signedIn(), s.err()]).toEqual([null, "refresh token unreadable"]);
    expect(count(shell, "fetch_bootstrap")).toBe(0);
  });
});

describe("a failed load", () => {
  const cases = [
    { error: 'bootstrap 500 https://x/api: {"error":"session_expired"}', signedIn: false, err: null },
    { error: "not signed in", signedIn: false, err: null },
    { error: "not paired", signedIn: false, err: null },
    { error: "bootstrap 500 https://x/api: boom", signedIn: true, err: "bootstrap 500 https://x/api: boom" },
  ];
  for (const c of cases) {
    it(`"${c.error}" → ${c.signedIn ? "panel with its text" : "sign-in form"}`, async () => {
      let failWith: string | null = null;
      agent({ fetch_bootstrap: () => (failWith ? fail(failWith) : ok(structuredClone(BOOT))) });
      const s = tray();
      s.start();
      await flush();
      failWith = c.error;
      await s.loadBootstrap();
      expect([s.signedIn(), s.err()]).toEqual([c.signedIn, c.err]);
      expect(s.presence.boot() !== null).toBe(c.signedIn);
      failWith = null;
      if (c.signedIn) {
        await s.loadBootstrap();
        expect(s.err()).toBeNull();
      }
    });
  }
});

describe("error lines", () => {
  const long = "x".repeat(10 * 1024 * 1024);
  it("a load, an action and the standup show a huge error bounded, and a session error still signs out", async () => {
    let failWith: string | null = null;
    agent({
      fetch_bootstrap: () => (failWith ? fail(failWith) : ok(structuredClone(BOOT))),
      set_online: { error: long },
      fetch_standup: { error: long },
    });
    const s = tray();
    s.start();
    await flush();
    const bounded = `${"x".repeat(ERROR_LINE_MAX)}…`;
    failWith = long;
    await s.loadBootstrap();
    expect(s.err()).toBe(bounded);
    s.setErr(null);
    await s.toggleOnline();
    expect(s.err()).toBe(bounded);
    await s.standup.open();
    expect(s.standup.err()).toBe(bounded);
    // The whole text is still what decides a sign-out.
    failWith = `${long} session_expired`;
    await s.loadBootstrap();
    expect([s.signedIn(), s.err()]).toEqual([false, null]);
  });
});

describe("toggles that change at once", () => {
  it("the online switch reverts and shows the error when set_online fails; on success re-reads and tells the widget", async () => {
    let refuse = true;
    const shell = agent({ set_online: () => (refuse ? fail("offline switch refused") : ok()) });
    const s = tray();
    s.start();
    await flush();
    expect(s.presence.onlineHydrated()).toBe(true);
    const switched = s.toggleOnline();
    expect(s.presence.online()).toBe(false);
    await switched;
    expect([s.presence.online(), s.err()]).toEqual([true, "offline switch refused"]);
    refuse = false;
    shell.sent.length = 0;
    await s.toggleOnline();
    expect(s.presence.online()).toBe(false);
    expect(shell.sent.map((m) => m.cmd ?? (m.args?.event as string))).toEqual([
      "set_online",
      "session_activity",
      "cv:activity-refresh",
    ]);
  });

  it("the switch is hydrated even when is_online fails, and the flag follows cv:online-changed", async () => {
    const shell = agent({ is_online: { error: "x" } });
    const s = tray();
    expect(s.presence.onlineHydrated()).toBe(false);
    s.start();
    await flush();
    expect([s.presence.online(), s.presence.onlineHydrated()]).toEqual([true, true]);
    shell.bridge.deliver("cv:online-changed", { online: false });
    expect(s.presence.online()).toBe(false);
  });

  it("the pin reverts when set_tray_detached fails", async () => {
    agent({ set_tray_detached: { error: "no such window" } });
    const s = tray();
    const pinned = s.toggleDetached();
    expect(s.detached()).toBe(true);
    await pinned;
    expect([s.detached(), s.err()]).toEqual([false, "no such window"]);
  });
});

describe("sign-in form", () => {
  it("sends the trimmed e-mail, the password as typed and the device label, then loads and empties the fields", async () => {
    let signedIn = false;
    const shell = agent({
      is_signed_in: () => ok(signedIn),
      sign_in_with_password: () => {
        signedIn = true;
        return ok({ ok: true });
      },
    });
    const s = tray();
    s.start();
    await flush();
    s.setEmail("  ann@x.io ");
    s.setPassword(" pw ");
    await s.signIn();
    expect(shell.sent.find((m) => m.cmd === "sign_in_with_password")?.args).toEqual({
      args: { email: "ann@x.io", password: " pw ", device_label: "Desktop agent" },
    });
    expect([s.signedIn(), s.email(), s.password(), s.busy()]).toEqual([true, "", "", false]);
    expect(s.presence.boot()?.user?.id).toBe("me");
  });

  it("keeps both fields and shows the core's sentence on a wrong password", async () => {
    agent({ is_signed_in: { value: false }, sign_in_with_password: { error: "Wrong email or password." } });
    const s = tray();
    s.setEmail("ann@x.io");
    s.setPassword("nope");
    await s.signIn();
    expect([s.err(), s.email(), s.password()]).toEqual(["Wrong email or password.", "ann@x.io", "nope"]);
  });

  it("asks for a reset only with at least 4 trimmed characters", async () => {
    const shell = agent({ request_password_reset: { value: null } });
    const s = tray(createLocaleStore("pt-BR"));
    for (const typed of ["", "  abc  "]) {
      s.setEmail(typed);
      await s.forgotPassword();
      expect(s.err()).toBe("Digite seu e-mail acima e depois clique em 'Esqueceu a senha?'.");
    }
    expect(count(shell, "request_password_reset")).toBe(0);
    s.setEmail(" abcd ");
    await s.forgotPassword();
    expect(shell.sent.find((m) => m.cmd === "request_password_reset")?.args).toEqual({ email: "abcd" });
    expect([s.err(), s.info()]).toEqual([null, "Se existir uma conta para abcd, enviaremos um link de redefinição."]);
  });

  it("holds one busy flag for all three actions while the browser sign-in waits", async () => {
    let finish!: (r: Reply) => void;
    agent({ is_signed_in: { value: false }, sign_in_with_provider: () => new Promise<Reply>((r) => (finish = r)) });
    const s = tray();
    const pending = s.signInWithGoogle();
    expect(s.busy()).toBe(true);
    finish(fail("The browser sign-in timed out."));
    await pending;
    expect([s.busy(), s.err()]).toEqual([false, "The browser sign-in timed out."]);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macOS agent"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows agent"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Desktop agent"],
  ])("labels the device of %s as %s", (ua, label) => expect(deviceLabel(ua)).toBe(label));
});

describe("away reasons", () => {
  it("awaits set_manual_status, then forces a beat; a long reason is cut to 80", async () => {
    const shell = agent();
    const s = tray();
    s.togglePill("away");
    expect(s.awayMenuOpen()).toBe(true);
    await flush();
    shell.sent.length = 0;
    const long = "x".repeat(90);
    await s.chooseAwayReason(long);
    await flush();
    expect(s.presence.awayReason()).toBe("x".repeat(80));
    expect(s.awayMenuOpen()).toBe(false);
    const calls = shell.sent.map((m) => [m.cmd, m.args]);
    // The push of the change and the chooser's own call carry the same reason; the beat comes last.
    expect(calls.slice(-1)).toEqual([["force_presence_beat", {}]]);
    expect(calls.filter(([c]) => c === "set_manual_status")).toContainEqual([
      "set_manual_status",
      { status: "away", awayReason: "x".repeat(80) },
    ]);
  });

  it("forces no beat when set_manual_status fails", async () => {
    const shell = agent({ set_manual_status: { error: "not paired" } });
    const s = tray();
    s.togglePill("away");
    await s.chooseAwayReason("Lunch");
    await flush();
    expect(count(shell, "force_presence_beat")).toBe(0);
  });

  it("switching pills clears the reason and closes the chooser; a custom reason of spaces does nothing", async () => {
    const shell = agent();
    const s = tray();
    s.togglePill("away");
    await s.chooseAwayReason("Lunch");
    s.togglePill("focus");
    expect([s.presence.manualStatus(), s.presence.awayReason(), s.awayMenuOpen()]).toEqual(["focus", null, false]);
    s.togglePill("focus");
    expect(s.presence.manualStatus()).toBeNull();
    s.togglePill("away");
    s.setAwayCustom("   ");
    shell.sent.length = 0;
    s.submitAwayCustom();
    await flush();
    expect(shell.commands()).toEqual([]);
    s.setAwayCustom("  Dentist ");
    s.submitAwayCustom();
    expect(s.presence.awayReason()).toBe("Dentist");
  });
});

describe("standup", () => {
  it("fills yesterday with the suggestion when nothing is saved, and sends the texts untrimmed, once for a double press", async () => {
    let finish!: (r: Reply) => void;
    const shell = agent({
      fetch_standup: { value: { day: "2026-03-02", saved: null, suggestion: "Shipped CV-1" } },
      save_standup: () => new Promise<Reply>((r) => (finish = r)),
    });
    const s = tray();
    await s.standup.open();
    expect([s.standup.yesterday(), s.standup.today(), s.standup.blockers()]).toEqual(["Shipped CV-1", "", ""]);
    s.standup.edit("today", "  review  ");
    const first = s.standup.save();
    void s.standup.save();
    expect(s.standup.busy()).toBe(true);
    finish(ok());
    await first;
    expect(shell.sent.filter((m) => m.cmd === "save_standup").map((m) => m.args)).toEqual([
      { yesterday: "Shipped CV-1", today: "  review  ", blockers: "" },
    ]);
    expect(s.standup.saved()).toBe(true);
    s.standup.edit("blockers", "x");
    expect(s.standup.saved()).toBe(false);
  });

  it("takes the saved texts, and a failed fetch keeps the texts and shows its error", async () => {
    let answer: Reply = ok({ day: "d", saved: { yesterday: "a", today: "b", blockers: "c" }, suggestion: "s" });
    agent({ fetch_standup: () => answer });
    const s = tray();
    await s.standup.open();
    expect([s.standup.yesterday(), s.standup.today(), s.standup.blockers(), s.standup.suggestion()]).toEqual(["a", "b", "c", "s"]);
    s.standup.takeSuggestion();
    expect(s.standup.yesterday()).toBe("s");
    answer = fail("get_standup 500: boom");
    await s.standup.open();
    expect([s.standup.yesterday(), s.standup.err(), s.standup.loading()]).toEqual(["s", "get_standup 500: boom", false]);
  });
});

describe("window height", () => {
  it("sets 324 × the ceiling of the frame's height, skipping 0 and repeats", async () => {
    const shell = agent();
    const s = tray();
    for (const h of [0, -3, 400.2, 401, 400.9, 230]) s.sizeToHeight(h);
    await flush();
    expect(shell.sent.filter((m) => m.op === "window.set_size").map((m) => m.args)).toEqual([
      { width: 324, height: 401 },
      { width: 324, height: 230 },
    ]);
  });
});
