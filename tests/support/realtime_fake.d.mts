export interface RealtimeFrame {
  url: string;
  frame: [string | null, string | null, string, string, Record<string, unknown>];
}
export interface RealtimeFake {
  port: number;
  frames: RealtimeFrame[];
  broadcast(topic: string, event: string, payload: Record<string, unknown>): number;
  close(): Promise<void>;
}
export function startRealtimeFake(options?: { onFrame?: (r: RealtimeFrame) => void }): Promise<RealtimeFake>;
