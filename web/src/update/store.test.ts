import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Reply } from "../lib/shell";
import { i18n } from "../lib/i18n";
import { installFakeShell } from "../test/fake-shell";
import { CHECK_INTERVAL_MS, DISMISS_MS, createUpdater, type UpdatePhase } from "./store";

// The shell's updater answers when the test says so.
function deferred() {
  let resolve!: (r: Reply) => void;
  const promise = new Promise<Reply>((ok) => (resolve = ok));
  return { promise, resolve };
}

type Outcome = "none" | "update" | "check fails" | "install fails";

let fake: ReturnType<typeof installFakeShell>;
let checks: ReturnType<typeof deferred>[];
let installs: ReturnType<typeof deferred>[];
let warn: ReturnType<typeof vi.spyOn>;

const ok = (value: unknown): Reply => ({ ok: true, value });
const err = (error: string): Reply => ({ ok: false, error });
const UPDATE = { version: "2.0.0", currentVersion: "0.9.0", notes: null, date: null };

// Microtasks only: fake timers leave them alone.
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  checks = [];
  installs = [];
  fake = installFakeShell({
    "updater.check": () => {
      const d = deferred();
      checks.push(d);
      return d.promise;
    },
    "updater.download_and_install": () => {
      const d = deferred();
      installs.push(d);
      return d.promise;
    },
    notify_update_ready: { value: null },
    "process.restart": { value: null },
  });
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  i18n.set("en");
  fake.sent.length = 0;
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  fake.uninstall();
  warn.mockRestore();
});

// Answers the check (and the install it leads to) as `outcome` says.
async function finish(outcome: Outcome) {
  await flush();
  const check = checks.at(-1)!;
  if (outcome === "none") check.resolve(ok(null));
  else if (outcome === "check fails") check.resolve(err("network down"));
  else check.resolve(ok(UPDATE));
  await flush();
  if (outcome === "update") installs.at(-1)!.resolve(ok(null));
  if (outcome === "install fails") installs.at(-1)!.resolve(err("the signature does not match the file"));
  await flush();
}

const notifications = () => fake.sent.filter((m) => m.cmd === "notify_update_ready");

describe("the phase table", () => {
  it.each<[string, boolean, Outcome, UpdatePhase]>([
    ["manual, nothing newer", true, "none", "uptodate"],
    ["background, nothing newer", false, "none", "idle"],
    ["manual, update installed", true, "update", "ready"],
    ["background, update installed", false, "update", "ready"],
    ["manual, check fails", true, "check fails", "error"],
    ["background, check fails", false, "check fails", "idle"],
    ["manual, install fails", true, "install fails", "error"],
    ["background, install fails", false, "install fails", "idle"],
  ])("%s ends in %s", async (_name, manual, outcome, end) => {
    const u = createUpdater();
    expect(u.phase()).toBe("idle");
    if (manual) void u.checkForUpdates();
    else u.startUpdater();
    expect(u.phase()).toBe("checking");
    if (outcome === "update" || outcome === "install fails") {
      await flush();
      checks[0]!.resolve(ok(UPDATE));
      await flush();
      expect(u.phase()).toBe("downloading");
      expect(u.version()).toBe("2.0.0");
      expect(fake.sent.find((m) => m.op === "updater.download_and_install")?.args).toEqual({ version: "2.0.0" });
      installs[0]!.resolve(outcome === "update" ? ok(null) : err("bad signature"));
      await flush();
    } else {
      await finish(outcome);
    }
    expect(u.phase()).toBe(end);
    const failed = outcome === "check fails" || outcome === "install fails";
    expect(warn.mock.calls.some((c: unknown[]) => c[0] === "updater: check failed")).toBe(failed);
    // One notification after a background install, none after a manual one.
    expect(notifications().length).toBe(!manual && outcome === "update" ? 1 : 0);
  });

  it("notifies in the page's locale with the installed version", async () => {
    i18n.set("pt-BR");
    const u = createUpdater();
    u.startUpdater();
    await finish("update");
    expect(notifications().map((m) => m.args)).toEqual([
      { title: "Atualização do Corvane pronta", body: "Versão 2.0.0 baixada. Reinicie o Corvane para aplicá-la." },
    ]);
    i18n.set("en");
  });

  it("keeps the version it found when a later check fails", async () => {
    const u = createUpdater();
    void u.checkForUpdates();
    await finish("install fails");
    expect(u.version()).toBe("2.0.0");
    vi.advanceTimersByTime(DISMISS_MS);
    void u.checkForUpdates();
    await finish("check fails");
    expect(u.version()).toBe("2.0.0");
  });

  it("a failed notification only warns", async () => {
    fake.uninstall();
    const table = {
      "updater.check": { value: UPDATE },
      "updater.download_and_install": { value: null },
      notify_update_ready: { error: "no notification server" },
    };
    fake = installFakeShell(table);
    const u = createUpdater();
    u.startUpdater();
    await flush();
    expect(u.phase()).toBe("ready");
    expect(warn).toHaveBeenCalledWith("updater: notify failed", "no notification server");
  });
});

describe("the auto-dismiss", () => {
  it.each<[Outcome, UpdatePhase]>([
    ["none", "uptodate"],
    ["check fails", "error"],
  ])("%s: %s for 4000 ms, then idle", async (outcome, shown) => {
    const u = createUpdater();
    void u.checkForUpdates();
    await finish(outcome);
    expect(u.phase()).toBe(shown);
    vi.advanceTimersByTime(DISMISS_MS - 1);
    expect(u.phase()).toBe(shown);
    vi.advanceTimersByTime(1);
    expect(u.phase()).toBe("idle");
  });

  it("leaving the phase early cancels the timer, and entering it again starts a fresh one", async () => {
    const u = createUpdater();
    void u.checkForUpdates();
    await finish("none");
    vi.advanceTimersByTime(3000);
    void u.checkForUpdates();
    expect(u.phase()).toBe("checking");
    vi.advanceTimersByTime(2000);
    expect(u.phase()).toBe("checking");
    await finish("check fails");
    expect(u.phase()).toBe("error");
    vi.advanceTimersByTime(3999);
    expect(u.phase()).toBe("error");
    vi.advanceTimersByTime(1);
    expect(u.phase()).toBe("idle");
  });

  it("dismissUpdate clears only uptodate and error", async () => {
    const u = createUpdater();
    void u.checkForUpdates();
    u.dismissUpdate();
    expect(u.phase()).toBe("checking");
    await finish("update");
    u.dismissUpdate();
    expect(u.phase()).toBe("ready");
    vi.advanceTimersByTime(DISMISS_MS * 10);
    expect(u.phase()).toBe("ready");
  });
});

describe("the background poll", () => {
  it("checks at once, then every six hours on a fixed interval, and starts only once", async () => {
    const u = createUpdater();
    u.startUpdater();
    u.startUpdater();
    await flush();
    expect(checks.length).toBe(1);
    await finish("none");
    vi.advanceTimersByTime(CHECK_INTERVAL_MS - 1);
    await flush();
    expect(checks.length).toBe(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(checks.length).toBe(2);
    await finish("check fails");
    expect(u.phase()).toBe("idle");
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await flush();
    expect(checks.length).toBe(3);
  });

  it("skips every check once an update is downloading or ready", async () => {
    const u = createUpdater();
    u.startUpdater();
    await flush();
    checks[0]!.resolve(ok(UPDATE));
    await flush();
    expect(u.phase()).toBe("downloading");
    await u.checkForUpdates();
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await flush();
    expect(checks.length).toBe(1);
    expect(u.phase()).toBe("downloading");
    installs[0]!.resolve(ok(null));
    await flush();
    expect(u.phase()).toBe("ready");
    await u.checkForUpdates();
    fake.bridge.deliver("cv:check-updates", null);
    vi.advanceTimersByTime(CHECK_INTERVAL_MS * 3);
    await flush();
    expect(checks.length).toBe(1);
    expect(installs.length).toBe(1);
    expect(u.phase()).toBe("ready");
    expect(notifications().length).toBe(1);
  });
});

describe("a check asked for while one is checking", () => {
  it("joins it: one check, one install", async () => {
    const u = createUpdater();
    u.startUpdater();
    const joined = u.checkForUpdates();
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await flush();
    expect(checks.length).toBe(1);
    let ended = false;
    void joined.then(() => (ended = true));
    await finish("update");
    expect(ended).toBe(true);
    expect(installs.length).toBe(1);
  });

  it("a manual request turns a background check manual: it reports its end and sends no notification", async () => {
    const u = createUpdater();
    u.startUpdater();
    void u.checkForUpdates();
    await finish("update");
    expect(u.phase()).toBe("ready");
    expect(notifications().length).toBe(0);

    const v = createUpdater();
    v.startUpdater();
    void v.checkForUpdates();
    await finish("none");
    expect(v.phase()).toBe("uptodate");
  });

  it("the menu's event is a manual check", async () => {
    const u = createUpdater();
    const stop = u.listenForManualChecks();
    fake.bridge.deliver("cv:check-updates", null);
    expect(u.phase()).toBe("checking");
    await finish("none");
    expect(u.phase()).toBe("uptodate");
    stop();
    vi.advanceTimersByTime(DISMISS_MS);
    fake.bridge.deliver("cv:check-updates", null);
    expect(u.phase()).toBe("idle");
  });
});

describe("the restart", () => {
  it("stays disabled while the request is pending and after it was taken", async () => {
    const u = createUpdater();
    await u.restartFromBanner();
    expect(u.restarting()).toBe(true);
    await u.restartFromBanner();
    expect(fake.sent.filter((m) => m.op === "process.restart").length).toBe(1);
  });

  it("is usable again when the request fails, with no message", async () => {
    fake.uninstall();
    fake = installFakeShell({ "process.restart": { error: "Command process.restart not allowed by ACL" } });
    const u = createUpdater();
    const pending = u.restartFromBanner();
    expect(u.restarting()).toBe(true);
    await pending;
    expect(u.restarting()).toBe(false);
    await expect(u.restartNow()).rejects.toBe("Command process.restart not allowed by ACL");
  });
});

describe("Later", () => {
  it("hides the ready banner until a manual check, which shows it again without asking the feed", async () => {
    const u = createUpdater();
    u.startUpdater();
    await finish("update");
    expect(u.visible()).toBe(true);
    u.later();
    expect(u.visible()).toBe(false);
    expect(u.phase()).toBe("ready");
    // The background poll stays silent.
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await flush();
    expect(u.visible()).toBe(false);
    // The menu's "Check for updates…".
    const stop = u.listenForManualChecks();
    fake.bridge.deliver("cv:check-updates", null);
    await flush();
    expect(u.visible()).toBe(true);
    expect(u.phase()).toBe("ready");
    expect(u.version()).toBe("2.0.0");
    expect(checks.length).toBe(1);
    expect(installs.length).toBe(1);
    // And "Later" once more hides it again.
    u.later();
    expect(u.visible()).toBe(false);
    await u.checkForUpdates();
    expect(u.visible()).toBe(true);
    expect(checks.length).toBe(1);
    stop();
  });
});
