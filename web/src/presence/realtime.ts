// What the presence store needs of a realtime client, and the one
// implementation over @supabase/realtime-js. Tests hand the store a fake port.
import { RealtimeClient, type RealtimeChannel } from "@supabase/realtime-js";

export interface ChannelPort {
  onBroadcast(event: string, cb: (payload: Record<string, unknown>) => void): void;
  /** `cb` hears "SUBSCRIBED" on every confirmed join, rejoins included. */
  subscribe(cb: (status: string) => void): void;
  track(payload: Record<string, unknown>): void;
  /** Leaves without waiting for the server's answer. */
  unsubscribe(): void;
}

export interface ClientPort {
  setAuth(token: string): void;
  channel(name: string, presenceKey: string): ChannelPort;
}

export interface RealtimePort {
  createClient(url: string, anonKey: string): ClientPort;
}

/** The service's socket endpoint for a project origin ("https://x.supabase.co"). */
export function realtimeEndpoint(url: string): string {
  return `${url.replace(/\/+$/, "").replace(/^http/i, "ws")}/realtime/v1`;
}

export interface RealtimeJsOptions {
  /** A WebSocket class where the runtime has none (Node before 22). */
  transport?: unknown;
}

export function realtimeJs(options: RealtimeJsOptions = {}): RealtimePort {
  return {
    createClient(url, anonKey) {
      // The token comes from the agent and is renewed by the store, so the
      // client gets no accessToken callback and stores nothing. The heartbeat
      // worker stays off: the page policy refuses blob workers.
      const client = new RealtimeClient(realtimeEndpoint(url), {
        params: { apikey: anonKey },
        worker: false,
        ...(options.transport ? { transport: options.transport as never } : {}),
      });
      const warn = (what: string) => (e: unknown) => console.warn(`realtime: ${what}`, e);
      return {
        setAuth(token) {
          client.setAuth(token).catch(warn("setting the token failed"));
        },
        channel(name, presenceKey) {
          // A channel still leaving under the same name would be handed back
          // by the client; a new session needs a fresh one with its own key.
          for (const old of client.getChannels().filter((c) => c.topic === `realtime:${name}`)) {
            client.channels = client.channels.filter((c) => c !== old);
            old.teardown();
          }
          const ch: RealtimeChannel = client.channel(name, {
            config: { private: true, presence: { key: presenceKey } },
          });
          return {
            onBroadcast(event, cb) {
              ch.on("broadcast", { event }, (msg: { payload?: Record<string, unknown> }) => cb(msg.payload ?? {}));
            },
            subscribe(cb) {
              ch.subscribe((status) => cb(status));
            },
            track(payload) {
              ch.track(payload).catch(warn("track failed"));
            },
            unsubscribe() {
              void client.removeChannel(ch);
            },
          };
        },
      };
    },
  };
}
