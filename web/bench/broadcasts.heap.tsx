// What the pages themselves keep per realtime broadcast, with the engine's own
// memory left out: the widget's and the popover's views, each over the real
// realtime client and a real socket to the tests' realtime service, in Node
// (V8 and jsdom) with a bridge that answers from a table and keeps nothing.
// After every MARK broadcasts the heap is read after full collections; the
// line for each page and kind of broadcast gives the growth at each mark and
// its slope over the first and the last half, in bytes per broadcast. A view
// that keeps something per broadcast grows at the same slope to the end; the
// warm-up (compiled code, type feedback, caches that fill once) only in the
// first half.
//
// The broadcasts are the soak's (`idle_bench --soak`): two presence changes of
// one teammate for every task change of another. "ignored" sends them all for
// someone outside the team, which the views drop unseen: what remains is the
// client's and the socket's.
//
//   cd web && npm run bench:heap            (BROADCASTS=20000 MARK=2000)
import { it, vi } from "vitest";
import { createRequire } from "node:module";
import { render } from "solid-js/web";
import { startRealtimeFake, type RealtimeFake } from "../../tests/support/realtime_fake.mjs";
import { installFakeShell, type Answer } from "../src/test/fake-shell";
import { Tray } from "../src/tray/Tray";
import { WidgetCompact } from "../src/widget/WidgetCompact";

// The client takes the runtime's WebSocket; Node's build of ws stands in.
const { WebSocket } = createRequire(import.meta.url)("ws") as typeof import("ws");
(globalThis as { WebSocket?: unknown }).WebSocket = WebSocket;

const BROADCASTS = Number(process.env.BROADCASTS ?? 20_000);
const MARK = Number(process.env.MARK ?? 2_000);
const TOPIC = "realtime:team:t1";
const STATUSES = ["online", "focus", "away", "meeting"];

const member = (user_id: string, status: string) => ({
  user_id,
  display_name: `Name ${user_id}`,
  email: `${user_id}@example.com`,
  role: "member",
  status,
  current: null,
});

function answers(fake: RealtimeFake): Record<string, unknown> {
  return {
    is_signed_in: true,
    is_tray_detached: false,
    is_online: true,
    fetch_bootstrap: {
      user: { id: "me", display_name: "Ana Lima", email: "ana@example.com", locale: null },
      role: "member",
      team: { id: "t1", name: "Core", slug: "core" },
      tasks: [],
      current: null,
      team_snapshot: [member("me", "online"), member("u-bo", "online"), member("u-cy", "away")],
      activity_today: { active_seconds: 0, idle_seconds: 0 },
    },
    session_activity: {
      active_seconds: 60,
      idle_seconds: 0,
      today_active_seconds: 60,
      today_idle_seconds: 0,
      task_active_seconds: 0,
      task_idle_seconds: 0,
      task_present: false,
    },
    sync_activity: null,
    sync_online_silent: true,
    set_manual_status: null,
    get_realtime_bootstrap: {
      supabase_url: `http://127.0.0.1:${fake.port}`,
      supabase_anon_key: "anon-key",
      token: "jwt",
      expires_at: Math.floor(Date.now() / 1000) + 24 * 3600,
    },
    "event.emit": null,
    "window.scale_factor": 1,
    "window.outer_size": { width: 520, height: 42 },
    "window.set_size": null,
    "window.hide": null,
  };
}

// Answers from the table, a fresh copy each time as the agent's bridge gives,
// and records nothing: a recording stand-in would be what grows.
function installBridge(label: string, table: Record<string, unknown>) {
  const answers: Record<string, Answer> = {};
  for (const [name, value] of Object.entries(table)) answers[name] = () => ({ ok: true, value: structuredClone(value) });
  installFakeShell(answers, label, { record: false });
}

const pause = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

async function heapAfterCollections(): Promise<number> {
  const gc = (globalThis as { gc?: () => void }).gc;
  if (!gc) throw new Error("run with --expose-gc (npm run bench:heap)");
  // Let pending callbacks and weak references settle between collections.
  for (let i = 0; i < 4; i++) {
    gc();
    await pause(0);
  }
  return process.memoryUsage().heapUsed;
}

function broadcast(fake: RealtimeFake, n: number, ignored: boolean) {
  if (ignored) {
    fake.broadcast(TOPIC, "presence_changed", { user_id: "u-zz", status: STATUSES[n % 4], away_reason: "lunch" });
  } else if (n % 3 === 2) {
    fake.broadcast(TOPIC, "task_changed", {
      user_id: "u-cy",
      provider: "jira",
      external_id: String(n),
      external_key: `ENG-${n % 1000}`,
      title: `Task ${n}`,
      url: null,
      selected_at: "2026-01-01T10:00:00Z",
    });
  } else {
    fake.broadcast(TOPIC, "presence_changed", { user_id: "u-bo", status: STATUSES[n % 4], away_reason: "lunch" });
  }
}

// Least-squares slope of `ys` against `xs`.
function slope(xs: number[], ys: number[]): number {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i]! - mx) * (ys[i]! - my);
    den += (xs[i]! - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

async function measure(page: "widget" | "popover", ignored: boolean): Promise<string> {
  const fake = await startRealtimeFake();
  installBridge(page === "widget" ? "widget-compact" : "tray", answers(fake));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => (page === "widget" ? <WidgetCompact /> : <Tray />), root);
  try {
    // Tracked only once the server confirmed the latest join.
    await vi.waitFor(
      () => {
        if (!fake.frames.some((f) => f.frame[3] === "presence")) throw new Error("the page did not track on its channel");
      },
      { timeout: 20_000, interval: 20 },
    );
    const start = await heapAfterCollections();
    const xs: number[] = [0];
    const ys: number[] = [0];
    for (let sent = 0; sent < BROADCASTS; ) {
      broadcast(fake, sent++, ignored);
      // A few at a time, so the socket and the views keep up.
      if (sent % 10 === 0) await pause(1);
      if (sent % MARK === 0) {
        await pause(200);
        xs.push(sent);
        ys.push((await heapAfterCollections()) - start);
      }
    }
    const mid = Math.floor(xs.length / 2);
    const first = slope(xs.slice(0, mid + 1), ys.slice(0, mid + 1));
    const last = slope(xs.slice(mid), ys.slice(mid));
    const kib = ys.map((y) => (y / 1024).toFixed(0)).join(" ");
    return (
      `${page.padEnd(7)} ${(ignored ? "ignored" : "handled").padEnd(7)}  heap KiB at every ${MARK}: ${kib}\n` +
      `${" ".repeat(17)}slope first half / last half: ${first.toFixed(1)} / ${last.toFixed(1)} B per broadcast`
    );
  } finally {
    dispose();
    root.remove();
    delete window.__corvane;
    await fake.close();
  }
}

it("measures the heap the pages keep per broadcast", async () => {
  const lines = [`${BROADCASTS} broadcasts per run, the heap read after full collections`];
  for (const page of ["widget", "popover"] as const)
    for (const ignored of [false, true]) lines.push(await measure(page, ignored));
  console.log(lines.join("\n"));
}, 1_800_000);
