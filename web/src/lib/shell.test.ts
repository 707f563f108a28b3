import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as shell from "./shell";
import type { Args, CorvaneBridge, Reply } from "./shell";

type Sent = { cmd?: string; op?: string; args?: Args };

// A stand-in for the injected shim: records what the page posts, answers from
// a function the test sets, and keeps listeners by event name like the real one.
function fakeBridge(answer: (msg: Sent) => Reply | Promise<Reply>) {
  const sent: Sent[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: CorvaneBridge = {
    label: "tray",
    post: async (msg) => {
      sent.push(msg);
      return answer(msg);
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
  return { bridge, sent };
}

let fake: ReturnType<typeof fakeBridge>;
const install = (answer: (msg: Sent) => Reply | Promise<Reply>) => {
  fake = fakeBridge(answer);
  window.__corvane = fake.bridge;
};

beforeEach(() => install(() => ({ ok: true, value: null })));
afterEach(() => {
  delete window.__corvane;
});

describe("commands and operations", () => {
  it("resolves with the reply's value and sends the arguments as given", async () => {
    install(() => ({ ok: true, value: { online: true, n: 3 } }));
    await expect(shell.invoke("fetch_bootstrap", { a: 1 })).resolves.toEqual({ online: true, n: 3 });
    expect(fake.sent).toEqual([{ cmd: "fetch_bootstrap", args: { a: 1 } }]);
  });

  it("sends an empty object when a call has no arguments", async () => {
    await shell.invoke("is_online");
    await shell.op("window.hide");
    expect(fake.sent).toEqual([
      { cmd: "is_online", args: {} },
      { op: "window.hide", args: {} },
    ]);
  });

  it("resolves a null result with null", async () => {
    await expect(shell.invoke("sign_out")).resolves.toBeNull();
  });

  it.each([
    ["invoke", () => shell.invoke("Is_online"), "Command Is_online not found"],
    [
      "invoke",
      () => shell.invoke("set_online", { online: "true" }),
      "invalid args `online` for command `set_online`: invalid type: string \"true\", expected a boolean",
    ],
    ["op", () => shell.op("process.exit"), "Command process.exit not allowed by ACL"],
  ])("%s rejects with exactly the error text", async (_kind, call, text) => {
    install(() => ({ ok: false, error: text }));
    const err = await call().then(
      () => "resolved",
      (e: unknown) => e,
    );
    expect(err).toBe(text);
  });

  it("rejects with a text when the native side fails the message itself", async () => {
    install(() => Promise.reject(new Error("message handler went away")));
    await expect(shell.invoke("is_online")).rejects.toBe("message handler went away");
  });

  it("rejects with a text when the page has no bridge", async () => {
    delete window.__corvane;
    await expect(shell.invoke("is_online")).rejects.toBe(shell.NO_BRIDGE);
  });
});

describe("events", () => {
  it("delivers payloads to listeners until they unlisten", () => {
    const got: unknown[] = [];
    const un = shell.listen<{ online: boolean }>("cv:online-changed", (p) => got.push(p));
    fake.bridge.deliver("cv:online-changed", { online: true });
    fake.bridge.deliver("cv:activity-refresh", null);
    un();
    fake.bridge.deliver("cv:online-changed", { online: false });
    expect(got).toEqual([{ online: true }]);
  });

  it("emits through the event operation with the event and its payload", async () => {
    await shell.emit("cv:activity-refresh");
    await shell.emit("cv:online-changed", { online: false });
    expect(fake.sent).toEqual([
      { op: "event.emit", args: { event: "cv:activity-refresh", payload: null } },
      { op: "event.emit", args: { event: "cv:online-changed", payload: { online: false } } },
    ]);
  });

  it("tells the window's label", () => {
    expect(shell.windowLabel()).toBe("tray");
  });
});

describe("window helpers", () => {
  it.each<[string, () => Promise<unknown>, Sent]>([
    ["setSize", () => shell.setSize({ width: 324, height: 628 }), { op: "window.set_size", args: { width: 324, height: 628 } }],
    ["setPosition", () => shell.setPosition({ x: 10, y: -4 }), { op: "window.set_position", args: { x: 10, y: -4 } }],
    ["innerSize", () => shell.innerSize(), { op: "window.inner_size", args: {} }],
    ["outerSize", () => shell.outerSize(), { op: "window.outer_size", args: {} }],
    ["outerPosition", () => shell.outerPosition(), { op: "window.outer_position", args: {} }],
    ["scaleFactor", () => shell.scaleFactor(), { op: "window.scale_factor", args: {} }],
    ["hide", () => shell.hide(), { op: "window.hide", args: {} }],
    ["show", () => shell.show(), { op: "window.show", args: {} }],
    ["startDragging", () => shell.startDragging(), { op: "window.start_dragging", args: {} }],
    [
      "startResizeDragging",
      () => shell.startResizeDragging("West"),
      { op: "window.start_resize_dragging", args: { direction: "West" } },
    ],
  ])("%s sends its operation", async (_name, call, expected) => {
    await call();
    expect(fake.sent).toEqual([expected]);
  });

  it("passes only the size's and position's numbers", async () => {
    const size = { width: 300, height: 80, extra: "x" };
    await shell.setSize(size);
    expect(fake.sent[0]?.args).toEqual({ width: 300, height: 80 });
  });

  it("answers sizes, positions and the scale factor as the shell gives them", async () => {
    install((msg) => {
      switch (msg.op) {
        case "window.inner_size":
          return { ok: true, value: { width: 648, height: 1256 } };
        case "window.outer_position":
          return { ok: true, value: { x: 20, y: 40 } };
        default:
          return { ok: true, value: 2 };
      }
    });
    await expect(shell.innerSize()).resolves.toEqual({ width: 648, height: 1256 });
    await expect(shell.outerPosition()).resolves.toEqual({ x: 20, y: 40 });
    await expect(shell.scaleFactor()).resolves.toBe(2);
  });
});
