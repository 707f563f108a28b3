// A view's realtime channel to its team: opened for the snapshot's team and
// user, its token renewed ahead of expiry, closed when the snapshot goes. The
// presence store hands it what to do with each broadcast.
import { getRealtimeBootstrap } from "../lib/shell";
import type { ChannelPort, ClientPort, RealtimePort } from "./realtime";
import type { PresenceChangedMessage, RealtimeBootstrap, TaskChangedMessage, TeammateStatus } from "./types";

export const RENEWAL_LEAD_S = 90;
export const RENEWAL_FLOOR_S = 30;
export const RENEWAL_RETRY_MS = 30_000;

export interface ChannelHost {
  port: RealtimePort;
  /** Wall clock in ms. */
  wall: () => number;
  warn: (what: string, e: unknown) => void;
  /** The user's own status, tracked on every confirmed join. */
  status: () => TeammateStatus;
  applyTaskChange: (msg: TaskChangedMessage) => void;
  applyPresenceChange: (userId: string, status: TeammateStatus, reason: string | null) => void;
}

export type TeamChannel = ReturnType<typeof createTeamChannel>;

export function createTeamChannel(host: ChannelHost) {
  const { port, wall, warn, applyTaskChange, applyPresenceChange } = host;

  let client: ClientPort | null = null;
  let channel: ChannelPort | null = null;
  let channelTeamId: string | null = null;
  let channelUserId: string | null = null;
  // Bumped by every open and close, so a token that arrives for a superseded
  // opening is dropped instead of leaving a second channel subscribed.
  let openGeneration = 0;
  let opening: { teamId: string; userId: string } | null = null;
  let renewal: ReturnType<typeof setTimeout> | null = null;

  /** Keeps the channel on this team and user; without both it closes. */
  function follow(teamId: string | null | undefined, userId: string | null | undefined) {
    if (!teamId || !userId) {
      closeRealtimeChannel();
      return;
    }
    if (channel && channelTeamId === teamId && channelUserId === userId) return;
    if (opening && opening.teamId === teamId && opening.userId === userId) return;
    void openRealtimeChannel(teamId, userId);
  }

  function track() {
    channel?.track({ status: host.status(), at: new Date(wall()).toISOString() });
  }

  async function openRealtimeChannel(teamId: string, userId: string) {
    closeRealtimeChannel();
    const generation = ++openGeneration;
    opening = { teamId, userId };
    let rb: RealtimeBootstrap;
    try {
      rb = await getRealtimeBootstrap();
    } catch (e) {
      if (generation === openGeneration) opening = null;
      warn("realtime bootstrap failed:", e);
      return;
    }
    if (generation !== openGeneration) return;
    opening = null;
    client ??= port.createClient(rb.supabase_url, rb.supabase_anon_key);
    client.setAuth(rb.token);
    const ch = client.channel(`team:${teamId}`, userId);
    ch.onBroadcast("task_changed", (p) => applyTaskChange(p as unknown as TaskChangedMessage));
    ch.onBroadcast("presence_changed", (p) => {
      const msg = p as unknown as PresenceChangedMessage;
      applyPresenceChange(msg.user_id, msg.status, msg.status === "away" ? (msg.away_reason ?? null) : null);
    });
    channel = ch;
    channelTeamId = teamId;
    channelUserId = userId;
    ch.subscribe((status) => {
      if (status === "SUBSCRIBED" && channel === ch) track();
    });
    scheduleRealtimeRefresh(rb.expires_at);
  }

  function cancelRenewal() {
    if (renewal !== null) clearTimeout(renewal);
    renewal = null;
  }

  function scheduleRealtimeRefresh(expiresAt: number) {
    cancelRenewal();
    const nowS = Math.floor(wall() / 1000);
    const waitS = Math.max(RENEWAL_FLOOR_S, expiresAt - nowS - RENEWAL_LEAD_S);
    renewal = setTimeout(() => void refreshRealtimeAuth(), waitS * 1000);
  }

  async function refreshRealtimeAuth() {
    renewal = null;
    if (!client || !channel) return;
    const ch = channel;
    try {
      const rb = await getRealtimeBootstrap();
      if (channel !== ch || !client) return;
      client.setAuth(rb.token);
      scheduleRealtimeRefresh(rb.expires_at);
    } catch (e) {
      warn("realtime token refresh failed:", e);
      if (channel !== ch) return;
      cancelRenewal();
      renewal = setTimeout(() => void refreshRealtimeAuth(), RENEWAL_RETRY_MS);
    }
  }

  function closeRealtimeChannel() {
    openGeneration++;
    opening = null;
    cancelRenewal();
    const ch = channel;
    channel = null;
    channelTeamId = null;
    channelUserId = null;
    ch?.unsubscribe();
  }

  return {
    follow,
    track,
    openRealtimeChannel,
    closeRealtimeChannel,
    scheduleRealtimeRefresh,
    refreshRealtimeAuth,
    /** Whether a channel is open, and for which ids. */
    ids: () => (channel ? { teamId: channelTeamId, userId: channelUserId } : null),
  };
}
