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
