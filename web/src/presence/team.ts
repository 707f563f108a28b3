// The team list's texts: elapsed times and the line under each teammate.
import { format, type Dictionary } from "@corvane/i18n";
import { isoMs } from "./store";
import type { Teammate } from "./types";

/** Whole minutes from `iso` to `clock`, never negative; none without a time. */
export function elapsedMinutes(iso: string | null | undefined, clock: number): number | null {
  const t = isoMs(iso);
  if (t === 0) return null;
  return Math.max(0, Math.floor((clock - t) / 60_000));
}

export function fmtElapsed(iso: string | null | undefined, clock: number, dict: Dictionary): string {
  const m = elapsedMinutes(iso, clock);
  if (m === null) return "";
  if (m < 1) return dict.desktop.durationJustNow;
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d`;
}

/** The line under a teammate's name, by the status shown. */
export function teammateBlurb(t: Teammate, clock: number, dict: Dictionary): string {
  const d = dict.desktop;
  const title = t.current?.title ?? null;
  switch (t.status) {
    case "offline": {
      const m = elapsedMinutes(t.last_seen_at, clock);
      if (m === null) return d.teammateStatusOffline;
      if (m < 1) return d.teammateLastSeenJustNow;
      return format(d.teammateLastSeen, { time: fmtElapsed(t.last_seen_at, clock, dict) });
    }
    case "meeting":
      return title !== null ? title : d.teammateInMeeting;
    case "focus":
      return title !== null ? title : d.teammateFocusing;
    case "away": {
      if (t.away_reason) return `${d.awayReasonPrefix} ${t.away_reason}`;
      const m = elapsedMinutes(t.idle_since, clock);
      if (m === null) return d.teammateStatusAway;
      if (m < 1) return d.teammateIdleJustNow;
      return format(d.teammateIdle, { time: fmtElapsed(t.idle_since, clock, dict) });
    }
    default:
      return title ? title : d.online;
  }
}

/** The time column: "paused", the task's age, or a dash. */
export function teammateTime(t: Teammate, clock: number, dict: Dictionary): string {
  const task = t.current;
  if (task?.paused_at) return "paused";
  if (task?.selected_at) return fmtElapsed(task.selected_at, clock, dict);
  return "—";
}
