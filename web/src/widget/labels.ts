// The widget's own texts and colours for teammates and the user.
import type { Dictionary } from "@corvane/i18n";

export interface Member {
  user_id: string;
  display_name: string;
  email: string;
  status: string;
  away_reason?: string | null;
  current?: { title?: string | null } | null;
}

/** The status in words; "away" carries its reason when there is one. */
export function teammateStatusLabel(status: string, reason: string | null | undefined, dict: Dictionary): string {
  const d = dict.desktop;
  switch (status) {
    case "meeting":
      return d.teammateInMeeting;
    case "focus":
      return d.teammateFocusing;
    case "away":
      return reason ? `${d.awayReasonPrefix} ${reason}` : d.teammateStatusAway;
    case "offline":
      return d.teammateStatusOffline;
    default:
      return d.online;
  }
}

export function taskLabel(m: Member, dict: Dictionary): string {
  const title = m.current?.title;
  return title ? title : dict.desktop.widgetNoTeammateTask;
}

/** The first word of the name, or the e-mail when the name has none. */
export function memberName(m: Member): string {
  const first = (m.display_name ?? "").trim().split(/\s+/)[0] ?? "";
  return first !== "" ? first : m.email;
}

export function initials(name: string | null | undefined): string {
  if (!name) return "?";
  const parts = name.trim().split(/\s+/).filter((p) => p !== "");
  if (parts.length === 0) return "?";
  const first = Array.from(parts[0] ?? "");
  const last = Array.from(parts[parts.length - 1] ?? "");
  const text = parts.length === 1 ? first.slice(0, 2).join("") : (first[0] ?? "") + (last[0] ?? "");
  return text.toUpperCase();
}

export interface Dot {
  color: string;
  opacity: number;
}

/** A status dot's colour; the user's own offline dot is a little stronger. */
export function dotStyle(status: string, own = false): Dot {
  switch (status) {
    case "online":
      return { color: "#34d399", opacity: 1 };
    case "meeting":
      return { color: "#fbbf24", opacity: 1 };
    case "focus":
      return { color: "#f87171", opacity: 1 };
    case "away":
      return { color: "#fbbf24", opacity: 0.6 };
    case "offline":
      return { color: "#6b7080", opacity: own ? 0.65 : 0.45 };
    default:
      return { color: "#6b7080", opacity: 1 };
  }
}

/** Seconds as the activity block shows them: <1m, 25m, 1h 20m, 2d 3h. */
export function fmtDuration(seconds: number): string {
  const m = Math.floor(Math.max(0, seconds) / 60);
  if (m < 1) return "<1m";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** The active share in whole percent, halves up; 0 when nothing was counted. */
export function activeShare(active: number, idle: number): number {
  const total = active + idle;
  return total <= 0 ? 0 : Math.round((active * 100) / total);
}
