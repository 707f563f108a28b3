// The audit view's state: the rows as they were when the page opened, and the
// last error, which stays once shown.
import { createSignal } from "solid-js";
import { exportAuditJson, recentAudit, type AuditRow } from "../lib/shell";

export type { AuditRow };

export const exportFileName = (now: number) => `corvane-audit-${now}.json`;

/** The stored UTC stamp ("YYYY-MM-DD HH:MM:SS") in the viewer's zone, as `locale` writes dates and times. */
export function localTime(createdAt: string, locale: string): string {
  const at = new Date(`${createdAt.replace(" ", "T")}Z`);
  return Number.isNaN(at.getTime()) ? createdAt : at.toLocaleString(locale);
}

// Hands `text` to the web view as a file download, then lets the link go.
export function download(text: string, name: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.append(a);
  a.click();
  a.remove();
  // The web view reads the blob after the click returns.
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export function createAuditStore(now: () => number = Date.now) {
  const [rows, setRows] = createSignal<AuditRow[]>([]);
  const [error, setError] = createSignal<string | null>(null);
  return {
    rows,
    error,
    async load() {
      try {
        setRows(await recentAudit());
      } catch (e) {
        setError(String(e));
      }
    },
    async exportJson() {
      try {
        const text = await exportAuditJson();
        download(text, exportFileName(now()));
      } catch (e) {
        setError(String(e));
      }
    },
  };
}
