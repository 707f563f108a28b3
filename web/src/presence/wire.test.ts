// The store over the real realtime client and a real socket: what goes on
// the wire when a view joins its team's channel, tracks its status and
// renews its token, and a broadcast coming back.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createRequire } from "node:module";
import { startRealtimeFake, type RealtimeFake } from "../../../tests/support/realtime_fake.mjs";
import { installFakeShell } from "../test/fake-shell";
import { createLocaleStore } from "../lib/i18n";
import { createPresenceStore, type PresenceStore } from "./store";
import { realtimeJs } from "./realtime";

// Node's build of ws: the page tests' browser resolution would give its stub.
const { WebSocket } = createRequire(import.meta.url)("ws") as typeof import("ws");

let fake: RealtimeFake | undefined;
let store: PresenceStore | undefined;
afterEach(async () => {
  store?.dispose();
  await fake?.close();
  delete window.__corvane;
  vi.useRealTimers();
});

async function until<T>(what: string, probe: () => T | undefined, ms = 10_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe("the channel on the wire", () => {
  it("joins realtime:team:<id> privately under the user's key, tracks {status, at} and pushes a renewed token", async () => {
    fake = await startRealtimeFake();
    let tokens = 0;
    // A token that lapses at once is renewed after the 30 s floor.
    const shell = installFakeShell({
      fetch_bootstrap: {
        value: {
          user: { id: "user-7", display_name: "Me", email: "me@x.io" },
          team: { id: "t42", name: "Core", slug: "core" },
          team_snapshot: [{ user_id: "ann", display_name: "Ann", email: "a@x.io", role: "member", status: "away" }],
        },
      },
      get_realtime_bootstrap: () => ({
        ok: true,
        value: {
          supabase_url: `http://127.0.0.1:${fake!.port}`,
          supabase_anon_key: "anon-key",
          token: `jwt-${++tokens}`,
          expires_at: Math.floor(Date.now() / 1000),
        },
      }),
      set_manual_status: { value: null },
      sync_activity: { value: null },
      session_activity: { value: {} },
      sync_online_silent: { value: true },
      "event.emit": { value: null },
    });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    store = createPresenceStore({ realtime: realtimeJs({ transport: WebSocket }), locale: createLocaleStore("en") });
    store.setOnlineHydrated(true);
    await store.loadBootstrap();

    const join = await until("the join", () => fake!.frames.find((f) => f.frame[3] === "phx_join"));
    expect(join.url).toMatch(/^\/realtime\/v1\/websocket\?/);
    expect(new URLSearchParams(join.url.split("?")[1]).get("apikey")).toBe("anon-key");
    expect(join.frame[2]).toBe("realtime:team:t42");
    const config = (join.frame[4] as { config: Record<string, unknown> }).config;
    expect(config.private).toBe(true);
    expect(config.presence).toMatchObject({ key: "user-7" });
    expect(join.frame[4].access_token).toBe("jwt-1");

    const track = await until("the track", () => fake!.frames.find((f) => f.frame[3] === "presence"));
    expect(track.frame[2]).toBe("realtime:team:t42");
    const body = track.frame[4] as { type: string; event: string; payload: { status: string; at: string } };
    expect([body.type, body.event, body.payload.status]).toEqual(["presence", "track", "online"]);
    expect(body.payload.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    // A broadcast from the service reaches the store.
    expect(fake.broadcast("realtime:team:t42", "presence_changed", { user_id: "ann", status: "focus" })).toBe(1);
    await until("the repaint", () => store!.teammates()[0]?.status === "focus");

    vi.advanceTimersByTime(30_000);
    const push = await until("the token push", () => fake!.frames.find((f) => f.frame[3] === "access_token"));
    expect(push.frame[2]).toBe("realtime:team:t42");
    expect(push.frame[4]).toEqual({ access_token: "jwt-2" });
    expect(shell.commands().filter((c) => c === "get_realtime_bootstrap")).toHaveLength(2);

    // A long run of broadcasts costs nothing on the way back: no frame to the
    // service and no message to the shell beyond what the start sent.
    const framesBefore = fake.frames.filter((f) => f.frame[3] !== "heartbeat").length;
    const callsBefore = shell.sent.length;
    for (let i = 0; i < 300; i++) {
      if (i % 3 === 2) fake.broadcast("realtime:team:t42", "task_changed", { user_id: "ann", title: `Task ${i}` });
      else fake.broadcast("realtime:team:t42", "presence_changed", { user_id: "ann", status: i % 2 ? "away" : "online" });
    }
    fake.broadcast("realtime:team:t42", "presence_changed", { user_id: "ann", status: "meeting" });
    await until("the last broadcast", () => store!.teammates()[0]?.status === "meeting");
    expect(store.teammates()[0]?.current?.title).toBe("Task 299");
    expect(fake.frames.filter((f) => f.frame[3] !== "heartbeat").length).toBe(framesBefore);
    expect(shell.sent.length).toBe(callsBefore);

    // Leaving the team leaves the channel.
    store.clear();
    await until("the leave", () => fake!.frames.find((f) => f.frame[3] === "phx_leave"));
  });
});
