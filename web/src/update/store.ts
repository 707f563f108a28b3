// The update store: where the popover's update check stands. One per window;
// only the popover runs checks (the boot starts the poll there alone), so the
// agent asks the feed once per period.
import { createSignal } from "solid-js";
import { format } from "@corvane/i18n";
import { i18n } from "../lib/i18n";
import * as shell from "../lib/shell";

export type UpdatePhase = "idle" | "checking" | "uptodate" | "downloading" | "ready" | "error";

export const CHECK_INTERVAL_MS = 21_600_000;
export const DISMISS_MS = 4000;

export function createUpdater() {
  const [phase, setPhaseSignal] = createSignal<UpdatePhase>("idle");
  const [version, setVersion] = createSignal("");
  // "Later" hides the ready banner until the user asks for a check again; the
  // phase stays "ready", so no check runs and the next start applies the
  // update. The background poll never brings the banner back.
  const [readyHidden, setReadyHidden] = createSignal(false);
  const [restarting, setRestarting] = createSignal(false);
  let started = false;
  let dismissTimer: ReturnType<typeof setTimeout> | undefined;
  // The check that is running: a check asked for meanwhile joins it rather
  // than starting a second download beside it.
  let running: { manual: boolean; done: Promise<void> } | null = null;

  function setPhase(next: UpdatePhase) {
    clearTimeout(dismissTimer);
    dismissTimer = undefined;
    setPhaseSignal(next);
    if (next === "uptodate" || next === "error") dismissTimer = setTimeout(dismissUpdate, DISMISS_MS);
  }

  function dismissUpdate() {
    const p = phase();
    if (p === "uptodate" || p === "error") setPhase("idle");
  }

  function notifyUpdateReady(v: string) {
    const d = i18n.dict.desktop;
    shell
      .notifyUpdateReady(d.updateNotifyTitle, format(d.updateNotifyBody, { version: v }))
      .catch((e: unknown) => console.warn("updater: notify failed", e));
  }

  const restartNow = () => shell.restartProcess();

  async function check(run: { manual: boolean }) {
    setPhase("checking");
    try {
      const update = await shell.checkUpdate();
      if (!update) {
        setPhase(run.manual ? "uptodate" : "idle");
        return;
      }
      setVersion(update.version);
      setPhase("downloading");
      await shell.downloadAndInstallUpdate(update.version);
      setPhase("ready");
      // A manual check's user is looking at the banner already.
      if (!run.manual) notifyUpdateReady(update.version);
    } catch (e) {
      console.warn("updater: check failed", e);
      setPhase(run.manual ? "error" : "idle");
    }
  }

  function runCheck(manual: boolean): Promise<void> {
    const p = phase();
    // A parked update is the answer to a manual check: its banner again.
    if (p === "ready" && manual) setReadyHidden(false);
    if (p === "downloading" || p === "ready") return Promise.resolve();
    if (running) {
      if (manual) running.manual = true;
      return running.done;
    }
    const run = { manual, done: Promise.resolve() };
    running = run;
    run.done = check(run).finally(() => {
      running = null;
    });
    return run.done;
  }

  return {
    phase,
    version,
    restarting,
    /** Whether the banner has anything to show. */
    visible: () => phase() !== "idle" && !(phase() === "ready" && readyHidden()),
    /** The background poll: a check now, then one every CHECK_INTERVAL_MS. A second call does nothing. */
    startUpdater() {
      if (started) return;
      started = true;
      void runCheck(false);
      setInterval(() => void runCheck(false), CHECK_INTERVAL_MS);
    },
    /** A manual check; resolves when it has ended. */
    checkForUpdates: () => runCheck(true),
    dismissUpdate,
    /** "Later" on the ready banner. */
    later() {
      if (phase() === "ready") setReadyHidden(true);
    },
    /** Asks the shell to restart; rejects only when the request fails. */
    restartNow,
    /** "Restart now": disabled until the request fails, if it does. */
    async restartFromBanner() {
      if (restarting()) return;
      setRestarting(true);
      try {
        await restartNow();
      } catch {
        setRestarting(false);
      }
    },
    /** The tray menu's "Check for updates…"; answers the function that stops listening. */
    listenForManualChecks(): () => void {
      try {
        return shell.onCheckUpdates(() => void runCheck(true));
      } catch {
        return () => {};
      }
    },
  };
}

export type Updater = ReturnType<typeof createUpdater>;

/** The window's own store. */
export const updater: Updater = createUpdater();
export const startUpdater = () => updater.startUpdater();
export const checkForUpdates = () => updater.checkForUpdates();
export const restartNow = () => updater.restartNow();
export const dismissUpdate = () => updater.dismissUpdate();
