import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot, createSignal } from "solid-js";
import type { Args, Reply } from "../lib/shell";
import { installFakeShell, type Answer } from "../test/fake-shell";
import { createTaskPicker, type PickerVariant } from "./picker";
import { currentTaskKey, type AssignedTask, type CurrentTask, type TaskSearchResult } from "./types";

const task = (over: Partial<CurrentTask> = {}): CurrentTask => ({
  provider: "jira",
  external_id: "10001",
  external_key: "ENG-1",
  title: "Fix the login",
  url: "https://jira.example.com/ENG-1",
  selected_at: "2026-01-01T10:00:00Z",
  ...over,
});
const assigned = (n: number): AssignedTask[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `t${i}`,
    provider: "linear",
    external_id: `e${i}`,
    external_key: `LIN-${i}`,
    title: `Task ${i}`,
    url: null,
  }));
const hit = (over: Partial<TaskSearchResult> = {}): TaskSearchResult => ({
  id: null,
  integration_id: "int-1",
  provider: "jira",
  external_id: "20002",
  title: "Live hit",
  external_key: "ENG-2",
  url: null,
  status: "To Do",
  source: "live",
  assigned_to_me: false,
  ...over,
});

// A picker on the fake shell, with the host's snapshot and flags as signals.
function setup(variant: PickerVariant, table: Record<string, Answer> = {}, current: CurrentTask | null = null) {
  const fake = installFakeShell({ clear_task: { value: null }, ...table });
  return createRoot((dispose) => {
    const [cur, setCurrent] = createSignal<CurrentTask | null>(current);
    const [tasks, setTasks] = createSignal<AssignedTask[]>([]);
    const [busy, setBusy] = createSignal(false);
    const errs: (string | null)[] = [];
    const reload = vi.fn(async () => {});
    const close = vi.fn();
    const picker = createTaskPicker({
      variant,
      current: cur,
      tasks,
      reload,
      busy,
      setBusy,
      close,
      ...(variant === "tray" ? { setErr: (e: string | null) => void errs.push(e) } : {}),
    });
    return { fake, picker, setCurrent, setTasks, busy, errs, reload, close, dispose };
  });
}

const argsOf = (fake: ReturnType<typeof installFakeShell>, cmd: string) =>
  fake.sent.filter((m) => m.cmd === cmd).map((m) => m.args);

describe("search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits 250 ms after the last keystroke and sends the trimmed query once", async () => {
    const t = setup("tray", { search_tasks: { value: { tasks: [], partial: false } } });
    t.picker.setQuery("ab");
    await vi.advanceTimersByTimeAsync(100);
    t.picker.setQuery("abc ");
    await vi.advanceTimersByTimeAsync(249);
    expect(argsOf(t.fake, "search_tasks")).toEqual([]);
    expect(t.picker.searching()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(argsOf(t.fake, "search_tasks")).toEqual([{ query: "abc" }]);
    expect(t.picker.searching()).toBe(false);
    t.dispose();
  });

  it("drops answers that arrive after the query moved on, searching flag included", async () => {
    // Each search waits for the test to release its answer.
    const pending = new Map<string, (r: Reply) => void>();
    const t = setup("tray", {
      search_tasks: (a: Args) => new Promise<Reply>((ok) => pending.set(a.query as string, ok)),
    });
    const answer = (q: string, title: string, partial = false) =>
      pending.get(q)!({ ok: true, value: { tasks: [hit({ id: title, title })], partial } });

    t.picker.setQuery("ab");
    await vi.advanceTimersByTimeAsync(250);
    t.picker.setQuery("abc");
    await vi.advanceTimersByTimeAsync(250);
    answer("ab", "stale");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.picker.searchResults()).toBeNull();
    expect(t.picker.searching()).toBe(true);
    answer("abc", "fresh", true);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.picker.searchResults()?.map((r) => r.title)).toEqual(["fresh"]);
    expect(t.picker.searchPartial()).toBe(true);

    // Cleared while in flight: the late answer changes nothing; retyping searches anew.
    t.picker.setQuery("abcd");
    await vi.advanceTimersByTimeAsync(250);
    t.picker.setQuery("");
    expect([t.picker.searchResults(), t.picker.searching(), t.picker.searchPartial()]).toEqual([null, false, false]);
    answer("abcd", "late");
    await vi.advanceTimersByTimeAsync(0);
    expect([t.picker.searchResults(), t.picker.searching()]).toEqual([null, false]);
    t.picker.setQuery("x");
    expect(t.picker.searching()).toBe(true);
    t.dispose();
  });

  it("a failed search leaves empty results and the create row", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup("widget", { search_tasks: { error: "boom" } });
    t.picker.setQuery("abc");
    await vi.advanceTimersByTimeAsync(250);
    expect(t.picker.searchResults()).toEqual([]);
    expect(t.picker.searching()).toBe(false);
    expect(warn).toHaveBeenCalledWith("[widget] search failed:", "boom");
    warn.mockRestore();
    t.dispose();
  });
});

describe("Enter and picking", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("creates the manual task from the trimmed query when there are no results", async () => {
    const t = setup("tray", {
      search_tasks: { value: { tasks: [], partial: false } },
      create_and_select_manual_task: { value: null },
    });
    t.picker.setQuery("  write the report  ");
    await vi.advanceTimersByTimeAsync(250);
    t.picker.submit();
    await vi.advanceTimersByTimeAsync(0);
    expect(argsOf(t.fake, "create_and_select_manual_task")).toEqual([{ title: "write the report" }]);
    expect(t.picker.searchQuery()).toBe("");
    expect(t.reload).toHaveBeenCalledTimes(1);
    expect(t.close).toHaveBeenCalled();
    t.dispose();
  });

  it("picks the first result shown, and sends the row exactly as received", async () => {
    const row = hit({ assigned_to_me: true });
    const t = setup("tray", {
      search_tasks: { value: { tasks: [row, hit({ id: "x", title: "second" })], partial: false } },
      import_and_select_task: { value: null },
    });
    t.picker.setQuery("live");
    await vi.advanceTimersByTimeAsync(250);
    t.picker.submit();
    await vi.advanceTimersByTimeAsync(0);
    // A live hit assigned to the user: imported at once, without assigning.
    expect(argsOf(t.fake, "import_and_select_task")).toEqual([{ result: row, assign: false }]);
    expect(Object.keys(argsOf(t.fake, "import_and_select_task")[0]!.result as object)).toHaveLength(10);
    t.dispose();
  });

  it("a hit of someone else opens the assign prompt; each answer does what it says", async () => {
    const row = hit();
    const t = setup("tray", { import_and_select_task: { value: null }, select_task: { value: null } });
    t.picker.pickHit(row);
    expect(t.picker.pendingAssign()).toEqual(row);
    expect(t.fake.commands()).toEqual([]);

    t.picker.setPendingAssign(null); // Cancel
    await vi.advanceTimersByTimeAsync(0);
    expect(t.fake.commands()).toEqual([]);

    t.picker.pickHit(row);
    t.picker.answerAssign(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(argsOf(t.fake, "import_and_select_task")).toEqual([{ result: row, assign: true }]);
    expect(t.picker.pendingAssign()).toBeNull();

    t.picker.pickHit(hit({ id: "row-7" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(argsOf(t.fake, "select_task")).toEqual([{ externalTaskId: "row-7" }]);
    t.dispose();
  });

  it("a pick in flight blocks search rows and Enter but not listed rows", async () => {
    let release!: (r: Reply) => void;
    const t = setup("tray", {
      select_task: () => new Promise<Reply>((ok) => (release = ok)),
      search_tasks: { value: { tasks: [hit({ id: "s1" })], partial: false } },
    });
    t.picker.setQuery("q");
    await vi.advanceTimersByTimeAsync(250);
    t.picker.pickHit(hit({ id: "s1" }));
    expect(t.picker.switching()).toBe("s1");
    t.picker.pickHit(hit({ id: "s2" }));
    t.picker.submit();
    t.picker.pickListed(assigned(1)[0]!);
    expect(argsOf(t.fake, "select_task")).toEqual([{ externalTaskId: "s1" }, { externalTaskId: "t0" }]);
    release({ ok: true, value: null });
    t.dispose();
  });

  it("a failed pick shows its text in the popover and keeps the picker open", async () => {
    const t = setup("tray", { select_task: { error: "not paired" } });
    t.picker.setPickerOpen(true);
    t.picker.pickListed(assigned(1)[0]!);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.errs).toEqual([null, "not paired"]);
    expect(t.picker.pickerOpen()).toBe(true);
    expect(t.picker.switching()).toBeNull();
    expect(t.reload).not.toHaveBeenCalled();
    t.dispose();
  });
});

describe("extras", () => {
  it.each([
    ["tray", 8],
    ["widget", 5],
  ] as const)("ten assigned of which two are suggested: %s shows %i", async (variant, n) => {
    const ten = assigned(10);
    const t = setup(variant, {
      list_suggested_tasks: {
        value: ten.slice(0, 2).map((a) => ({ ...a, title: a.title!, reason: "assigned" })),
      },
      list_assigned_tasks: { value: ten },
    });
    t.setTasks(ten);
    if (variant === "tray") await t.picker.loadSuggestions();
    else await t.picker.loadLists();
    expect(t.picker.extras().map((e) => e.id)).toEqual(ten.slice(2, 2 + n).map((e) => e.id));
    t.dispose();
  });

  it("the widget falls back to the snapshot's tasks when the assigned list fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup("widget", { list_suggested_tasks: { error: "x" }, list_assigned_tasks: { error: "y" } });
    t.setTasks(assigned(3));
    await t.picker.loadLists();
    expect([t.picker.suggested(), t.picker.extras().length, t.picker.tasksLoading()]).toEqual([[], 3, false]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["[widget] assigned tasks failed:", "[widget] suggested tasks failed:"]);
    warn.mockRestore();
    t.dispose();
  });
});

describe("stop actions", () => {
  it("Done sends done; the plain stop sends no key", async () => {
    const t = setup("tray", {}, task());
    t.picker.done();
    await Promise.resolve();
    await t.picker.stop();
    expect(argsOf(t.fake, "clear_task")).toEqual([{ stopTransition: "done" }, {}]);
    t.dispose();
  });

  type Config = { onStop: string | null } | null;
  const cases: {
    name: string;
    provider: string;
    config: { jira?: Config; linear?: Config; currentPrevStatus?: string | null } | "fails";
    choice: { prevStatus: string | null; stopStatus: string | null; taskKey: string | null } | null;
  }[] = [
    {
      name: "linear with only a previous status",
      provider: "linear",
      config: { jira: null, linear: { onStop: null }, currentPrevStatus: "Todo" },
      choice: { prevStatus: "Todo", stopStatus: null, taskKey: "ENG-1" },
    },
    {
      name: "jira with both",
      provider: "jira",
      config: { jira: { onStop: "Paused" }, linear: null, currentPrevStatus: "To Do" },
      choice: { prevStatus: "To Do", stopStatus: "Paused", taskKey: "ENG-1" },
    },
    {
      name: "the other provider's status does not count",
      provider: "jira",
      config: { jira: null, linear: { onStop: "Paused" }, currentPrevStatus: null },
      choice: null,
    },
    { name: "neither configured", provider: "linear", config: { jira: null, linear: null }, choice: null },
    { name: "the configuration fails", provider: "jira", config: "fails", choice: null },
  ];
  it.each(cases)("Pause for later: $name", async ({ provider, config, choice }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup(
      "tray",
      { fetch_transition_config: config === "fails" ? { error: "nope" } : { value: config } },
      task({ provider }),
    );
    await t.picker.pauseForLater();
    await Promise.resolve();
    expect(t.picker.stopChoice()).toEqual(choice);
    // Without a choice the plain stop runs at once.
    expect(argsOf(t.fake, "clear_task")).toEqual(choice ? [] : [{}]);
    warn.mockRestore();
    t.dispose();
  });

  it.each([
    ["revert", "revert"],
    ["stop_status", "stop_status"],
    ["none", "none"],
  ] as const)("the stop choice's %s button sends %s and closes the choice", async (value, sent) => {
    const t = setup("tray", { fetch_transition_config: { value: { jira: { onStop: "Paused" }, currentPrevStatus: "To Do" } } }, task());
    await t.picker.pauseForLater();
    expect(t.picker.stopChoice()).not.toBeNull();
    await t.picker.stop(value);
    expect(argsOf(t.fake, "clear_task")).toEqual([{ stopTransition: sent }]);
    expect(t.picker.stopChoice()).toBeNull();
    t.dispose();
  });

  it("a failed stop keeps the choice open with the error shown", async () => {
    const t = setup("tray", { fetch_transition_config: { value: { jira: { onStop: "Paused" } } }, clear_task: { error: "backend down" } }, task());
    await t.picker.pauseForLater();
    await t.picker.stop("stop_status");
    expect(t.picker.stopChoice()).not.toBeNull();
    expect(t.errs.at(-1)).toBe("backend down");
    expect(t.busy()).toBe(false);
    t.dispose();
  });

  it("a change of the current task closes the menu and the choice", async () => {
    const t = setup("tray", { fetch_transition_config: { value: { jira: { onStop: "Paused" } } } }, task());
    await t.picker.pauseForLater();
    t.picker.setStopMenuOpen(true);
    t.setCurrent(task({ external_id: "10001", title: "Renamed" })); // same task: same key
    expect(t.picker.stopChoice()).not.toBeNull();
    t.setCurrent(task({ external_id: "99" }));
    expect([t.picker.stopChoice(), t.picker.stopMenuOpen()]).toEqual([null, false]);
    t.dispose();
  });

  it("the widget ignores stops and prompts while busy, and closes its panel after a stop", async () => {
    const t = setup("widget", { unpause_task: { value: null }, resume_task: { value: null } }, task());
    let release!: () => void;
    t.reload.mockImplementationOnce(() => new Promise<void>((ok) => (release = ok)));
    const first = t.picker.stop();
    await Promise.resolve();
    await Promise.resolve();
    expect(t.busy()).toBe(true);
    await t.picker.stop("done");
    await t.picker.resumePaused();
    await t.picker.resumeAway(true);
    release();
    await first;
    expect(t.fake.commands()).toEqual(["clear_task"]);
    expect(t.close).toHaveBeenCalledTimes(1);
    await t.picker.resumeAway(false);
    expect(argsOf(t.fake, "resume_task")).toEqual([{ keep: false }]);
    t.dispose();
  });
});

describe("current task identity", () => {
  it.each([
    [null, null],
    [task({ title: null }), null],
    [task({ title: "" }), null],
    [task(), "jira:10001"],
    [task({ provider: null, external_id: null }), ":ENG-1"],
    [task({ provider: "manual", external_id: null, external_key: null }), "manual:Fix the login"],
  ])("%j -> %s", (t, key) => {
    expect(currentTaskKey(t)).toBe(key);
  });
});
