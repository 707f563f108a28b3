import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, fireEvent } from "@solidjs/testing-library";
import { Audit } from "./Audit";
import { localTime } from "./store";
import { i18n } from "../lib/i18n";
import { installFakeShell, settle, type Answer } from "../test/fake-shell";

beforeAll(() => {
  // Three hours west of UTC, all year.
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Etc/GMT+3";
});

describe("localTime", () => {
  it.each([
    ["en", "2026-01-02 12:00:00", "1/2/2026, 9:00:00 AM"],
    ["pt-BR", "2026-01-02 12:00:00", "02/01/2026"],
    ["pt-BR", "2026-01-02 12:00:00", "09:00:00"],
    ["en", "2026-01-02 01:30:05", "1/1/2026, 10:30:05 PM"],
    ["en", "not a time", "not a time"],
  ])("%s %s shows %s", (locale, stamp, want) => {
    expect(localTime(stamp, locale)).toContain(want);
  });
});

describe("Audit", () => {
  let fake: ReturnType<typeof installFakeShell>;
  const start = (table: Record<string, Answer>) => {
    fake = installFakeShell(table);
    render(() => <Audit />);
  };
  beforeEach(() => i18n.set("en"));
  afterEach(() => {
    cleanup();
    fake.uninstall();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  const bodyRows = () =>
    [...document.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent));

  it("lists the rows as loaded, newest first, with local times", async () => {
    start({
      recent_audit: {
        value: [
          { event_type: "heartbeat_sent", created_at: "2026-01-02 12:00:00" },
          { event_type: "task_selected", created_at: "2026-01-02 11:59:00" },
        ],
      },
    });
    await settle();
    expect(bodyRows()).toEqual([
      ["heartbeat_sent", "1/2/2026, 9:00:00 AM"],
      ["task_selected", "1/2/2026, 8:59:00 AM"],
    ]);
    expect(fake.commands()).toEqual(["recent_audit"]);
    expect(screen.getByRole("heading").textContent).toBe("Local audit log");
  });

  it("shows markup in an event kind as text", async () => {
    start({ recent_audit: { value: [{ event_type: "<img src=x onerror=alert(1)>", created_at: "2026-01-02 12:00:00" }] } });
    await settle();
    expect(document.querySelector("tbody img")).toBeNull();
    expect(bodyRows()[0]?.[0]).toBe("<img src=x onerror=alert(1)>");
  });

  it.each<[string, string, Answer, string[][], string | null]>([
    ["an empty log", "en", { value: [] }, [["No events yet."]], null],
    ["an empty log in Portuguese", "pt-BR", { value: [] }, [["Nenhum evento ainda."]], null],
    ["an unreadable log", "en", { error: "database disk image is malformed" }, [["No events yet."]], "database disk image is malformed"],
  ])("%s", async (_name, locale, answer, rows, error) => {
    i18n.set(locale as "en" | "pt-BR");
    start({ recent_audit: answer });
    await settle();
    expect(bodyRows()).toEqual(rows);
    expect(document.querySelector(".audit-error")?.textContent ?? null).toBe(error);
  });

  it("exports the command's text as a download named by the millisecond, twice", async () => {
    const blobs: Blob[] = [];
    const names: string[] = [];
    URL.createObjectURL = (b: Blob) => (blobs.push(b), `blob:x/${blobs.length}`);
    URL.revokeObjectURL = () => {};
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    let now = 1_767_355_200_000;
    vi.spyOn(Date, "now").mockImplementation(() => now++);
    const text = '[\n  {\n    "event_type": "heartbeat_sent",\n    "created_at": "2026-01-02 12:00:00"\n  }\n]';
    start({ recent_audit: { value: [] }, export_audit_json: { value: text } });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Export JSON" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Export JSON" }));
    await settle();
    expect(names).toHaveLength(2);
    const stamps = names.map((n) => Number(/^corvane-audit-(\d+)\.json$/.exec(n)?.[1]));
    expect(stamps[0]).toBeGreaterThanOrEqual(1_767_355_200_000);
    expect(stamps[1]).toBeGreaterThan(stamps[0]!);
    expect(blobs[0]?.type).toBe("application/json");
    expect(await blobs[0]?.text()).toBe(text);
    expect(document.querySelector(".audit-error")).toBeNull();
  });

  it("keeps the table and shows the error of a failed export", async () => {
    start({
      recent_audit: { value: [{ event_type: "heartbeat_sent", created_at: "2026-01-02 12:00:00" }] },
      export_audit_json: { error: "unable to open database file" },
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Export JSON" }));
    await settle();
    expect(bodyRows()).toHaveLength(1);
    expect(document.querySelector(".audit-error")?.textContent).toBe("unable to open database file");
  });
});
