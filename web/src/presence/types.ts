// The records the pages read from the core, with the backend's snake_case keys.

export type TeammateStatus = "online" | "away" | "meeting" | "focus" | "offline";
export type ManualStatus = "focus" | "away" | "meeting";

/** The statuses in the order the pages list them. */
export const STATUS_ORDER: readonly TeammateStatus[] = ["online", "meeting", "focus", "away", "offline"];

/** A teammate's task, and the user's own (which also carries the counters). */
export interface TeammateTask {
  provider?: string | null;
  external_id?: string | null;
  external_key?: string | null;
  title?: string | null;
  url?: string | null;
  selected_at?: string | null;
  paused_at?: string | null;
  active_seconds?: number;
  idle_seconds?: number;
  away_since?: string | null;
}

export interface Teammate {
  user_id: string;
  display_name: string;
  email: string;
  role: string;
  status: string;
  // An absent key is no reading; null is an explicit clear.
  manual_status?: string | null;
  away_reason?: string | null;
  last_seen_at?: string | null;
  idle_since?: string | null;
  current?: TeammateTask | null;
}

export interface Bootstrap {
  user?: { id: string; display_name: string; email: string; locale?: string | null } | null;
  role?: string | null;
  team?: { id: string; name: string; slug: string } | null;
  tasks?: unknown[];
  current?: TeammateTask | null;
  team_snapshot: Teammate[];
  activity_today?: { active_seconds: number; idle_seconds: number } | null;
}

export interface ActivitySnapshot {
  active_seconds: number;
  idle_seconds: number;
  today_active_seconds: number;
  today_idle_seconds: number;
  task_active_seconds: number;
  task_idle_seconds: number;
  task_present: boolean;
}

export interface RealtimeBootstrap {
  supabase_url: string;
  supabase_anon_key: string;
  token: string;
  expires_at: number;
}

export interface TaskChangedMessage {
  user_id: string;
  title?: string | null;
  provider?: string | null;
  external_id?: string | null;
  external_key?: string | null;
  url?: string | null;
  selected_at?: string | null;
}

export interface PresenceChangedMessage {
  user_id: string;
  status: TeammateStatus;
  away_reason?: string | null;
}
