import { afterEach, describe, expect, it, vi } from "vitest";
import type { Args } from "../lib/shell";
import { installFakeShell, settle } from "../test/fake-shell";
import { MIN_W, resizeStep, resizeToContent, startResize, targetHeight } from "./sizing";

const start = { width: 380, height: 42, x: 500, y: 300 };

describe("edge resizing", () => {
  it.each([
    ["west, 100 px right from 380: stops at 320, right edge kept", "West", 100, { width: 320, x: 560 }],
    ["west, 30 px right", "West", 30, { width: 350, x: 530 }],
    ["west, 50 px left", "West", -50, { width: 430, x: 450 }],
    ["east, far left: 320, left edge kept", "East", -400, { width: 320, x: 500 }],
    ["east, 40 px right", "East", 40, { width: 420, x: 500 }],
  ] as const)("%s", (_name, dir, dx, want) => {
    const g = resizeStep(dir, start, dx);
    expect({ width: g.width, x: g.x }).toEqual(want);
    expect([g.height, g.y]).toEqual([42, 300]);
    // A west drag moves the left edge only.
    if (dir === "West") expect(g.x + g.width).toBe(start.x + start.width);
    expect(g.width).toBeGreaterThanOrEqual(MIN_W);
  });

  it("a west drag sets size and place in logical px from the press, and ends on release", async () => {
    const sent: { op: string; args: Args }[] = [];
    const fake = installFakeShell({
      "window.scale_factor": { value: 2 },
      "window.outer_size": { value: { width: 760, height: 84 } },
      "window.outer_position": { value: { x: 1000, y: 600 } },
      "window.set_size": { value: null },
      "window.set_position": { value: null },
    });
    const handle = document.createElement("div");
    document.body.append(handle);
    handle.addEventListener("pointerdown", startResize("West") as unknown as EventListener);
    const ev = (type: string, screenX: number) =>
      Object.assign(new MouseEvent(type, { bubbles: true, screenX }), { pointerId: 1 });
    handle.dispatchEvent(ev("pointerdown", 100));
    await settle();
    window.dispatchEvent(ev("pointermove", 200));
    window.dispatchEvent(ev("pointerup", 200));
    window.dispatchEvent(ev("pointermove", 120));
    await settle();
    for (const m of fake.sent) if (m.op === "window.set_size" || m.op === "window.set_position") sent.push({ op: m.op, args: m.args! });
    expect(sent).toEqual([
      { op: "window.set_size", args: { width: 320, height: 42 } },
      { op: "window.set_position", args: { x: 560, y: 300 } },
    ]);
    fake.uninstall();
  });

  it("a press the engine reports as a mouse event only still resizes, until the mouse button is up", async () => {
    const fake = installFakeShell({
      "window.scale_factor": { value: 1 },
      "window.outer_size": { value: { width: 400, height: 42 } },
      "window.outer_position": { value: { x: 10, y: 20 } },
      "window.set_size": { value: null },
    });
    const handle = document.createElement("div");
    handle.addEventListener("mousedown", startResize("East") as unknown as EventListener);
    handle.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, screenX: 50, button: 0 }));
    await settle();
    window.dispatchEvent(new MouseEvent("mousemove", { screenX: 80 }));
    window.dispatchEvent(new MouseEvent("mouseup", { screenX: 80 }));
    window.dispatchEvent(new MouseEvent("mousemove", { screenX: 200 }));
    await settle();
    expect(fake.sent.filter((m) => m.op === "window.set_size").map((m) => m.args)).toEqual([{ width: 430, height: 42 }]);
    fake.uninstall();
  });

  it("a failed start abandons the gesture with its console error", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeShell({ "window.scale_factor": { error: "gone" } });
    const handle = document.createElement("div");
    handle.addEventListener("pointerdown", startResize("East") as unknown as EventListener);
    handle.dispatchEvent(Object.assign(new MouseEvent("pointerdown", { screenX: 0 }), { pointerId: 1 }));
    await settle();
    window.dispatchEvent(Object.assign(new MouseEvent("pointermove", { screenX: 50 }), { pointerId: 1 }));
    await settle();
    expect(error).toHaveBeenCalledWith("[widget] resize init failed", "gone");
    expect(fake.sent.some((m) => m.op === "window.set_size")).toBe(false);
    error.mockRestore();
    fake.uninstall();
  });
});

describe("sizing to content", () => {
  afterEach(() => {
    delete window.__corvane;
  });

  it.each([
    [false, 300, 42],
    [true, 10, 42],
    [true, 131.2, 132],
  ])("expanded %s with content %d: %d px", (expanded, content, want) => {
    expect(targetHeight(expanded, content)).toBe(want);
  });

  it("off Windows: the outer width over the scale, rounded and at least 320, in logical px", async () => {
    for (const [outer, scale, width] of [
      [1041, 2, 521],
      [500, 2, 320],
    ] as const) {
      const fake = installFakeShell({
        "window.scale_factor": { value: scale },
        "window.outer_size": { value: { width: outer, height: 84 } },
        "window.set_size": { value: null },
      });
      await resizeToContent(true, 120.5, false);
      expect(fake.sent.at(-1)).toEqual({ op: "window.set_size", args: { width, height: 121 } });
    }
  });

  it("off Windows, a window at the content's height and at least 320 wide is left as it is", async () => {
    // Read while an edge drag's later sizes are still on their way: setting
    // this width again would undo them.
    const fake = installFakeShell({
      "window.scale_factor": { value: 2 },
      "window.outer_size": { value: { width: 680, height: 84 } },
      "window.set_size": { value: null },
    });
    await resizeToContent(false, 0, false);
    expect(fake.sent.filter((m) => m.op === "window.set_size")).toEqual([]);
  });

  it("off Windows, a fit before the last size asked has landed still sizes the window, and one after it does not", async () => {
    // The window reports its old size until the change lands.
    const outer = { width: 520, height: 42 };
    const fake = installFakeShell({
      "window.scale_factor": { value: 1 },
      "window.outer_size": { value: outer },
      "window.set_size": { value: null },
    });
    const memory = {};
    await resizeToContent(true, 292, false, memory); // a panel opens
    await resizeToContent(false, 0, false, memory); // and closes before the window grew
    await resizeToContent(false, 0, false, memory); // seen at 42 as asked: nothing more to ask
    expect(fake.sent.filter((m) => m.op === "window.set_size").map((m) => m.args)).toEqual([
      { width: 520, height: 292 },
      { width: 520, height: 42 },
    ]);
  });

  it("on Windows at 150 %, repeated sizing leaves the width alone and sets nothing once in place", async () => {
    let inner = { width: 781, height: 63 };
    const fake = installFakeShell({
      "window.scale_factor": { value: 1.5 },
      "window.inner_size": () => ({ ok: true, value: inner }),
      "window.set_size": (a: Args) => {
        inner = { width: a.width as number, height: a.height as number };
        return { ok: true, value: null };
      },
    });
    await resizeToContent(true, 100, true);
    await resizeToContent(true, 100, true);
    await resizeToContent(true, 100, true);
    const sets = fake.sent.filter((m) => m.op === "window.set_size");
    expect(sets.map((m) => m.args)).toEqual([{ width: 781, height: 150, physical: true }]);
  });

  it("a failing step is silent", async () => {
    installFakeShell({ "window.scale_factor": { error: "window is closing" } });
    await expect(resizeToContent(false, 0, false)).resolves.toBeUndefined();
  });
});
