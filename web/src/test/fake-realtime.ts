// A realtime port that records what the store asks of it and lets a test
// deliver broadcasts and join confirmations by hand.
import type { ChannelPort, ClientPort, RealtimePort } from "../presence/realtime";

export interface FakeChannel {
  name: string;
  key: string;
  tracked: Record<string, unknown>[];
  left: boolean;
  handlers: Map<string, (p: Record<string, unknown>) => void>;
  status?: (s: string) => void;
  /** Confirms the join (or a rejoin). */
  join(): void;
  broadcast(event: string, payload: Record<string, unknown>): void;
}

export function fakeRealtime() {
  const clients: { url: string; key: string; tokens: string[] }[] = [];
  const channels: FakeChannel[] = [];
  const port: RealtimePort = {
    createClient(url, key) {
      const c = { url, key, tokens: [] as string[] };
      clients.push(c);
      const client: ClientPort = {
        setAuth: (t) => void c.tokens.push(t),
        channel(name, presenceKey) {
          const ch: FakeChannel = {
            name,
            key: presenceKey,
            tracked: [],
            left: false,
            handlers: new Map(),
            join: () => ch.status?.("SUBSCRIBED"),
            broadcast: (event, payload) => ch.handlers.get(event)?.(payload),
          };
          channels.push(ch);
          const p: ChannelPort = {
            onBroadcast: (event, cb) => void ch.handlers.set(event, cb),
            subscribe: (cb) => void (ch.status = cb),
            track: (payload) => void ch.tracked.push(payload),
            unsubscribe: () => void (ch.left = true),
          };
          return p;
        },
      };
      return client;
    },
  };
  return {
    port,
    clients,
    channels,
    /** The channels not left yet. */
    open: () => channels.filter((c) => !c.left),
  };
}
