// Task records as the pages read them from the core's commands. The fields
// keep the core's snake_case keys.

export interface CurrentTask {
  provider: string | null;
  external_id: string | null;
  external_key: string | null;
  title: string | null;
  url: string | null;
  selected_at: string | null;
  away_since?: string | null;
  paused_at?: string | null;
  active_seconds?: number;
  idle_seconds?: number;
}

export interface AssignedTask {
  id: string;
  provider: string;
  external_id: string;
  external_key: string | null;
  title: string | null;
  url: string | null;
}

export interface SuggestedTask {
  id: string;
  provider: string;
  external_id: string;
  title: string;
  external_key: string | null;
  url: string | null;
  reason: "assigned" | "recurrent" | string;
}

export interface TaskSearchResult {
  id: string | null;
  integration_id: string | null;
  provider: string;
  external_id: string;
  title: string;
  external_key: string | null;
  url: string | null;
  status: string | null;
  source: "cache" | "live" | string;
  assigned_to_me: boolean;
}

export interface SearchAnswer {
  tasks: TaskSearchResult[];
  partial: boolean;
}

export interface ProviderTransitionConfig {
  onStart: string | null;
  onStop: string | null;
  onDone: string | null;
}

export interface TransitionConfig {
  jira: ProviderTransitionConfig | null;
  linear: ProviderTransitionConfig | null;
  currentPrevStatus?: string | null;
}

export type StopTransition = "done" | "revert" | "stop_status" | "none";

export interface StopChoice {
  prevStatus: string | null;
  stopStatus: string | null;
  taskKey: string | null;
}

const present = (s: string | null | undefined): s is string => typeof s === "string" && s !== "";

/** A current task without a title is no task. */
export function hasTask(t: CurrentTask | null | undefined): t is CurrentTask {
  return !!t && present(t.title);
}

/** Jira and Linear issues can move on their tracker when the task stops. */
export function isTracker(provider: string | null | undefined): boolean {
  return provider === "jira" || provider === "linear";
}

/** A row's identity: its backend id, or provider:external_id for a live hit. */
export function rowIdentity(row: { id: string | null; provider: string; external_id: string }): string {
  return row.id ?? `${row.provider}:${row.external_id}`;
}

/** Changes whenever the user's current task becomes another one (or none). */
export function currentTaskKey(t: CurrentTask | null | undefined): string | null {
  if (!hasTask(t)) return null;
  const first = [t.external_id, t.external_key, t.title].find((s) => s !== null && s !== undefined);
  return `${t.provider ?? ""}:${first ?? ""}`;
}

/** The assigned tasks not already suggested, the first `limit` in their order. */
export function extrasFor(
  assigned: readonly AssignedTask[],
  suggested: readonly SuggestedTask[] | null,
  limit: number,
): AssignedTask[] {
  const taken = new Set((suggested ?? []).map((s) => s.id));
  return assigned.filter((t) => !taken.has(t.id)).slice(0, limit);
}
