// A stand-in for the agent behind shell.ts: commands and window operations
// answered from a table, events delivered to the page's listeners, and every
// message the page posted kept in order.
import type { Args, CorvaneBridge, Reply } from "../lib/shell";

export type Answer = { value: unknown } | { error: string } | ((args: Args) => Reply | Promise<Reply>);

export interface Sent {
  cmd?: string;
  op?: string;
  args?: Args;
}

export interface FakeShellOptions {
  /** Whether `sent` keeps the messages (a long benchmark keeps none). */
  record?: boolean;
}

export function installFakeShell(table: Record<string, Answer> = {}, label = "tray", options: FakeShellOptions = {}) {
  const sent: Sent[] = [];
  const record = options.record ?? true;
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: CorvaneBridge = {
    label,
    post: async (msg) => {
      if (record) sent.push(msg);
      const name = msg.cmd ?? msg.op ?? "";
      const answer = table[name];
      if (answer === undefined) return { ok: false, error: `Command ${name} not found` };
      if (typeof answer === "function") return answer(msg.args ?? {});
      return "error" in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value };
    },
    listen: (event, cb) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => set.delete(cb);
    },
    deliver: (event, payload) => {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
  };
  window.__corvane = bridge;
  return {
    bridge,
    sent,
    /** The names of the commands posted so far, in order. */
    commands: () => sent.filter((m) => m.cmd).map((m) => m.cmd),
    uninstall: () => {
      delete window.__corvane;
    },
  };
}

/** Lets the pending promise callbacks run. */
export const settle = () => new Promise<void>((ok) => setTimeout(ok, 0));
