// What the user works on: the picker's lists and search, picking, importing
// and creating a task, and the stop actions. One copy per view; the popover
// and the widget differ in the options they give (see `PickerHost`).
import { createEffect, createMemo, createSignal, on, type Accessor } from "solid-js";
import * as shell from "../lib/shell";
import {
  currentTaskKey,
  extrasFor,
  hasTask,
  isTracker,
  rowIdentity,
  type AssignedTask,
  type CurrentTask,
  type StopChoice,
  type StopTransition,
  type SuggestedTask,
  type TaskSearchResult,
} from "./types";

export const SEARCH_DELAY_MS = 250;
export const TRAY_EXTRAS = 8;
export const WIDGET_EXTRAS = 5;

export type PickerVariant = "tray" | "widget";

export interface PickerHost {
  variant: PickerVariant;
  /** The snapshot's current task. */
  current: Accessor<CurrentTask | null | undefined>;
  /** The snapshot's assigned tasks. */
  tasks: Accessor<readonly AssignedTask[] | null | undefined>;
  /** Loads the view's snapshot again; the new current task comes from it. */
  reload: () => Promise<unknown>;
  busy: Accessor<boolean>;
  setBusy: (busy: boolean) => void;
  /** The popover's error line; the widget has none. */
  setErr?: (text: string | null) => void;
  /** Closes what hosts the picker: the popover's picker, the widget's task panel. */
  close?: () => void;
  /** Widget: a fresh assigned list also replaces the snapshot's tasks. */
  replaceTasks?: (tasks: AssignedTask[]) => void;
}

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function createTaskPicker(host: PickerHost) {
  const widget = host.variant === "widget";
  const prefix = widget ? "[widget]" : "[tray]";

  const [pickerOpen, setPickerOpen] = createSignal(false);
  const [suggested, setSuggested] = createSignal<SuggestedTask[] | null>(null);
  const [assignedTasks, setAssignedTasks] = createSignal<AssignedTask[] | null>(null);
  const [tasksLoading, setTasksLoading] = createSignal(false);
  const [searchQuery, setSearchQuery] = createSignal("");
  const [searchResults, setSearchResults] = createSignal<TaskSearchResult[] | null>(null);
  const [searching, setSearching] = createSignal(false);
  const [searchPartial, setSearchPartial] = createSignal(false);
  const [pendingAssign, setPendingAssign] = createSignal<TaskSearchResult | null>(null);
  const [switching, setSwitching] = createSignal<string | null>(null);
  const [creatingManual, setCreatingManual] = createSignal(false);
  const [stopMenuOpen, setStopMenuOpen] = createSignal(false);
  const [stopChoice, setStopChoice] = createSignal<StopChoice | null>(null);

  let searchSeq = 0;
  let searchTimer: ReturnType<typeof setTimeout> | undefined;

  // A failure the user caused: the popover shows its text, the widget only logs it.
  const failed = (what: string, e: unknown) => {
    if (widget) console.warn(`${prefix} ${what}:`, e);
    else host.setErr?.(text(e));
  };
  const clearErr = () => host.setErr?.(null);

  // A choice opened for one task must never act on another.
  const taskKey = createMemo(() => currentTaskKey(host.current()));
  createEffect(
    on(
      taskKey,
      () => {
        setStopChoice(null);
        setStopMenuOpen(false);
      },
      { defer: true },
    ),
  );

  // --- search -------------------------------------------------------------

  function setQuery(value: string) {
    setSearchQuery(value);
    setPendingAssign(null);
    if (searchTimer !== undefined) clearTimeout(searchTimer);
    searchTimer = undefined;
    const seq = ++searchSeq;
    const q = value.trim();
    if (q === "") {
      setSearchResults(null);
      setSearching(false);
      setSearchPartial(false);
      return;
    }
    setSearching(true);
    searchTimer = setTimeout(() => {
      searchTimer = undefined;
      shell.searchTasks(q).then(
        (answer) => {
          if (seq !== searchSeq) return;
          setSearchResults(answer?.tasks ?? []);
          setSearchPartial(answer?.partial === true);
          setSearching(false);
        },
        (e) => {
          if (seq !== searchSeq) return;
          console.warn(`${prefix} search failed:`, e);
          setSearchResults([]);
          setSearching(false);
        },
      );
    }, SEARCH_DELAY_MS);
  }

  function resetSearch() {
    setQuery("");
    setSearchPartial(false);
    setPendingAssign(null);
  }

  // --- lists --------------------------------------------------------------

  async function loadSuggestions() {
    try {
      setSuggested((await shell.listSuggestedTasks()) ?? []);
    } catch (e) {
      console.warn(`${prefix} suggested tasks failed:`, e);
      setSuggested([]);
    }
  }

  /** Widget: both lists again on every opening of the task panel. */
  async function loadLists() {
    setTasksLoading(true);
    const assigned = shell.listAssignedTasks().then(
      (list) => {
        const tasks = list ?? [];
        setAssignedTasks(tasks);
        host.replaceTasks?.(tasks);
      },
      (e) => {
        console.warn(`${prefix} assigned tasks failed:`, e);
        setAssignedTasks([...(host.tasks() ?? [])]);
      },
    );
    await Promise.all([assigned, loadSuggestions()]);
    setTasksLoading(false);
  }

  /** Popover: toggles the floating picker. */
  function togglePicker() {
    if (pickerOpen()) {
      setPickerOpen(false);
      return;
    }
    resetSearch();
    setPickerOpen(true);
    if (suggested() === null) void loadSuggestions();
  }

  const assignedSource = createMemo<readonly AssignedTask[]>(() =>
    widget ? (assignedTasks() ?? host.tasks() ?? []) : (host.tasks() ?? []),
  );
  const extras = createMemo(() => extrasFor(assignedSource(), suggested(), widget ? WIDGET_EXTRAS : TRAY_EXTRAS));
  const loadingSuggestions = () => (widget ? tasksLoading() && suggested() === null && assignedTasks() === null : suggested() === null);
  const showEmptyHint = () => {
    const s = suggested();
    return s !== null && s.length === 0 && assignedSource().length === 0;
  };

  const closeHost = () => {
    setPickerOpen(false);
    host.close?.();
  };

  // --- picking ------------------------------------------------------------

  async function select(id: string) {
    setSwitching(id);
    clearErr();
    try {
      await shell.selectTask(id);
    } catch (e) {
      failed("select task failed", e);
      setSwitching(null);
      return;
    }
    closeHost();
    try {
      await host.reload();
    } finally {
      setSwitching(null);
    }
  }

  async function importHit(row: TaskSearchResult, assign: boolean) {
    setSwitching(rowIdentity(row));
    clearErr();
    try {
      await shell.importAndSelectTask(row, assign);
    } catch (e) {
      failed("import/select failed", e);
      setSwitching(null);
      return;
    }
    setPendingAssign(null);
    closeAfterNewTask();
    try {
      await host.reload();
    } finally {
      setSwitching(null);
    }
  }

  // After an import or a create the host closes, and the widget's lists are
  // fetched again at its next opening, since the new task changes them.
  function closeAfterNewTask() {
    closeHost();
    if (widget) {
      setAssignedTasks(null);
      setSuggested(null);
    }
  }

  /** A suggested or assigned row: always a row of the backend. */
  function pickListed(row: AssignedTask | SuggestedTask) {
    void select(row.id);
  }

  function pickHit(row: TaskSearchResult) {
    if (switching() !== null) return;
    if (row.id !== null) void select(row.id);
    else if (row.assigned_to_me) void importHit(row, false);
    else setPendingAssign(row);
  }

  function answerAssign(assign: boolean) {
    const row = pendingAssign();
    if (row && switching() === null) void importHit(row, assign);
  }

  async function createManual() {
    const title = searchQuery().trim();
    if (title === "" || creatingManual()) return;
    setCreatingManual(true);
    clearErr();
    try {
      await shell.createAndSelectManualTask(title);
    } catch (e) {
      failed("create manual task failed", e);
      setCreatingManual(false);
      return;
    }
    setQuery("");
    closeAfterNewTask();
    try {
      await host.reload();
    } finally {
      // A new manual task can come back as a "recurrent" suggestion.
      setSuggested(null);
      setCreatingManual(false);
    }
  }

  function submit() {
    if (creatingManual() || switching() !== null) return;
    const first = searchResults()?.[0];
    if (first) pickHit(first);
    else if (searchQuery().trim() !== "") void createManual();
  }

  // --- stopping -----------------------------------------------------------

  async function stop(transition?: StopTransition) {
    if (widget && host.busy()) return;
    host.setBusy(true);
    clearErr();
    try {
      await shell.clearTask(transition);
    } catch (e) {
      failed("clear task failed", e);
      host.setBusy(false);
      return;
    }
    setStopMenuOpen(false);
    setStopChoice(null);
    if (widget) closeHost();
    try {
      await host.reload();
    } finally {
      host.setBusy(false);
    }
  }

  function done() {
    setStopMenuOpen(false);
    void stop("done");
  }

  async function pauseForLater() {
    setStopMenuOpen(false);
    if (widget && host.busy()) return;
    const task = host.current();
    if (!hasTask(task) || !isTracker(task.provider)) {
      void stop();
      return;
    }
    host.setBusy(true);
    clearErr();
    let choice: StopChoice | null = null;
    try {
      const config = await shell.fetchTransitionConfig();
      const provider = task.provider === "jira" ? config?.jira : config?.linear;
      const stopStatus = provider?.onStop ?? null;
      const prevStatus = config?.currentPrevStatus ?? null;
      if ((stopStatus ?? "") !== "" || (prevStatus ?? "") !== "")
        choice = { prevStatus: prevStatus || null, stopStatus: stopStatus || null, taskKey: task.external_key ?? null };
    } catch (e) {
      if (widget) console.warn(`${prefix} transition config fetch failed:`, e);
    }
    host.setBusy(false);
    if (choice) setStopChoice(choice);
    else void stop();
  }

  async function afterCommand(send: () => Promise<unknown>, what: string) {
    if (widget && host.busy()) return;
    host.setBusy(true);
    clearErr();
    try {
      await send();
    } catch (e) {
      failed(what, e);
      host.setBusy(false);
      return;
    }
    try {
      await host.reload();
    } finally {
      host.setBusy(false);
    }
  }

  /** The paused-task prompt's "Resume". */
  const resumePaused = () => afterCommand(() => shell.unpauseTask(), "resume paused failed");
  /** The widget's away-return prompt: keep or trim the time away. */
  const resumeAway = (keep: boolean) => afterCommand(() => shell.resumeTask(keep), "resume away failed");

  function openTaskUrl(url: string | null | undefined) {
    if (!url) return;
    shell.openUrl(url).catch((e) => console.warn(`${prefix} open task url failed:`, e));
  }

  return {
    variant: host.variant,
    pickerOpen,
    setPickerOpen,
    togglePicker,
    suggested,
    assignedTasks,
    tasksLoading,
    searchQuery,
    setQuery,
    resetSearch,
    searchResults,
    searching,
    searchPartial,
    pendingAssign,
    setPendingAssign,
    switching,
    creatingManual,
    stopMenuOpen,
    setStopMenuOpen,
    stopChoice,
    setStopChoice,
    loadSuggestions,
    loadLists,
    extras,
    loadingSuggestions,
    showEmptyHint,
    pickListed,
    pickHit,
    answerAssign,
    createManual,
    submit,
    stop,
    done,
    pauseForLater,
    resumePaused,
    resumeAway,
    openTaskUrl,
    busy: host.busy,
    current: host.current,
  };
}

export type TaskPicker = ReturnType<typeof createTaskPicker>;
