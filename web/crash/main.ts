// Injected into every page before its own script: the page's crash-report
// library, with every report and breadcrumb handed to the native client.

import * as Sentry from "@sentry/browser";
import type {} from "../src/lib/shell";
import { forwardedBreadcrumb, makeForwarder } from "./forwarding";

// Never contacted: the transport below carries every envelope.
const PLACEHOLDER_DSN = "https://00000000000000000000000000000000@reports.invalid/0";

const bridge = window.__corvane;
if (bridge) {
  const forward = makeForwarder((msg) => bridge.post(msg));
  const decoder = new TextDecoder();
  Sentry.init({
    dsn: PLACEHOLDER_DSN,
    debug: false,
    attachStacktrace: false,
    sendClientReports: false,
    // The native client keeps the process's one session.
    integrations: (defaults) => defaults.filter((i) => i.name !== "BrowserSession"),
    transport: (options) =>
      Sentry.createTransport(options, (request) => {
        forward.envelope(typeof request.body === "string" ? request.body : decoder.decode(request.body));
        // Handed over is as good as delivered for the page.
        return Promise.resolve({ statusCode: 200 });
      }),
    beforeBreadcrumb: (crumb) => {
      const kept = forwardedBreadcrumb(crumb as Record<string, unknown>);
      if (kept) forward.breadcrumb(kept);
      // The trail lives natively, not in the page.
      return null;
    },
  });
}
