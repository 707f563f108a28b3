import { describe, expect, it } from "vitest";
import { forwardedBreadcrumb, isBridgeAddress, makeForwarder, type BridgeAnswer } from "./forwarding";

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("crash forwarding", () => {
  it("drops breadcrumbs of the bridge's own addresses only", () => {
    const cases: [unknown, boolean][] = [
      ["ipc://localhost/select_task", true],
      ["http://ipc.localhost/select_task", true],
      ["https://ipc.localhost/x", true],
      ["https://api.example.com/ipc.localhost", false],
      ["corvane://localhost/tray", false],
      ["not a url", false],
      [undefined, false],
    ];
    for (const [url, own] of cases) {
      expect(isBridgeAddress(url), String(url)).toBe(own);
      const crumb = { category: "fetch", data: { url } };
      expect(forwardedBreadcrumb(crumb), String(url)).toEqual(own ? null : crumb);
    }
  });

  it("keeps request addresses without their query or fragment", () => {
    expect(
      forwardedBreadcrumb({
        category: "navigation",
        data: { from: "/tray?x=1", to: "/tray#t" },
      }),
    ).toEqual({ category: "navigation", data: { from: "/tray", to: "/tray" } });
    expect(
      forwardedBreadcrumb({ category: "fetch", data: { url: "https://rt.example.co/socket?apikey=k&token=t", status_code: 200 } }),
    ).toEqual({ category: "fetch", data: { url: "https://rt.example.co/socket", status_code: 200 } });
    expect(forwardedBreadcrumb({ message: "plain" })).toEqual({ message: "plain" });
  });

  it("hands over envelopes and breadcrumbs until the first failure, then writes one console line", async () => {
    const sent: { op: string; args: Record<string, unknown> }[] = [];
    const answers: BridgeAnswer[] = [
      { ok: true, value: null },
      { ok: false, error: "Command crash.breadcrumb not allowed by ACL" },
    ];
    const lines: string[] = [];
    const f = makeForwarder(async (msg) => {
      sent.push(msg);
      return answers.shift() ?? { ok: true, value: null };
    }, (l) => lines.push(l));
    f.envelope("{}\n");
    await settle();
    f.breadcrumb({ message: "clicked" });
    await settle();
    expect(f.stopped).toBe(true);
    f.envelope("{}\n");
    f.breadcrumb({ message: "later" });
    await settle();
    expect(sent).toEqual([
      { op: "crash.envelope", args: { envelope: "{}\n" } },
      { op: "crash.breadcrumb", args: { breadcrumb: { message: "clicked" } } },
    ]);
    expect(lines).toEqual([
      "[crash] forwarding to the agent stopped: crash.breadcrumb failed: Command crash.breadcrumb not allowed by ACL",
    ]);
  });
});
