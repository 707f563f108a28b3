// The hand-over of a page's crash reports to the native client. The page
// never talks to a reporting endpoint itself: each envelope and breadcrumb
// crosses the bridge, and the first hand-over that fails ends forwarding for
// the rest of the page's life.

export type BridgeAnswer = { ok: true; value: unknown } | { ok: false; error: string };
export type Post = (msg: { op: string; args: Record<string, unknown> }) => Promise<BridgeAnswer>;

// Requests to the bridge itself are its own traffic, not the page's story.
export function isBridgeAddress(url: unknown): boolean {
  if (typeof url !== "string") return false;
  if (url.startsWith("ipc://")) return true;
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname === "ipc.localhost";
  } catch {
    return false;
  }
}

export interface Forwarder {
  envelope(body: string): void;
  breadcrumb(crumb: Record<string, unknown>): void;
  readonly stopped: boolean;
}

export function makeForwarder(post: Post, warn: (line: string) => void = (l) => console.error(l)): Forwarder {
  let stopped = false;
  const hand = (op: string, args: Record<string, unknown>) => {
    if (stopped) return;
    const failed = (error: string) => {
      if (stopped) return;
      stopped = true;
      warn(`[crash] forwarding to the agent stopped: ${op} failed: ${error}`);
    };
    post({ op, args }).then(
      (answer) => {
        if (!answer.ok) failed(answer.error);
      },
      (e: unknown) => failed(String(e)),
    );
  };
  return {
    envelope: (body) => hand("crash.envelope", { envelope: body }),
    breadcrumb: (crumb) => hand("crash.breadcrumb", { breadcrumb: crumb }),
    get stopped() {
      return stopped;
    },
  };
}

// A query or fragment may carry a token (the realtime client's, a sign-in
// callback's): the trail keeps a request's address without them.
function withoutQuery(url: unknown): unknown {
  if (typeof url !== "string") return url;
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

// A breadcrumb as the page library made it: what the native trail keeps, or
// null for the bridge's own requests.
export function forwardedBreadcrumb(crumb: Record<string, unknown>): Record<string, unknown> | null {
  const data = crumb["data"] as Record<string, unknown> | undefined;
  if (!data || typeof data !== "object") return crumb;
  if (isBridgeAddress(data["url"])) return null;
  const cleaned: Record<string, unknown> = { ...data };
  for (const key of ["url", "from", "to"]) if (key in cleaned) cleaned[key] = withoutQuery(cleaned[key]);
  return { ...crumb, data: cleaned };
}
