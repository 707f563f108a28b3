// The texts both views format the same way: counters, shares, initials,
// roles, and error lines bounded however long the error comes.
import { createSignal } from "solid-js";
import type { LocaleStore } from "./i18n";

/** Minutes, hours or days of a counter; never blank for a fresh one. */
export function fmtDuration(seconds: number): string {
  const m = Math.floor(seconds / 60);
  if (m < 1) return "<1m";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** The active share in whole percent, halves up; 0 when nothing was counted. */
export function activeShare(active: number, idle: number): number {
  const total = active + idle;
  return total === 0 ? 0 : Math.floor((active * 100) / total + 0.5);
}

export function initials(name: string | null | undefined): string {
  if (!name) return "?";
  const parts = name.trim().split(/\s+/).filter((p) => p !== "");
  if (parts.length === 0) return "?";
  const chars = (s: string) => Array.from(s);
  if (parts.length === 1) return chars(parts[0]!).slice(0, 2).join("").toUpperCase();
  return (chars(parts[0]!)[0]! + chars(parts[parts.length - 1]!)[0]!).toUpperCase();
}

export function roleLabel(role: string | null | undefined, locale: LocaleStore): string {
  const d = locale.dict.desktop;
  switch (role) {
    case null:
    case undefined:
      return d.roleFallback;
    case "owner":
      return d.roleOwner;
    case "admin":
      return d.roleAdmin;
    case "director":
      return d.roleDirector;
    case "manager":
      return d.roleManager;
    case "member":
      return d.roleMember;
    default:
      return role;
  }
}

/** The first `max` characters (code points, so no half of a pair is kept). */
export const cut = (text: string, max: number) => Array.from(text).slice(0, max).join("");

export const ERROR_LINE_MAX = 500;

/**
 * An error as the error lines show it: its first ERROR_LINE_MAX characters
 * and "…" when there was more. However long an error comes, the page lays out
 * a short line, and only the start of the text is ever looked at.
 */
export function errorLine(text: string): string {
  // Twice the bound in UTF-16 units always holds the bound's code points.
  const head = cut(text.slice(0, ERROR_LINE_MAX * 2), ERROR_LINE_MAX);
  return head.length < text.length ? `${head}…` : head;
}

/** A signal for an error line: whatever is set, the line holds errorLine's text. */
export function errorSignal() {
  const [get, set] = createSignal<string | null>(null);
  return [get, (text: string | null) => set(text === null ? null : errorLine(text))] as const;
}
