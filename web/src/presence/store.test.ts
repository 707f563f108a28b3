import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type Answer } from "../test/fake-shell";
import { fakeRealtime } from "../test/fake-realtime";
import { createLocaleStore } from "../lib/i18n";
import { createPresenceStore, type PresenceOptions } from "./store";
import type { Bootstrap, Teammate } from "./types";

const T0 = Date.parse("2026-03-02T10:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

function mate(id: string, extra: Partial<Teammate> = {}): Teammate {
  return { user_id: id, display_name: `${id} Person`, email: `${id}@x.io`, role: "member", status: "online", ...extra };
}

function snapshot(rows: Teammate[], userId = "me", teamId = "team-1"): Bootstrap {
  return {
    user: { id: userId, display_name: "Me Myself", email: "me@x.io", locale: "en" },
    role: "member",
    team: { id: teamId, name: "Core", slug: "core" },
    current: null,
    team_snapshot: rows,
    activity_today: { active_seconds: 60, idle_seconds: 30 },
  };
}

// The core as the store sees it: a snapshot to hand out, a flag it
// arbitrates, and realtime tokens.
function core(table: Record<string, Answer> = {}) {
  const state = {
    boot: snapshot([]) as Bootstrap | string,
    coreOnline: true,
    refuse: false,
    tokens: 0,
    tokenFails: false,
    expiresIn: 3600,
  };
  const shell = installFakeShell({
    fetch_bootstrap: () =>
      typeof state.boot === "string"
        ? { ok: false, error: state.boot }
        : { ok: true, value: structuredClone(state.boot) },
    sync_online_silent: (a) => {
      if (!state.refuse) state.coreOnline = a.online as boolean;
      return { ok: true, value: state.coreOnline };
    },
    sync_activity: { value: null },
    session_activity: { value: { active_seconds: 1 } },
    "event.emit": { value: null },
    set_manual_status: { value: null },
    set_tray_locale: { value: null },
    get_realtime_bootstrap: () => {
      if (state.tokenFails) return { ok: false, error: "realtime_token 500: down" };
      state.tokens++;
      return {
        ok: true,
        value: {
          supabase_url: "https://proj.supabase.co",
          supabase_anon_key: "anon",
          token: `tok-${state.tokens}`,
          expires_at: Math.floor(Date.now() / 1000) + state.expiresIn,
        },
      };
    },
    ...table,
  });
  return { state, shell };
}

let stores: { dispose(): void }[] = [];
function store(rt: ReturnType<typeof fakeRealtime>, extra: PresenceOptions = {}) {
  const s = createPresenceStore({ realtime: rt.port, locale: createLocaleStore("en"), ...extra });
  stores.push(s);
  return s;
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  for (const s of stores) s.dispose();
  stores = [];
  vi.useRealTimers();
  delete window.__corvane;
});

describe("own presence from the raw own row", () => {
  const cases: { name: string; row: Partial<Teammate>; before: [string | null, string | null]; after: [string | null, string | null] }[] = [
    { name: "an absent key leaves the manual status alone", row: {}, before: ["focus", null], after: ["focus", null] },
    { name: "an explicit null clears it", row: { manual_status: null }, before: ["focus", null], after: [null, null] },
    {
      name: "an away adopts the row's reason",
      row: { manual_status: "away", away_reason: "Lunch" },
      before: [null, null],
      after: ["away", "Lunch"],
    },
    {
      name: "a reason outside away is dropped",
      row: { manual_status: "meeting", away_reason: "Lunch" },
      before: [null, null],
      after: ["meeting", null],
    },
    { name: "an unknown text counts as none", row: { manual_status: "dnd" }, before: ["focus", null], after: [null, null] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { state } = core();
      const rt = fakeRealtime();
      const s = store(rt);
      s.setManualStatus(c.before[0] as never);
      s.setAwayReason(c.before[1]);
      // A stale own row must not be judged by the page's staleness rule.
      state.boot = snapshot([mate("me", { last_seen_at: iso(T0 - 600_000), ...c.row })]);
      await s.loadBootstrap();
      await flush();
      expect([s.manualStatus(), s.awayReason()]).toEqual(c.after);
      expect(s.onlineHydrated()).toBe(true);
    });
  }

  it("does not adopt the manual status of a snapshot whose online flag the core refused", async () => {
    const { state, shell } = core();
    const s = store(fakeRealtime());
    state.refuse = true;
    state.coreOnline = true;
    state.boot = snapshot([mate("me", { status: "offline", manual_status: "away", away_reason: "Lunch" })]);
    await s.loadBootstrap();
    await flush();
    expect(s.online()).toBe(true);
    expect(s.manualStatus()).toBeNull();
    expect(shell.sent.find((m) => m.cmd === "sync_online_silent")?.args).toEqual({ online: false });
  });

  it("keeps the core's answer when an own offline broadcast comes within its grace", async () => {
    const { state } = core();
    const rt = fakeRealtime();
    const s = store(rt);
    state.boot = snapshot([mate("me"), mate("ann")]);
    await s.loadBootstrap();
    await flush();
    state.refuse = true; // the user switched online moments ago
    s.setManualStatus("focus");
    rt.open()[0]!.broadcast("presence_changed", { user_id: "me", status: "offline" });
    await flush();
    expect(s.online()).toBe(true);
    // The own broadcast leaves the manual status to the reload.
    expect(s.manualStatus()).toBe("focus");
  });
});

describe("counter re-seeding", () => {
  const names = (shell: ReturnType<typeof installFakeShell>) =>
    shell.sent.map((m) => m.cmd ?? m.op).filter((n) => n === "sync_activity" || n === "session_activity" || n === "event.emit");

  it("re-seeds the core, reads the counters back and then tells the other view", async () => {
    const { shell } = core();
    const seen: unknown[] = [];
    const s = store(fakeRealtime(), { onActivity: (a) => seen.push(a) });
    await s.loadBootstrap();
    await flush();
    expect(names(shell)).toEqual(["sync_activity", "session_activity", "event.emit"]);
    expect(seen).toEqual([{ active_seconds: 1 }]);
  });

  it("ends without telling the other view when the read fails", async () => {
    const { shell } = core({ session_activity: { error: "down" } });
    const s = store(fakeRealtime(), { onActivity: () => {} });
    await s.loadBootstrap();
    await flush();
    expect(names(shell)).toEqual(["sync_activity", "session_activity"]);
  });

  it("while hidden, tells the other view at once and reads back once, at the show", async () => {
    let hidden = true;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    const { shell } = core();
    const seen: unknown[] = [];
    const s = store(fakeRealtime(), { onActivity: (a) => seen.push(a) });
    await s.loadBootstrap();
    await s.loadBootstrap();
    void s.refreshActivityWhenSeen();
    await flush();
    expect(names(shell)).toEqual(["sync_activity", "event.emit", "sync_activity", "event.emit"]);
    expect(seen).toEqual([]);
    hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
    await flush();
    expect(names(shell).slice(4)).toEqual(["session_activity"]);
    expect(seen).toEqual([{ active_seconds: 1 }]);
    vi.restoreAllMocks();
  });
});

describe("staleness by the page's clock", () => {
  const cases = [
    { age: 90_000, shown: "online" },
    { age: 90_001, shown: "offline" },
  ];
  for (const c of cases) {
    it(`a row ${c.age} ms old shows ${c.shown}`, async () => {
      const { state } = core();
      const s = store(fakeRealtime());
      state.boot = snapshot([mate("ann", { last_seen_at: iso(T0) }), mate("bob", { last_seen_at: null })]);
      await s.loadBootstrap();
      vi.setSystemTime(T0 + c.age);
      s.tick();
      expect(s.teammates().map((t) => [t.user_id, t.status])).toEqual([
        ...(c.shown === "online" ? [["ann", "online"]] : []),
        ["bob", "online"],
        ...(c.shown === "offline" ? [["ann", "offline"]] : []),
      ]);
    });
  }

  it("lists teammates by status rank, keeping the snapshot's order within a rank, without the user", async () => {
    const { state } = core();
    const s = store(fakeRealtime());
    state.boot = snapshot([
      mate("a", { status: "offline" }),
      mate("me"),
      mate("b", { status: "away" }),
      mate("c", { status: "focus" }),
      mate("d", { status: "online" }),
      mate("e", { status: "meeting" }),
      mate("f", { status: "online" }),
    ]);
    await s.loadBootstrap();
    expect(s.teammates().map((t) => t.user_id)).toEqual(["d", "f", "e", "c", "b", "a"]);
    expect(s.onlineCount()).toBe(2);
  });
});

describe("broadcasts", () => {
  async function joined() {
    const { state, shell } = core();
    const rt = fakeRealtime();
    const s = store(rt, { reseedOnOwnTaskChange: true });
    state.boot = snapshot([mate("me"), mate("ann", { last_seen_at: iso(T0 - 1000) })]);
    await s.loadBootstrap();
    await flush();
    return { state, shell, rt, s, ch: rt.open()[0]! };
  }

  it("an offline broadcast wins over the snapshot until a later last_seen_at", async () => {
    const { state, s, ch } = await joined();
    vi.setSystemTime(T0 + 5_000);
    ch.broadcast("presence_changed", { user_id: "ann", status: "offline" });
    expect(s.teammates()[0]?.status).toBe("offline");
    // The server still says online with an older time: the broadcast wins.
    state.boot = snapshot([mate("me"), mate("ann", { last_seen_at: iso(T0 + 5_000) })]);
    await s.loadBootstrap();
    expect(s.teammates()[0]?.status).toBe("offline");
    state.boot = snapshot([mate("me"), mate("ann", { last_seen_at: iso(T0 + 5_001) })]);
    await s.loadBootstrap();
    expect(s.teammates()[0]?.status).toBe("online");
  });

  it("a presence broadcast repaints the row; a repeat changes nothing, not even last_seen_at", async () => {
    const { s, ch } = await joined();
    vi.setSystemTime(T0 + 10_000);
    ch.broadcast("presence_changed", { user_id: "ann", status: "away", away_reason: "Lunch" });
    const first = s.boot();
    expect(first?.team_snapshot[1]).toMatchObject({ status: "away", away_reason: "Lunch", last_seen_at: iso(T0 + 10_000) });
    vi.setSystemTime(T0 + 20_000);
    ch.broadcast("presence_changed", { user_id: "ann", status: "away", away_reason: "Lunch" });
    expect(s.boot()).toBe(first);
    ch.broadcast("presence_changed", { user_id: "ann", status: "away", away_reason: "Break" });
    expect(s.boot()?.team_snapshot[1]?.away_reason).toBe("Break");
    ch.broadcast("presence_changed", { user_id: "ann", status: "meeting", away_reason: "Call" });
    expect(s.boot()?.team_snapshot[1]).toMatchObject({ status: "meeting", away_reason: null });
    ch.broadcast("presence_changed", { user_id: "zed", status: "online" });
    expect(s.boot()?.team_snapshot.map((t) => t.user_id)).toEqual(["me", "ann"]);
  });

  it("a task broadcast sets a teammate's task, and the user's own re-seeds the counters", async () => {
    const { shell, s, ch } = await joined();
    ch.broadcast("task_changed", { user_id: "ann", title: "Fix login", provider: "jira", external_key: "CV-1" });
    expect(s.boot()?.team_snapshot[1]?.current).toMatchObject({ title: "Fix login", external_key: "CV-1" });
    shell.sent.length = 0;
    ch.broadcast("task_changed", { user_id: "me", title: "Own", selected_at: iso(T0) });
    await flush();
    expect(s.boot()?.current?.title).toBe("Own");
    expect(shell.sent.find((m) => m.cmd === "sync_activity")?.args).toEqual({
      todayActive: 60,
      todayIdle: 30,
      taskActive: 0,
      taskIdle: 0,
    });
    shell.sent.length = 0;
    ch.broadcast("task_changed", { user_id: "me", title: "" });
    await flush();
    expect(s.boot()?.current).toBeNull();
    expect(shell.sent.find((m) => m.cmd === "sync_activity")?.args).toMatchObject({ taskActive: null, taskIdle: null });
  });

  it("a long run of teammates' broadcasts posts nothing to the shell and keeps the snapshot's rows and one channel", async () => {
    const { shell, rt, s, ch } = await joined();
    shell.sent.length = 0;
    const statuses = ["online", "focus", "away", "meeting", "offline"];
    for (let i = 0; i < 2_000; i++) {
      vi.setSystemTime(T0 + i * 500);
      if (i % 3 === 2) ch.broadcast("task_changed", { user_id: "ann", title: `Task ${i}`, external_id: String(i) });
      else ch.broadcast("presence_changed", { user_id: i % 7 === 0 ? "zed" : "ann", status: statuses[i % 5], away_reason: "Lunch" });
    }
    await flush();
    expect(shell.sent).toEqual([]);
    expect(s.boot()?.team_snapshot.map((t) => t.user_id)).toEqual(["me", "ann"]);
    expect(s.teammates()).toHaveLength(1);
    expect(rt.channels).toHaveLength(1);
    expect([...ch.handlers.keys()].sort()).toEqual(["presence_changed", "task_changed"]);
  });

  it("an own presence broadcast reloads the snapshot", async () => {
    const { shell, ch } = await joined();
    shell.sent.length = 0;
    ch.broadcast("presence_changed", { user_id: "me", status: "away" });
    await flush();
    expect(shell.commands()).toContain("fetch_bootstrap");
    expect(shell.sent.find((m) => m.cmd === "sync_online_silent")?.args).toEqual({ online: true });
  });
});

describe("the channel", () => {
  it("follows the snapshot's ids: one per team and user, closed on sign-out, fresh for another user", async () => {
    const { state } = core();
    const rt = fakeRealtime();
    const s = store(rt);
    state.boot = snapshot([mate("me")]);
    await s.loadBootstrap();
    await flush();
    expect(rt.open().map((c) => [c.name, c.key])).toEqual([["team:team-1", "me"]]);
    expect(rt.clients).toEqual([{ url: "https://proj.supabase.co", key: "anon", tokens: ["tok-1"] }]);
    await s.loadBootstrap();
    await flush();
    expect(rt.channels).toHaveLength(1);

    s.clear();
    expect(rt.open()).toHaveLength(0);
    state.boot = snapshot([mate("you")], "you");
    await s.loadBootstrap();
    await flush();
    expect(rt.open().map((c) => [c.name, c.key])).toEqual([["team:team-1", "you"]]);
    expect(rt.clients).toHaveLength(1);

    // A snapshot without a user opens nothing.
    state.boot = { ...snapshot([]), user: null };
    await s.loadBootstrap();
    await flush();
    expect(rt.open()).toHaveLength(0);
  });

  it("tracks the published status on every join and on each change, with an ISO time", async () => {
    const { state } = core();
    const rt = fakeRealtime();
    const s = store(rt);
    state.boot = snapshot([mate("me")]);
    await s.loadBootstrap();
    await flush();
    const ch = rt.open()[0]!;
    ch.join();
    s.setManualStatus("meeting");
    vi.setSystemTime(T0 + 1234);
    s.setManualStatus(null);
    s.setOnline(false);
    ch.join();
    expect(ch.tracked).toEqual([
      { status: "online", at: "2026-03-02T10:00:00.000Z" },
      { status: "meeting", at: "2026-03-02T10:00:00.000Z" },
      { status: "online", at: "2026-03-02T10:00:01.234Z" },
      { status: "offline", at: "2026-03-02T10:00:01.234Z" },
      { status: "offline", at: "2026-03-02T10:00:01.234Z" },
    ]);
  });

  it("leaves no channel when the token fetch fails, and tries again at the next load", async () => {
    const { state } = core();
    const rt = fakeRealtime();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = store(rt);
    state.tokenFails = true;
    state.boot = snapshot([mate("me")]);
    await s.loadBootstrap();
    await flush();
    expect(rt.channels).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith("[tray] realtime bootstrap failed:", "realtime_token 500: down");
    state.tokenFails = false;
    await s.loadBootstrap();
    await flush();
    expect(rt.open()).toHaveLength(1);
  });

  it("drops a token that arrives after its opening was superseded", async () => {
    const { state } = core();
    const rt = fakeRealtime();
    const s = store(rt);
    state.boot = snapshot([mate("me")]);
    const load = s.loadBootstrap(); // the token is on its way
    await load;
    s.clear();
    await flush();
    expect(rt.channels).toHaveLength(0);
  });
});

describe("token renewal", () => {
  const cases = [
    { name: "90 s before expiry", expiresIn: 600, firstAfter: 510 },
    { name: "after the 30 s floor for a short token", expiresIn: 100, firstAfter: 30 },
  ];
  for (const c of cases) {
    it(`renews ${c.name}`, async () => {
      const { state } = core();
      state.expiresIn = c.expiresIn;
      const rt = fakeRealtime();
      const s = store(rt);
      state.boot = snapshot([mate("me")]);
      await s.loadBootstrap();
      await flush();
      await vi.advanceTimersByTimeAsync(c.firstAfter * 1000 - 1);
      expect(rt.clients[0]?.tokens).toEqual(["tok-1"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(rt.clients[0]?.tokens).toEqual(["tok-1", "tok-2"]);
    });
  }

  it("retries every 30 s while the channel exists, then stops when it closes", async () => {
    const { state } = core();
    state.expiresIn = 100;
    const rt = fakeRealtime();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = store(rt);
    state.boot = snapshot([mate("me")]);
    await s.loadBootstrap();
    await flush();
    state.tokenFails = true;
    await vi.advanceTimersByTimeAsync(30_000);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(warn.mock.calls.filter((c) => c[0] === "[tray] realtime token refresh failed:")).toHaveLength(2);
    state.tokenFails = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(rt.clients[0]?.tokens).toEqual(["tok-1", "tok-2"]);
    s.clear();
    state.tokenFails = true;
    await vi.advanceTimersByTimeAsync(300_000);
    expect(warn.mock.calls.filter((c) => c[0] === "[tray] realtime token refresh failed:")).toHaveLength(2);
  });
});

describe("manual status push", () => {
  it("pushes at start and on every change, clearing the reason when leaving away", async () => {
    const { shell } = core();
    const s = store(fakeRealtime());
    s.setManualStatus("away");
    s.setAwayReason("Lunch");
    s.setManualStatus("focus");
    await flush();
    expect(s.awayReason()).toBeNull();
    expect(shell.sent.filter((m) => m.cmd === "set_manual_status").map((m) => m.args)).toEqual([
      { status: null, awayReason: null },
      { status: "away", awayReason: null },
      { status: "away", awayReason: "Lunch" },
      { status: "focus", awayReason: null },
    ]);
  });
});
