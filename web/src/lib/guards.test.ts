import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installGuards } from "./guards";
import { platformFor } from "./platform";
import { installFakeShell, settle } from "../test/fake-shell";

describe("platformFor", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (Mac OS X; Windows NT 10.0)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "linux"],
    ["", "linux"],
  ])("%s → %s", (ua, want) => expect(platformFor(ua)).toBe(want));
});

describe("window guards", () => {
  let remove: () => void;
  let fake: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    fake = installFakeShell({ "window.start_dragging": { value: null } });
    remove = installGuards(window);
    document.body.innerHTML = `
      <input id="field"><textarea id="area"></textarea><p id="text">t</p>
      <header data-drag-region><span id="title">x</span><button id="btn">b</button><select id="sel"></select></header>`;
  });
  afterEach(() => {
    remove();
    fake.uninstall();
    document.body.innerHTML = "";
  });

  const el = (id: string) => document.getElementById(id)!;
  const cancelled = (target: Element, ev: Event) => !target.dispatchEvent(ev);

  it.each<[string, string, () => Event, boolean]>([
    ["context menu in a field", "field", () => new MouseEvent("contextmenu", { bubbles: true, cancelable: true }), false],
    ["context menu in a text area", "area", () => new MouseEvent("contextmenu", { bubbles: true, cancelable: true }), false],
    ["context menu elsewhere", "text", () => new MouseEvent("contextmenu", { bubbles: true, cancelable: true }), true],
    ["drag start elsewhere", "text", () => new Event("dragstart", { bubbles: true, cancelable: true }), true],
    ["drag start in a field", "field", () => new Event("dragstart", { bubbles: true, cancelable: true }), false],
    ["control-scroll", "text", () => new WheelEvent("wheel", { bubbles: true, cancelable: true, ctrlKey: true }), true],
    ["command-scroll", "text", () => new WheelEvent("wheel", { bubbles: true, cancelable: true, metaKey: true }), true],
    ["plain scroll", "text", () => new WheelEvent("wheel", { bubbles: true, cancelable: true }), false],
    ...["=", "+", "-", "0"].map<[string, string, () => Event, boolean]>((key) => [
      `control ${key}`,
      "field",
      () => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ctrlKey: true, key }),
      true,
    ]),
    ["command +", "text", () => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, metaKey: true, key: "+" }), true],
    ["a plain + in a field", "field", () => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "+" }), false],
    ["control c", "field", () => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ctrlKey: true, key: "c" }), false],
  ])("%s: cancelled %s", (_name, id, make, want) => {
    expect(cancelled(el(id), make())).toBe(want);
  });

  it.each<[string, string, number, boolean]>([
    ["a primary press in the region", "title", 0, true],
    ["a secondary press in the region", "title", 2, false],
    ["a press on its button", "btn", 0, false],
    ["a press on its drop-down", "sel", 0, false],
    ["a press outside any region", "text", 0, false],
  ])("%s drags: %s", async (_name, id, button, want) => {
    el(id).dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button }));
    await settle();
    expect(fake.sent.some((m) => m.op === "window.start_dragging")).toBe(want);
  });
});
