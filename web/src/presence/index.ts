// Team presence for both page views; each creates its own store.
export * from "./store";
export * from "./channel";
export * from "./team";
export * from "./types";
export { realtimeJs, realtimeEndpoint, type RealtimePort, type ClientPort, type ChannelPort } from "./realtime";
