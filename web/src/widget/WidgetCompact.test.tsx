import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import type { Args } from "../lib/shell";
import { i18n } from "../lib/i18n";
import { installFakeShell, settle, type Answer } from "../test/fake-shell";
import { POLL_MS } from "./store";
import { WidgetCompact } from "./WidgetCompact";

const member = (user_id: string, status: string, name = `Name ${user_id}`) => ({
  user_id,
  display_name: name,
  email: `${user_id}@example.com`,
  role: "member",
  status,
  current: null,
});
const me = member("me", "online", "Ana Lima");

function bootstrap(team: ReturnType<typeof member>[], current: Record<string, unknown> | null = null) {
  return {
    user: { id: "me", display_name: "Ana Lima", email: "ana@example.com", locale: null },
    role: "member",
    team: { id: "team-1", name: "Team", slug: "team" },
    tasks: [],
    current,
    team_snapshot: [me, ...team],
    activity_today: { active_seconds: 0, idle_seconds: 0 },
  };
}

const activity = {
  active_seconds: 60,
  idle_seconds: 0,
  today_active_seconds: 60,
  today_idle_seconds: 60,
  task_active_seconds: 0,
  task_idle_seconds: 0,
  task_present: false,
};

let dispose: (() => void) | undefined;
let fake: ReturnType<typeof installFakeShell>;

async function mount(table: Record<string, Answer>) {
  fake = installFakeShell(
    {
      is_online: { value: true },
      session_activity: { value: activity },
      sync_activity: { value: null },
      sync_online_silent: (a: Args) => ({ ok: true, value: a.online }),
      set_manual_status: { value: null },
      get_realtime_bootstrap: { error: "no realtime here" },
      "event.emit": { value: null },
      "window.scale_factor": { value: 1 },
      "window.outer_size": { value: { width: 520, height: 42 } },
      "window.set_size": { value: null },
      "window.hide": { value: null },
      ...table,
    },
    "widget-compact",
  );
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <WidgetCompact />, root);
  for (let i = 0; i < 5; i++) await settle();
  return root;
}

afterEach(() => {
  dispose?.();
  dispose = undefined;
  fake.uninstall();
  document.body.innerHTML = "";
  i18n.set("en");
  vi.restoreAllMocks();
});

const q = (root: HTMLElement, sel: string) => root.querySelector<HTMLElement>(sel)!;

describe("the team in the capsule", () => {
  it("seven teammates, three offline: four dots in snapshot order, 4/7, and the panel by status", async () => {
    const team = [
      member("a", "away"),
      member("b", "offline"),
      member("c", "focus"),
      member("d", "offline"),
      member("e", "meeting"),
      member("f", "online"),
      member("g", "offline"),
    ];
    const root = await mount({ fetch_bootstrap: { value: bootstrap(team) } });
    const button = q(root, ".w-team-button");
    expect(button.querySelectorAll(".w-team-dot")).toHaveLength(4);
    // away, offline, focus, offline
    expect([...button.querySelectorAll<HTMLElement>(".w-team-dot")].map((d) => d.style.opacity)).toEqual(["0.6", "0.45", "1", "0.45"]);
    expect(q(root, ".w-team-count").textContent).toBe("4/7");
    expect(button.title).toBe("4 of 7 active");
    button.click();
    expect([...root.querySelectorAll(".member-name")].map((n) => n.textContent)).toEqual(["Name", "Name", "Name", "Name"]);
    expect([...root.querySelectorAll(".member-status")].map((n) => n.textContent)).toEqual([
      "Online",
      "In a meeting",
      "Focusing",
      "Away",
    ]);
    i18n.set("pt-BR");
    expect(button.title).toBe(i18n.dict.desktop.widgetTeamTitle.replace("{online}", "4").replace("{total}", "7"));
  });

  it("a teammate's new status restyles the same dot: a snapshot change makes and drops no elements", async () => {
    // The widget's poll is a timeout chain; time runs on meanwhile, so the
    // page's own zero-delay settling still happens.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], shouldAdvanceTime: true });
    let bo = "online";
    const root = await mount({ fetch_bootstrap: () => ({ ok: true, value: bootstrap([member("bo", bo), member("cy", "meeting")]) }) });
    const dots = () => [...root.querySelectorAll<HTMLElement>(".w-team-dot")];
    const before = dots();
    expect(before.map((d) => d.style.opacity)).toEqual(["1", "1"]);
    for (const status of ["away", "offline", "focus"]) {
      bo = status;
      vi.advanceTimersByTime(POLL_MS);
      for (let i = 0; i < 5; i++) await settle();
      expect(dots()).toEqual(before);
    }
    bo = "offline";
    vi.advanceTimersByTime(POLL_MS);
    for (let i = 0; i < 5; i++) await settle();
    expect(dots()).toEqual(before);
    expect(before[0]!.style.opacity).toBe("0.45");
    vi.useRealTimers();
  });

  it("all offline reads 0/3 and the panel says nobody is online", async () => {
    const root = await mount({
      fetch_bootstrap: { value: bootstrap([member("a", "offline"), member("b", "offline"), member("c", "offline")]) },
    });
    expect(q(root, ".w-team-count").textContent).toBe("0/3");
    q(root, ".w-team-button").click();
    expect(q(root, ".team-panel").textContent).toBe("No teammates online");
  });

  it("a team of one: the button is disabled and reads solo", async () => {
    const root = await mount({ fetch_bootstrap: { value: bootstrap([]) } });
    const button = q(root, ".w-team-button") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("solo");
    expect(button.title).toBe("0 of 0 active");
  });

  it("a teammate without a first name shows the e-mail", async () => {
    const root = await mount({ fetch_bootstrap: { value: bootstrap([member("z", "online", "  ")]) } });
    q(root, ".w-team-button").click();
    expect(q(root, ".member-name").textContent).toBe("z@example.com");
    expect(q(root, ".member-task-title").textContent).toBe("No task");
  });
});

describe("the task in the capsule", () => {
  const task = (paused_at: string | null) => ({
    provider: "jira",
    external_id: "1",
    external_key: "ENG-1",
    title: "Fix it",
    url: null,
    selected_at: "2026-01-01T10:00:00Z",
    paused_at,
    away_since: null,
  });

  it("a paused task shows the paused task-pill instead of the elapsed time, and the paused prompt", async () => {
    const root = await mount({ fetch_bootstrap: { value: bootstrap([], task("2026-01-01T11:00:00Z")) } });
    expect(q(root, ".task-button .task-pill-paused").textContent).toBe("paused");
    expect(root.querySelector(".task-elapsed")).toBeNull();
    expect(q(root, ".paused-strip .strip-text").textContent).toBe("Paused while you were away");
    expect(q(root, ".capsule").classList.contains("expanded")).toBe(true);
  });

  it("sizes the window when a prompt opens or closes, not at every reload that leaves them as they were", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], shouldAdvanceTime: true });
    let paused: string | null = "2026-01-01T11:00:00Z";
    const root = await mount({ fetch_bootstrap: () => ({ ok: true, value: bootstrap([], task(paused)) }) });
    const fits = () => fake.sent.filter((m) => m.op === "window.outer_size").length;
    const poll = async () => {
      vi.advanceTimersByTime(POLL_MS);
      for (let i = 0; i < 5; i++) await settle();
    };
    // The window holds the capsule (no layout here: the least height).
    const viewport = vi.spyOn(window, "innerHeight", "get").mockReturnValue(42);
    const atStart = fits();
    expect(atStart).toBeGreaterThan(0);
    await poll();
    await poll();
    expect(fits()).toBe(atStart);
    paused = null;
    await poll();
    expect(root.querySelector(".paused-strip")).toBeNull();
    expect(fits()).toBe(atStart + 1);
    // A window found a pixel short at a refresh is fitted then.
    viewport.mockReturnValue(41);
    await poll();
    expect(fits()).toBe(atStart + 2);
    vi.useRealTimers();
  });

  it("a window that lands at another height than the capsule's is sized again", async () => {
    let landed = 42;
    await mount({
      fetch_bootstrap: { value: bootstrap([]) },
      "window.outer_size": () => ({ ok: true, value: { width: 520, height: landed } }),
    });
    const sizes = () => fake.sent.filter((m) => m.op === "window.set_size").map((m) => m.args);
    window.dispatchEvent(new Event("resize"));
    for (let i = 0; i < 5; i++) await settle();
    expect(sizes()).toEqual([]);
    landed = 41;
    window.dispatchEvent(new Event("resize"));
    for (let i = 0; i < 5; i++) await settle();
    expect(sizes()).toEqual([{ width: 520, height: 42 }]);
  });

  it("without a snapshot: No task, the w-avatar ?, an offline dot until the flag is known", async () => {
    const root = await mount({ fetch_bootstrap: { error: "boom" }, is_online: () => new Promise(() => {}) });
    expect(q(root, ".task-none").textContent).toBe("No task");
    expect(q(root, ".w-avatar").textContent).toBe("?");
    expect(q(root, ".w-avatar").title).toBe("Offline");
    expect(q(root, ".w-avatar-dot").style.opacity).toBe("0.65");
    expect(root.textContent).not.toContain("boom");
  });
});

describe("signing out", () => {
  it.each([
    ["bootstrap 500 Internal Server Error: {\"error\":\"session_expired\"}", true],
    ["not signed in", true],
    ["not paired", true],
    ["bootstrap 502 Bad Gateway: upstream", false],
  ])("a load failing with %j hides the window itself: %s", async (text, hides) => {
    const root = await mount({ fetch_bootstrap: { error: text } });
    expect(fake.sent.some((m) => m.op === "window.hide")).toBe(hides);
    expect(fake.commands()).not.toContain("hide_window");
    expect(root.textContent).not.toContain(text);
  });

  it("the hide button asks the core, which stores the widget as hidden", async () => {
    const root = await mount({ fetch_bootstrap: { value: bootstrap([]) }, hide_window: { value: null } });
    q(root, ".hide-btn").click();
    await settle();
    expect(fake.sent.filter((m) => m.cmd === "hide_window").map((m) => m.args)).toEqual([{ label: "widget-compact" }]);
  });
});

describe("the task panel", () => {
  const panel = (extra: Record<string, Answer> = {}) =>
    mount({
      fetch_bootstrap: { value: bootstrap([]) },
      list_assigned_tasks: { value: [] },
      list_suggested_tasks: { value: [] },
      ...extra,
    });

  it("the online w-switch off hides the w-activity block, and a failing w-switch springs back", async () => {
    // The core holds the flag: a fresh switch outweighs the snapshot's status.
    let fail = false;
    let core = true;
    const root = await panel({
      set_online: (a: Args) => {
        if (fail) return { ok: false, error: "nope" };
        core = a.online as boolean;
        return { ok: true, value: null };
      },
      sync_online_silent: () => ({ ok: true, value: core }),
    });
    q(root, ".task-button").click();
    await settle();
    expect(root.querySelector(".w-activity")).not.toBeNull();
    q(root, ".w-switch").click();
    for (let i = 0; i < 5; i++) await settle();
    expect(q(root, ".w-switch").getAttribute("aria-checked")).toBe("false");
    expect(root.querySelector(".w-activity")).toBeNull();
    expect(fake.sent.some((m) => m.op === "event.emit" && m.args?.event === "cv:activity-refresh")).toBe(true);
    fail = true;
    q(root, ".w-switch").click();
    await settle();
    expect(q(root, ".w-switch").getAttribute("aria-checked")).toBe("false");
  });

  it("opening loads both lists every time and closing resets the query", async () => {
    const root = await panel();
    const button = q(root, ".task-button");
    button.click();
    await settle();
    const input = q(root, ".picker-input") as HTMLInputElement;
    input.value = "abc";
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(root.textContent).toContain("Create “abc”");
    button.click();
    button.click();
    await settle();
    expect((q(root, ".picker-input") as HTMLInputElement).value).toBe("");
    expect(fake.commands().filter((c) => c === "list_assigned_tasks")).toHaveLength(2);
    expect(fake.commands().filter((c) => c === "list_suggested_tasks")).toHaveLength(2);
  });
});
