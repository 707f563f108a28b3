// The popover's standup overlay: yesterday, today and blockers, filled from
// what was saved or from the day's suggestion, and saved as typed.
import { createSignal } from "solid-js";
import { errorSignal } from "../lib/format";
import { fetchStandup, saveStandup } from "../lib/shell";

export type StandupField = "yesterday" | "today" | "blockers";

export type StandupStore = ReturnType<typeof createStandup>;

const text = (e: unknown) => String(e);

export function createStandup() {
  const [standupOpen, setStandupOpen] = createSignal(false);
  const [standupLoading, setStandupLoading] = createSignal(false);
  const [standupBusy, setStandupBusy] = createSignal(false);
  const [standupSaved, setStandupSaved] = createSignal(false);
  const [standupErr, setStandupErr] = errorSignal();
  const [standupYesterday, setStandupYesterday] = createSignal("");
  const [standupToday, setStandupToday] = createSignal("");
  const [standupBlockers, setStandupBlockers] = createSignal("");
  const [standupSuggestion, setStandupSuggestion] = createSignal("");

  async function openStandup() {
    setStandupOpen(true);
    setStandupErr(null);
    setStandupSaved(false);
    setStandupLoading(true);
    try {
      const s = await fetchStandup();
      const suggestion = s?.suggestion ?? "";
      setStandupSuggestion(suggestion);
      if (s?.saved) {
        setStandupYesterday(s.saved.yesterday);
        setStandupToday(s.saved.today);
        setStandupBlockers(s.saved.blockers);
      } else {
        setStandupYesterday(suggestion);
        setStandupToday("");
        setStandupBlockers("");
      }
    } catch (e) {
      setStandupErr(text(e));
    }
    setStandupLoading(false);
  }

  function editStandup(field: StandupField, value: string) {
    ({ yesterday: setStandupYesterday, today: setStandupToday, blockers: setStandupBlockers })[field](value);
    setStandupSaved(false);
  }

  function takeSuggestion() {
    setStandupYesterday(standupSuggestion());
    setStandupSaved(false);
  }

  async function saveStandupNow() {
    if (standupBusy()) return;
    setStandupBusy(true);
    setStandupErr(null);
    setStandupSaved(false);
    try {
      await saveStandup({ yesterday: standupYesterday(), today: standupToday(), blockers: standupBlockers() });
      setStandupSaved(true);
    } catch (e) {
      setStandupErr(text(e));
    }
    setStandupBusy(false);
  }

  return {
    isOpen: standupOpen,
    setOpen: setStandupOpen,
    loading: standupLoading,
    busy: standupBusy,
    saved: standupSaved,
    err: standupErr,
    yesterday: standupYesterday,
    today: standupToday,
    blockers: standupBlockers,
    suggestion: standupSuggestion,
    open: openStandup,
    edit: editStandup,
    takeSuggestion,
    save: saveStandupNow,
  };
}
